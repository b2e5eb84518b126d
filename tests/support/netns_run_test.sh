#!/usr/bin/env bash
# netns-run where the system refuses network namespaces: the command never runs, and netns-run
# either skips (77) saying why, or, with CI set, fails saying why.
# Usage: netns_run_test.sh PATH/TO/netns-run
set -euo pipefail
netns_run=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs its arguments without CAP_SYS_ADMIN as (namespace) root, where unshare --net fails with
# EPERM. An unprivileged user that may not make a user namespace is refused already.
refused() {
    if [[ $(id -u) == 0 ]]; then
        setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin "$@"
    elif unshare --user --map-root-user true 2>/dev/null; then
        unshare --user --map-root-user \
            setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin "$@"
    else
        "$@"
    fi
}

failures=0
# CI value | status | what stderr must say
while IFS='|' read -r ci want_status want_text; do
    rm -f "$scratch/ran"
    status=0
    (
        unset CI
        [[ -n $ci ]] && export CI=$ci
        refused "$netns_run" touch "$scratch/ran"
    ) 2>"$scratch/stderr" || status=$?
    text=$(<"$scratch/stderr")
    if [[ $status != "$want_status" || $text != *"$want_text"* ||
        $text != *"Operation not permitted"* || -e $scratch/ran ]]; then
        echo "CI='$ci': status $status (want $want_status), ran: $([[ -e $scratch/ran ]] && echo yes || echo no), stderr: $text"
        failures=$((failures + 1))
    fi
done <<'CASES'
|77|SKIPPED, network namespaces are refused here
true|1|CI is set, so this is a failure, not a skip
1|1|CI is set, so this is a failure, not a skip
CASES
exit $((failures > 0))
