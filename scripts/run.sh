#!/usr/bin/env bash
# Builds and runs the whole support flow on this machine: the development support server with
# its technician console, and the application built to use that server by default.
# Usage: scripts/run.sh   (installs missing Debian packages first; needs root or sudo for that)
#
# Without a display ($DISPLAY unset) the application runs on a private Xvfb screen; the
# technician console still shows that screen once the customer consents.
# Ctrl-C (or closing the window) stops everything this script started (scripts/start.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

api_port=${TELLURA_DEV_PORT:-8443}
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

exec scripts/start.sh build/bin/tellura-dev-server build-dev/bin/tellura "$@"
