#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on its seed corpus, one after the other.
# Usage: tests/fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET [TARGET...]
# New corpus entries and crash inputs go to a scratch folder, never into the seed corpus; a
# crash or a broken invariant fails the run and names the input that caused it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=$2
shift 2
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=(strict_json_fuzz reply_record_fuzz control_event_fuzz packetizer_fuzz identity_file_fuzz
        ice_servers_fuzz)
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tellura-fuzz-XXXXXX")
failed=0
for target in "${targets[@]}"; do
    mkdir -p "$scratch/$target/corpus" "$scratch/$target/artifacts"
    log=$scratch/$target/log
    # The packetizer needs frames larger than libFuzzer's default limit of 4096 bytes.
    max_len=4096
    [[ $target == packetizer_fuzz ]] && max_len=16384
    if "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$scratch/$target/artifacts/" \
        "$scratch/$target/corpus" "$here/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        final=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
        echo "$target: ok, $runs runs, $final"
    else
        failed=1
        echo "$target: FAILED; log and inputs kept in $scratch/$target"
        grep -E 'ERROR|invariant failed|SUMMARY|Test unit written' "$log" | head -5
    fi
done
if [[ $failed -eq 0 ]]; then
    rm -rf "$scratch"
fi
exit $failed
