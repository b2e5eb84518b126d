#!/usr/bin/env python3
"""The capture loop and the encoder on the Wayland path against the X11 path, on the same moving
picture: `bench/gtk-content moving` (redrawn 20 times a second) full screen on a 1280 x 720
Xvfb (GDK_BACKEND=x11) and on the 1280 x 720 virtual monitor of a private headless GNOME session
(tests/support/gnome-session-run; the desktop portals, PipeWire, GDK_BACKEND=wayland, the
desktop's sharing dialog answered by tests/support/portal-dialog). Each round runs
`media_bench` (the product's CaptureLoop and encoder, not recording) once on each, X11 first.

Per frame, from media_bench: the capture thread's CPU (capture + scale + pointer, convert +
encode) and the whole process's CPU between the first and the last frame (on Wayland the
pictures arrive and are converted to BGRA at the stream size on GStreamer's threads, outside the
capture thread). Beside it, the display server's CPU per frame over the same run (Xvfb; mutter
and PipeWire), from /proc.

Usage: python3 bench/run_wayland_bench.py --build-dir build [--frames 300] [--rounds 3]
Prints one JSON object. Nothing is asserted.
"""
import argparse
import json
import os
import select
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * TICK_MS


def session_pids(names):
    """Processes of this GNOME session (same XDG_RUNTIME_DIR) with one of NAMES."""
    runtime = ("XDG_RUNTIME_DIR=%s" % os.environ["XDG_RUNTIME_DIR"]).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if comm in names and runtime in environ:
            found.append(int(entry))
    return found


def start_content(env):
    content = subprocess.Popen([os.path.join(HERE, "gtk-content"), "moving"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([content.stdout], [], [], 30)
    if not ready or content.stdout.readline().strip() != "ready":
        content.kill()
        content.wait()
        raise RuntimeError("gtk-content did not show its picture within 30 s")
    return content


def read_line(stream, seconds, what):
    ready, _, _ = select.select([stream], [], [], seconds)
    line = stream.readline().strip() if ready else ""
    if not line:
        raise RuntimeError("no %s within %d s" % (what, seconds))
    return line


def run_media_bench(build_dir, frames, display, servers, env, content, shared=None):
    """media_bench's figures, with the display servers' CPU per frame over its run. Once the
    screen is shared (SHARED: waits for the desktop's dialog to be answered), the content starts
    moving and the loop starts."""
    with tempfile.TemporaryDirectory() as out:
        args = [os.path.join(build_dir, "bench", "media_bench"), "--frames=%d" % frames,
                "--record=0", "--wait-for-line=1", "--out=" + out]
        if display:
            args.append("--display=" + display)
        bench = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        try:
            if shared is not None:
                shared()
            if read_line(bench.stdout, 90, "shared line from media_bench") != "shared":
                raise RuntimeError("media_bench did not start")
            content.stdin.write("move\n")
            content.stdin.flush()
            before = sum(cpu_ms(p) for p in servers)
            bench.stdin.write("go\n")
            bench.stdin.flush()
            result = read_line(bench.stdout, 60 + frames / 5, "figures from media_bench")
            spent = sum(cpu_ms(p) for p in servers) - before
        finally:
            bench.kill()
            bench.wait()
    figures = json.loads(result)
    figures["display_server_cpu_ms_per_frame"] = spent / frames
    return figures


def x11_round(build_dir, frames):
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24",
                             "-nolisten", "tcp", "-noreset"], stdout=subprocess.PIPE, text=True)
    try:
        display = ":" + xvfb.stdout.readline().strip()
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        env.pop("WAYLAND_DISPLAY", None)
        content = start_content(env)
        try:
            return run_media_bench(build_dir, frames, display, [xvfb.pid], env, content)
        finally:
            content.stdin.close()
            content.wait()
    finally:
        xvfb.terminate()
        xvfb.wait()


def wayland_round_inside(build_dir, frames):
    """Runs inside gnome-session-run: prints the round's figures as one JSON line."""
    env = dict(os.environ, GDK_BACKEND="wayland", NO_AT_BRIDGE="1")
    content = start_content(env)
    try:
        dialog = subprocess.Popen([os.path.join(SUPPORT, "portal-dialog"), "share",
                                   "--timeout", "60"], env=env)

        def shared():
            if dialog.wait(timeout=90) != 0:
                raise RuntimeError("portal-dialog did not answer the desktop's dialog")

        servers = session_pids({"mutter", "pipewire", "wireplumber"})
        try:
            figures = run_media_bench(build_dir, frames, "", servers, env, content, shared)
        finally:
            if dialog.poll() is None:
                dialog.kill()
            dialog.wait()
        print(json.dumps(figures), flush=True)
    finally:
        content.stdin.close()
        content.wait()


def wayland_round(build_dir, frames, tries=3):
    """A round in a GNOME session of its own. A round whose dialog the scripted customer missed
    (media_bench then waits until its bound) is run again, up to TRIES times in all."""
    for attempt in range(1, tries + 1):
        done = subprocess.run([os.path.join(SUPPORT, "gnome-session-run"), sys.executable,
                               os.path.abspath(__file__), "--build-dir", build_dir, "--frames",
                               str(frames), "--inside-wayland-session"],
                              stdout=subprocess.PIPE, text=True)
        if done.returncode == 0:
            figures = json.loads(done.stdout.strip().splitlines()[-1])
            figures["attempt"] = attempt
            return figures
        print("wayland round: attempt %d failed (%d)" % (attempt, done.returncode),
              file=sys.stderr)
    raise RuntimeError("no Wayland round completed in %d attempts" % tries)


KEYS = ["cpu_ms_mean", "cpu_ms_median", "cpu_ms_p95", "capture_cpu_ms_median",
        "encode_cpu_ms_median", "process_cpu_ms_per_frame", "display_server_cpu_ms_per_frame",
        "period_ms_median", "period_ms_p99", "frames", "failed_captures", "dropped",
        "bitrate_bps", "largest_key_frame_bytes"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--inside-wayland-session", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    if args.inside_wayland_session:
        wayland_round_inside(build_dir, args.frames)
        return
    rounds = []
    for _ in range(args.rounds):
        rounds.append({"x11": x11_round(build_dir, args.frames),
                       "wayland": wayland_round(build_dir, args.frames)})
    medians = {path: {k: statistics.median(r[path][k] for r in rounds) for k in KEYS}
               for path in ("x11", "wayland")}
    print(json.dumps({"frames": args.frames, "rounds": rounds, "medians": medians}, indent=2))


if __name__ == "__main__":
    main()
