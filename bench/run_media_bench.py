#!/usr/bin/env python3
"""Media benchmark driver: our capture + encode path against GStreamer and ffmpeg, one run.

Starts a private 1920x1080 Xvfb showing bench/desktop-content, then at the stream size
(--size, 1280x720 unless given), 20 fps:
  1. ours: build-dir/bench/media_bench (capture, scale, pointer, convert, encode), live;
  2. GStreamer: ximagesrc ! videoscale ! videoconvert ! openh264enc (screen, bitrate, low), live;
  3. ffmpeg: x11grab, scale, libx264 baseline veryfast zerolatency, live;
  4. quality anchors on the very pictures ours encoded (ref.yuv): OpenH264 screen mode through
     GStreamer and x264 through ffmpeg, and Y-PSNR / SSIM of every encoding against ref.yuv;
     OpenH264 screen mode once more with its frame skipping on, Y-PSNR over the pictures it
     kept and as a 20 fps viewer sees it; and OpenH264 screen mode held to the target rate
     with every picture encoded (its own rate control, QP 26..38, through media_bench).
CPU of the anchors is the child processes' user + system time divided by the frames they made.
With --base-bin DIR, the media_bench of another build (DIR/bench/media_bench, e.g. one of an
earlier commit) runs too, on the same desktop in the same round, at --base-size (1280x720): its
figures are "base", and the summary gives ours against it, per frame and per pixel.
--no-anchors leaves out 2.-4. (ours and the base only).
Stops everything it started, also on errors and Ctrl-C.

Usage: bench/run_media_bench.py --build-dir build [--size 1920x1080] [--base-bin ../base/build]
       [--frames 300] [--rounds 3] [--work DIR] [--no-anchors]
Prints every round's figures and, per figure, the median over the rounds.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FPS = 20
GOP = 2 * FPS


class Size:
    """A stream size, and the target rate the product holds at it (from media_bench's figures)."""

    def __init__(self, text):
        m = re.fullmatch(r"(\d+)x(\d+)", text)
        if not m or int(m.group(1)) % 2 or int(m.group(2)) % 2 or int(m.group(1)) < 16 \
                or int(m.group(2)) < 16:
            raise argparse.ArgumentTypeError(f"not an even size WxH: {text!r}")
        self.width, self.height = int(m.group(1)), int(m.group(2))
        self.target_bps = 0

    def __str__(self):
        return f"{self.width}x{self.height}"


def children_cpu_s():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_measured(cmd, **kw):
    """Runs cmd to completion; returns (stdout, cpu seconds of it and its children)."""
    before = children_cpu_s()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    cpu = children_cpu_s() - before
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}):\n{p.stderr[-3000:]}")
    return p.stdout, cpu


