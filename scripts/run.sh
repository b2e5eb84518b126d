#!/usr/bin/env bash
# Builds and runs the whole support flow on this machine: the development support server with
# its technician console, and the application built to use that server by default.
# Usage: scripts/run.sh   (installs missing Debian packages first; needs root or sudo for that)
#
# Without a display ($DISPLAY unset) the application runs on a private Xvfb screen; the
# technician console still shows that screen once the customer consents.
# Ctrl-C (or closing the window) stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."

api_port=${TELLURA_DEV_PORT:-8443}
console_port=${TELLURA_CONSOLE_PORT:-8080}
state_dir=${TELLURA_DEV_STATE:-$HOME/.local/state/tellura-dev-server}

bash scripts/setup.sh
jobs=$(nproc)

# The server first: it makes the development CA that the application build trusts.
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs" --target tellura-dev-server
ca_file=$(build/bin/tellura-dev-server --init --state-dir "$state_dir")

# The development flavour of the application: default server and CA are build settings.
cmake -S . -B build-dev -G Ninja -DTELLURA_BUILD_TESTS=OFF \
    -DTELLURA_DEFAULT_SERVER_URL="https://127.0.0.1:$api_port" \
    -DTELLURA_EXTRA_CA_FILE="$ca_file" >/dev/null
cmake --build build-dev -j "$jobs" --target tellura

pids=()
cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The server prints the console's address with its access token on its standard output; this
# script shows that line to the user. `exec` makes $! the server itself.
exec {server_out}< <(exec build/bin/tellura-dev-server --state-dir "$state_dir" \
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

if [[ -z ${DISPLAY:-} ]]; then
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    exec {displayfd}<>"$fifo"
    rm "$fifo"
    Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp -noreset 2>/dev/null &
    pids+=($!)
    read -r -u "$displayfd" number
    export DISPLAY=":$number"
    echo "No display: the application runs on Xvfb $DISPLAY." >&2
fi

echo "Technician console: $console_url  (request a connection there)"
build-dev/bin/tellura "$@" &
pids+=($!)
wait "${pids[-1]}"
