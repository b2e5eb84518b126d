#!/usr/bin/env bash
# Starts the development support server and the application from their built programs and stops
# everything it started at Ctrl-C, at SIGTERM or when the window closes. scripts/run.sh builds
# both and ends here.
# Usage: scripts/start.sh SERVER_PROGRAM APP_PROGRAM [APP ARGS...]
# TELLURA_DEV_PORT, TELLURA_CONSOLE_PORT and TELLURA_DEV_STATE as for scripts/run.sh.
#
# Without a display ($DISPLAY unset) the application runs on a private Xvfb screen. Where no
# session bus is reachable (always so on the private screen) the application gets a D-Bus daemon
# of its own: otherwise GLib autolaunches one for the display, which detaches from this script
# and outlives it.
set -euo pipefail
server=$1
app=$2
shift 2

api_port=${TELLURA_DEV_PORT:-8443}
console_port=${TELLURA_CONSOLE_PORT:-8080}
state_dir=${TELLURA_DEV_STATE:-$HOME/.local/state/tellura-dev-server}

pids=()
cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The server prints the console's address with its access token on its standard output; this
# script shows that line to the user. `exec` makes $! the server itself.
exec {server_out}< <(exec "$server" --state-dir "$state_dir" \
    --port "$api_port" --console-port "$console_port" 2>/dev/null)
pids+=($!)
console_url=
while read -r -u "$server_out" label address _; do
    if [[ $label == console ]]; then
        console_url=$address
        break
    fi
done
if [[ -z $console_url ]]; then
    echo "tellura-dev-server did not start (is port $api_port or $console_port in use?)" >&2
    exit 1
fi

private_display=false
if [[ -z ${DISPLAY:-} ]]; then
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    exec {displayfd}<>"$fifo"
    rm "$fifo"
    Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp -noreset 2>/dev/null &
    pids+=($!)
    read -r -u "$displayfd" number
    export DISPLAY=":$number"
    private_display=true
    echo "No display: the application runs on Xvfb $DISPLAY." >&2
fi

if $private_display ||
    [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} && ! -S ${XDG_RUNTIME_DIR:-/nonexistent}/bus ]]; then
    exec {bus_out}< <(exec dbus-daemon --session --nofork --nopidfile --print-address)
    pids+=($!)
    if ! read -r -u "$bus_out" bus_address; then
        echo "dbus-daemon --session did not start" >&2
        exit 1
    fi
    export DBUS_SESSION_BUS_ADDRESS=$bus_address
fi

echo "Technician console: $console_url  (request a connection there)"
"$app" "$@" &
pids+=($!)
wait "${pids[-1]}"
