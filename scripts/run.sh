#!/usr/bin/env bash
# Builds the application and runs it.
# Usage: scripts/run.sh   (installs missing Debian packages first; needs root or sudo for that)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

if [[ -x build/bin/tellura ]]; then
    exec build/bin/tellura "$@"
fi
echo "The window is not part of this build yet; the command surface runs headless:" >&2
echo "  build/bin/tellura-invoke   (one {\"cmd\":...,\"args\":{...}} request per line)" >&2
exec build/bin/tellura-invoke "$@"