def frame_stats(path):
    """Frames, bit rate, largest key frame and largest frame of an Annex B file, via ffprobe."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
         "packet=size,flags", "-of", "csv=p=0", path],
        stdout=subprocess.PIPE, text=True, check=True).stdout
    sizes, keys, key_positions = [], [], []
    for i, line in enumerate(l for l in out.splitlines() if l.strip()):
        size, flags = line.split(",")[:2]
        sizes.append(int(size))
        if "K" in flags:
            keys.append(int(size))
            key_positions.append(i)
    gaps = [b - a for a, b in zip(key_positions, key_positions[1:])]
    return {
        "frames": len(sizes),
        "bitrate_bps": int(sum(sizes) * 8 * FPS / max(len(sizes), 1)),
        "largest_key_frame_bytes": max(keys) if keys else 0,
        "key_frames": len(keys),
        "longest_key_gap": max(gaps) if gaps else 0,
        "largest_frame_bytes": max(sizes) if sizes else 0,
    }


def quality(encoded, ref_yuv, frames, size):
    """Y-PSNR and SSIM (all planes) of an encoding against the reference pictures."""
    p = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostats", "-f", "h264", "-framerate", str(FPS), "-i", encoded,
         "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", str(size), "-r", str(FPS),
         "-i", ref_yuv, "-frames:v", str(frames),
         "-lavfi", "[0:v]split[a][b];[1:v]split[c][d];[a][c]psnr;[b][d]ssim", "-f", "null", "-"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    psnr = re.search(r"PSNR y:([\d.inf]+)", p.stderr)
    ssim = re.search(r"SSIM .*All:([\d.]+)", p.stderr)
    if not psnr or not ssim:
        raise RuntimeError("no PSNR/SSIM from ffmpeg:\n" + p.stderr[-2000:])
    return {"y_psnr_db": float(psnr.group(1)), "ssim": float(ssim.group(1))}


def frame_skip_anchor(ref, work, frames, size):
    """OpenH264 screen mode on the reference pictures with its frame skipping on: the way it
    holds the rate without widening its QP range. Quality is given twice: over the pictures it
    encoded, and as a 20 fps viewer sees it (a dropped picture shows the previous one)."""
    mkv = os.path.join(work, "gst_ref_frame_skip.mkv")
    _, cpu = run_measured(["gst-launch-1.0", "-q", "filesrc", f"location={ref}", "!",
                           "rawvideoparse", f"width={size.width}", f"height={size.height}",
                           "format=i420", f"framerate={FPS}/1", "!", "openh264enc",
                           "usage-type=screen", "rate-control=bitrate", "complexity=low",
                           f"bitrate={size.target_bps}",
                           f"gop-size={GOP}", "enable-frame-skip=true", "!", "h264parse", "!",
                           "matroskamux", "!", "filesink", f"location={mkv}"])
    packets = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "packet=pts_time,size", "-of", "csv=p=0", mkv],
        stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    kept, total_bytes = [], 0
    for line in packets:
        pts, packet_bytes = line.split(",")[:2]
        kept.append(round(float(pts) * FPS))
        total_bytes += int(packet_bytes)
    decoded = os.path.join(work, "frame_skip_decoded.yuv")
    subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y", "-i", mkv,
                    "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", decoded],
                   check=True)
    # Two files for ffmpeg to compare: the kept reference pictures against the decoded ones, and
    # the decoded pictures repeated over the dropped ones against all the reference pictures.
    picture_bytes = size.width * size.height * 3 // 2
    kept_ref = os.path.join(work, "frame_skip_kept_ref.yuv")
    as_seen = os.path.join(work, "frame_skip_as_seen.yuv")
    with open(ref, "rb") as r, open(decoded, "rb") as d, open(kept_ref, "wb") as kr, \
            open(as_seen, "wb") as seen:
        shown, next_kept = None, 0
        for i in range(frames):
            if next_kept < len(kept) and kept[next_kept] <= i:
                shown = d.read(picture_bytes)
                r.seek(i * picture_bytes)
                kr.write(r.read(picture_bytes))
                next_kept += 1
            if shown is not None:
                seen.write(shown)
    def psnr(a, b):
        p = subprocess.run(
            ["ffmpeg", "-hide_banner", "-nostats"] +
            ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", str(size), "-i", a] +
            ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", str(size), "-i", b] +
            ["-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        m = re.search(r"PSNR y:([\d.inf]+)", p.stderr)
        if not m:
            raise RuntimeError("no PSNR from ffmpeg:\n" + p.stderr[-2000:])
        return float(m.group(1))
    result = {
        "frames_in": frames,
        "frames_encoded": len(kept),
        "bitrate_bps": int(total_bytes * 8 * FPS / frames),
        "cpu_ms_per_frame": cpu * 1000 / frames,
        "y_psnr_db_encoded_pictures": psnr(decoded, kept_ref),
        # the first kept picture is always the first one, so as_seen covers every reference
        "y_psnr_db_as_seen_at_20_fps": psnr(as_seen, ref),
    }
    for path in (decoded, kept_ref, as_seen):
        os.remove(path)
    return result


class Desktop:
    """A private Xvfb with the desktop content on it; stops both on exit."""

    def __init__(self):
        self.xvfb = None
        self.content = None

    def __enter__(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"1920x1080x24", "-noreset",
             "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.content = subprocess.Popen(
            [os.path.join(HERE, "desktop-content"), self.display], start_new_session=True,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, DISPLAY=self.display)
        for title in ("scroll", "top", "log"):
            subprocess.run(["xdotool", "search", "--sync", "--name", f"^{title}$"], env=env,
                           stdout=subprocess.DEVNULL, check=True, timeout=30)
        # Let the terminals fill and top draw its first screens: the picture then stays alike
        # from run to run.
        time.sleep(3)
        return self

    def __exit__(self, *exc):
        if self.content is not None and self.content.poll() is None:
            os.killpg(self.content.pid, signal.SIGTERM)
            self.content.wait()
        if self.xvfb is not None and self.xvfb.poll() is None:
            self.xvfb.terminate()
            self.xvfb.wait()


def media_bench_live(bench_bin, display, out_dir, n, size, tuning):
    """media_bench on the desktop at `size`: its figures while recording the pictures (for the
    quality), then again without recording, for the whole process's CPU time."""
    os.makedirs(out_dir, exist_ok=True)
    common = [bench_bin, f"--display={display}", f"--frames={n}", f"--width={size.width}",
              f"--height={size.height}"]
    out, _ = run_measured(common + [f"--out={out_dir}"] + tuning.split())
    recorded = json.loads(out)
    plain_dir = out_dir + "_not_recording"
    os.makedirs(plain_dir, exist_ok=True)
    out, cpu = run_measured(common + [f"--out={plain_dir}", "--record=0"] + tuning.split())
    plain = json.loads(out)
    not_recording = {
        "process_cpu_ms_per_frame": cpu * 1000 / max(plain["frames"], 1),
        "cpu_ms_mean": plain["cpu_ms_mean"],
        "cpu_ms_median": plain["cpu_ms_median"],
        "period_ms_median": plain["period_ms_median"],
        "period_ms_p99": plain["period_ms_p99"]}
    return recorded, not_recording


