#!/usr/bin/env bash
# scripts/start.sh leaves nothing behind. It runs the real development server and application on
# a private Xvfb; once the window shows, its process group gets SIGINT as from Ctrl-C at a
# terminal, and after it has exited no process it started may remain. This script runs as the
# first process of a PID namespace of its own (see CMakeLists.txt), so a process that detached
# from the script (a D-Bus daemon that GLib autolaunched) is still seen here.
# Usage: start_test.sh START_SCRIPT SERVER_PROGRAM APP_PROGRAM
set -euo pipefail
start_script=$1
server=$2
app=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Nothing from the caller's desktop: no display, no session bus, no journal.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR JOURNAL_STREAM
export HOME=$scratch TELLURA_DEV_STATE=$scratch/state

# A session and process group of its own, as a terminal gives to the command it runs.
exec {errors}< <(exec setsid bash "$start_script" "$server" "$app" 2>&1 >"$scratch/out")
starter=$!

display=
while read -r -t 120 -u "$errors" line; do
    echo "start.sh: $line" >&2
    if [[ $line =~ ^"No display: the application runs on Xvfb "(:[0-9]+)\.$ ]]; then
        display=${BASH_REMATCH[1]}
        break
    fi
done
if [[ -z $display ]]; then
    echo "FAIL: start.sh did not report its Xvfb display" >&2
    exit 1
fi
if ! DISPLAY=$display timeout 120 xdotool search --sync --onlyvisible --name 'Tellura' >/dev/null; then
    echo "FAIL: the application's window did not show on $display" >&2
    exit 1
fi

kill -INT -- "-$starter"
status=0
wait "$starter" || status=$?
echo "start.sh exited with status $status after SIGINT" >&2

# Processes of this namespace besides this script and its own commands; zombies are gone already.
others() {
    local pid state
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
        state=$(awk '{print $3}' "$dir/stat" 2>/dev/null) || continue
        [[ -z $state || $state == Z ]] && continue
        echo "$pid"
    done
}
# The moment start.sh has returned, only the application's web processes may still be on their
# way out: they end on their own once their parent's socket closes, and each gets a bounded wait
# for its exit, not a fixed pause. Anything else that is still there was left behind.
left=()
for pid in $(others); do
    command=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
    if [[ $command == */WebKitWebProcess* || $command == */WebKitNetworkProcess* ]]; then
        timeout 30 tail --pid="$pid" -f /dev/null || left+=("$pid $command")
    elif [[ -n $command ]]; then
        left+=("$pid $command")
    fi
done
if ((${#left[@]} > 0)); then
    echo "FAIL: processes left behind after SIGINT:" >&2
    printf '  %s\n' "${left[@]}" >&2
    exit 1
fi
echo "start.sh left nothing behind"
