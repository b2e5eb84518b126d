#!/usr/bin/env bash
# The private GNOME session of gnome-session-run: the portal's dialog answered by portal-dialog
# reaches a portal client as the customer's answer; without the portal, no portal answers; and
# nothing of the session is left behind when it ends.
# Usage: gnome_session_test.sh TESTS/SUPPORT/FOLDER
set -euo pipefail
here=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# Runs gnome-session-run with ARGS, noting the session's private folder in $scratch/runtime.
in_session() {
    "$here/gnome-session-run" "$@"
}

# dialog answer | what the portal client must print
while IFS='|' read -r action want; do
    status=0
    out=$(in_session bash -c '
        echo "$XDG_RUNTIME_DIR" >"$0/runtime"
        "$1/portal-dialog" "$2" & dialog=$!
        "$1/portal-request"
        wait $dialog' "$scratch" "$here" "$action") || status=$?
    if ((status == 77)); then exit 77; fi
    if ((status != 0)) || [[ $out != "$want" ]]; then
        echo "FAIL: dialog $action: status $status, client printed '$out', expected '$want'" >&2
        failures=$((failures + 1))
    fi
    runtime=$(cat "$scratch/runtime")
    if [[ -e $runtime ]]; then
        echo "FAIL: dialog $action: $runtime is left behind" >&2
        failures=$((failures + 1))
    fi
    if grep -lsz "XDG_RUNTIME_DIR=$runtime" /proc/[0-9]*/environ >"$scratch/left"; then
        echo "FAIL: dialog $action: processes of the session outlived it: $(cat "$scratch/left")" >&2
        failures=$((failures + 1))
    fi
done <<'CASES'
share|{"response": 0, "devices": 3, "streams": 1}
share-view-only|{"response": 0, "devices": 0, "streams": 1}
cancel|{"response": 1, "devices": 0, "streams": 0}
CASES

status=0
out=$(in_session --without-portal bash -c '
    test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || { echo "no Wayland socket"; exit 1; }
    gdbus introspect --session --dest org.freedesktop.portal.Desktop \
        --object-path /org/freedesktop/portal/desktop 2>&1 && exit 1
    exit 0') || status=$?
if ((status != 0)) || [[ $out != *ServiceUnknown* ]]; then
    echo "FAIL: without the portal: status $status, '$out'" >&2
    failures=$((failures + 1))
fi
exit $((failures > 0))
