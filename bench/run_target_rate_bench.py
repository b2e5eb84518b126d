#!/usr/bin/env python3
"""The stream at the rates the path may allow: the real capture loop and encoder (media_bench,
live) on bench/desktop-content (a private 1920x1080 Xvfb, captured at 1280x720, 20 fps), with
the publisher reporting each target rate in turn (0: nothing known, the stream's own rate).

Per rate: pictures sent per second, the rate over the time they cover, the longest a link of
that rate would take to carry what was queued (the picture just sent included), the largest key
frame, and Y-PSNR / SSIM of the pictures sent against the pictures captured for them.

Usage: bench/run_target_rate_bench.py --build-dir build [--frames 150] [--rates 150000,...]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

import run_media_bench as media


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--frames", type=int, default=150, help="pictures sent per rate")
    ap.add_argument("--rates", default="150000,300000,500000,0")
    args = ap.parse_args()
    bench_bin = os.path.join(os.path.abspath(args.build_dir), "bench", "media_bench")
    work = tempfile.mkdtemp(prefix="tellura-rate-bench-")
    rows = []
    try:
        with media.Desktop() as desktop:
            for rate in (int(r) for r in args.rates.split(",")):
                out_dir = os.path.join(work, str(rate))
                os.makedirs(out_dir)
                out, _ = media.run_measured(
                    [bench_bin, f"--display={desktop.display}", f"--frames={args.frames}",
                     f"--out={out_dir}", f"--target-bps={rate}"])
                figures = json.loads(out)
                figures.update(media.quality(os.path.join(out_dir, "out.h264"),
                                             os.path.join(out_dir, "ref.yuv"), figures["frames"]))
                rows.append({**figures, "asked_bps": rate})
                print(f"{rate}: {json.dumps(rows[-1])}", file=sys.stderr)
                shutil.rmtree(out_dir, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{'asked':>8} {'held':>8} {'sent/s':>7} {'kbit/s':>7} {'queue ms':>9} "
          f"{'key kB':>7} {'Y-PSNR':>7} {'SSIM':>6}")
    for r in rows:
        print(f"{r['asked_bps']:>8} {r['held_bps']:>8} {r['sent_fps']:>7.1f} "
              f"{r['bitrate_bps'] / 1000:>7.0f} {r['longest_link_queue_ms']:>9.0f} "
              f"{r['largest_key_frame_bytes'] / 1000:>7.1f} {r['y_psnr_db']:>7.2f} "
              f"{r['ssim']:>6.3f}")
    json.dump(rows, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main()