def one_round(bench_bin, work, n, tuning, size, base_bin=None, base_size=None, anchors=True):
    results = {}
    with Desktop() as desktop:
        env = dict(os.environ, DISPLAY=desktop.display)
        ours_dir = os.path.join(work, "ours")
        results["ours"], results["ours_not_recording"] = media_bench_live(
            bench_bin, desktop.display, ours_dir, n, size, tuning)
        size.target_bps = results["ours"]["target_bps"]
        if base_bin:
            base_dir = os.path.join(work, "base")
            results["base"], results["base_not_recording"] = media_bench_live(
                base_bin, desktop.display, base_dir, n, base_size, "")
            base_size.target_bps = results["base"]["target_bps"]

        if anchors:
            gst_out = os.path.join(work, "gst_live.h264")
            _, cpu = run_measured(
                ["gst-launch-1.0", "-q", "ximagesrc", f"display-name={desktop.display}",
                 "use-damage=false", "show-pointer=true", f"num-buffers={n}", "!",
                 f"video/x-raw,framerate={FPS}/1", "!", "videoscale", "!",
                 f"video/x-raw,width={size.width},height={size.height}", "!", "videoconvert",
                 "!", "openh264enc", "usage-type=screen", "rate-control=bitrate",
                 "complexity=low", f"bitrate={size.target_bps}", f"gop-size={GOP}", "!",
                 "h264parse", "!", "filesink", f"location={gst_out}"], env=env)
            results["gstreamer_live"] = frame_stats(gst_out)
            results["gstreamer_live"]["cpu_ms_per_frame"] = cpu * 1000 / n

            ff_out = os.path.join(work, "ffmpeg_live.h264")
            _, cpu = run_measured(
                ["ffmpeg", "-hide_banner", "-nostats", "-y", "-f", "x11grab", "-framerate",
                 str(FPS), "-video_size", "1920x1080", "-i", desktop.display, "-frames:v",
                 str(n), "-vf", f"scale={size.width}:{size.height},format=yuv420p", "-c:v",
                 "libx264", "-profile:v", "baseline", "-preset", "veryfast", "-tune",
                 "zerolatency", "-b:v", str(size.target_bps), "-maxrate", str(size.target_bps),
                 "-bufsize", str(size.target_bps // 2), "-g", str(GOP), "-threads", "1", "-f",
                 "h264", ff_out])
            results["ffmpeg_live"] = frame_stats(ff_out)
            results["ffmpeg_live"]["cpu_ms_per_frame"] = cpu * 1000 / n

    ref = os.path.join(ours_dir, "ref.yuv")
    frames = results["ours"]["frames"]
    results["ours"].update(quality(os.path.join(ours_dir, "out.h264"), ref, frames, size))
    results["ours"]["ffprobe"] = frame_stats(os.path.join(ours_dir, "out.h264"))
    o = results["ours"]
    results["summary"] = {
        "size": str(size),
        "target_bps": size.target_bps,
        "ours_bitrate_error_percent": round(100 * (o["bitrate_bps"] / size.target_bps - 1), 1),
        "ours_largest_key_frame_bytes": o["largest_key_frame_bytes"],
    }
    if base_bin:
        base_dir = os.path.join(work, "base")
        b = results["base"]
        b.update(quality(os.path.join(base_dir, "out.h264"), os.path.join(base_dir, "ref.yuv"),
                         b["frames"], base_size))
        pixels = size.width * size.height
        base_pixels = base_size.width * base_size.height
        results["summary"].update({
            "base_size": str(base_size),
            # The capture thread's CPU per frame (capture + scale + pointer + convert + encode).
            "ours_cpu_ms_vs_base": round(o["cpu_ms_mean"] / b["cpu_ms_mean"], 3),
            "ours_process_cpu_ms_vs_base": round(
                results["ours_not_recording"]["process_cpu_ms_per_frame"] /
                results["base_not_recording"]["process_cpu_ms_per_frame"], 3),
            "ours_cpu_per_pixel_vs_base": round(
                (o["cpu_ms_mean"] / pixels) / (b["cpu_ms_mean"] / base_pixels), 3),
            "ours_bitrate_vs_base": round(o["bitrate_bps"] / b["bitrate_bps"], 3),
        })
    if not anchors:
        return results

    # Quality anchors on exactly the pictures ours encoded.
    raw_in = ["filesrc", f"location={ref}", "!", "rawvideoparse", f"width={size.width}",
              f"height={size.height}", "format=i420", f"framerate={FPS}/1", "!"]
    gst_ref = os.path.join(work, "gst_ref.h264")
    _, cpu = run_measured(["gst-launch-1.0", "-q"] + raw_in + [
        "openh264enc", "usage-type=screen", "rate-control=bitrate", "complexity=low",
        f"bitrate={size.target_bps}", f"gop-size={GOP}", "!", "h264parse", "!", "filesink",
        f"location={gst_ref}"])
    results["openh264_screen_on_ref"] = frame_stats(gst_ref)
    results["openh264_screen_on_ref"]["cpu_ms_per_frame"] = cpu * 1000 / frames

    x264_ref = os.path.join(work, "x264_ref.h264")
    _, cpu = run_measured(
        ["ffmpeg", "-hide_banner", "-nostats", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p",
         "-s", str(size), "-r", str(FPS), "-i", ref, "-c:v", "libx264",
         "-profile:v", "baseline", "-preset", "veryfast", "-tune", "zerolatency", "-b:v",
         str(size.target_bps), "-maxrate", str(size.target_bps), "-bufsize",
         str(size.target_bps // 2), "-g", str(GOP), "-threads", "1", "-f", "h264", x264_ref])
    results["x264_on_ref"] = frame_stats(x264_ref)
    results["x264_on_ref"]["cpu_ms_per_frame"] = cpu * 1000 / frames

    results["openh264_screen_on_ref"].update(quality(gst_ref, ref, frames, size))
    results["x264_on_ref"].update(quality(x264_ref, ref, frames, size))
    results["openh264_screen_frame_skip_on_ref"] = frame_skip_anchor(ref, work, frames, size)
    # OpenH264's screen mode held to the target rate with every picture encoded: its own
    # bit-rate control with the QP range widened to 26..38 (its default range cannot get down to
    # the rate on this content) and its own key frames, through media_bench's encoder settings.
    at_rate_dir = os.path.join(work, "openh264_at_rate")
    os.makedirs(at_rate_dir, exist_ok=True)
    out, cpu = run_measured([bench_bin, f"--input-i420={ref}", f"--frames={frames}",
                             f"--width={size.width}", f"--height={size.height}",
                             f"--out={at_rate_dir}", "--rc=bitrate", "--max-qp=38",
                             "--key-rate-percent=0", "--key-limit-percent=0"])
    at_rate = os.path.join(at_rate_dir, "out.h264")
    results["openh264_screen_at_rate_on_ref"] = frame_stats(at_rate)
    results["openh264_screen_at_rate_on_ref"]["cpu_ms_per_frame"] = cpu * 1000 / frames
    results["openh264_screen_at_rate_on_ref"].update(quality(at_rate, ref, frames, size))
    g = results["gstreamer_live"]
    results["summary"].update({
        "ours_cpu_vs_gstreamer": round(o["cpu_ms_mean"] / g["cpu_ms_per_frame"], 3),
        # Ours as a whole process (start-up included), like the anchors, without recording.
        "ours_process_cpu_vs_gstreamer": round(
            results["ours_not_recording"]["process_cpu_ms_per_frame"] / g["cpu_ms_per_frame"], 3),
        "ours_psnr_minus_openh264_screen_db": round(
            o["y_psnr_db"] - results["openh264_screen_on_ref"]["y_psnr_db"], 2),
        "ours_psnr_minus_x264_db": round(o["y_psnr_db"] - results["x264_on_ref"]["y_psnr_db"], 2),
        "ours_psnr_minus_openh264_at_rate_db": round(
            o["y_psnr_db"] - results["openh264_screen_at_rate_on_ref"]["y_psnr_db"], 2),
        "ours_psnr_minus_openh264_frame_skip_as_seen_db": round(
            o["y_psnr_db"] -
            results["openh264_screen_frame_skip_on_ref"]["y_psnr_db_as_seen_at_20_fps"], 2),
    })
    return results


def median_of(rounds):
    """Per figure, the median over the rounds (figures are nested one level deep)."""
    out = {}
    for name, first in rounds[0].items():
        out[name] = {}
        for key, value in first.items():
            if isinstance(value, (int, float)):
                values = sorted(r[name][key] for r in rounds)
                out[name][key] = values[len(values) // 2]
    return out


def base_media_bench(directory):
    """The media_bench of the build in `directory` (a build directory or its bin/)."""
    directory = os.path.abspath(directory)
    for candidate in (os.path.join(directory, "bench", "media_bench"),
                      os.path.join(directory, "..", "bench", "media_bench")):
        if os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    raise SystemExit(f"no bench/media_bench in {directory} or beside it")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", default=None, help="where to keep the recordings (default: temp)")
    ap.add_argument("--tuning", default="", help="extra media_bench options, e.g. '--max-qp=40'")
    ap.add_argument("--size", type=Size, default=Size("1280x720"), help="stream size WxH")
    ap.add_argument("--base-bin", default=None,
                    help="another build (its build directory, or that directory's bin/) whose "
                         "media_bench runs beside ours in every round")
    ap.add_argument("--base-size", type=Size, default=Size("1280x720"),
                    help="the base's stream size WxH")
    ap.add_argument("--no-anchors", dest="anchors", action="store_false",
                    help="only ours (and the base): no GStreamer, ffmpeg or quality anchors")
    args = ap.parse_args()
    bench_bin = os.path.join(os.path.abspath(args.build_dir), "bench", "media_bench")
    base_bin = base_media_bench(args.base_bin) if args.base_bin else None
    work = args.work or tempfile.mkdtemp(prefix="tellura-media-bench-")
    os.makedirs(work, exist_ok=True)
    rounds = []
    try:
        for i in range(args.rounds):
            round_dir = os.path.join(work, f"round{i + 1}")
            os.makedirs(round_dir, exist_ok=True)
            rounds.append(one_round(bench_bin, round_dir, args.frames, args.tuning, args.size,
                                    base_bin, args.base_size, args.anchors))
            print(f"round {i + 1}: {json.dumps(rounds[-1]['summary'])}", file=sys.stderr)
            # The recordings are large (1.4 MB per frame at 1280x720); keep only the last round's.
            if i + 1 < args.rounds:
                shutil.rmtree(round_dir, ignore_errors=True)
    finally:
        if args.work is None:
            shutil.rmtree(work, ignore_errors=True)
    json.dump({"rounds": rounds, "median": median_of(rounds)}, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main()
