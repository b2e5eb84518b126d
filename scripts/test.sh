#!/usr/bin/env bash
# Builds and runs every test: the normal build, then every test again under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short run of every fuzz target, and the
# threaded tests under ThreadSanitizer.
# Usage: scripts/test.sh   (installs missing Debian packages first; needs root or sudo for that)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

# npm packages of the browser tests, from their lock files, into the repository.
for lock in tests/*/package-lock.json; do
    dir=$(dirname "$lock")
    if [[ ! -f $dir/node_modules/.package-lock.json || $lock -nt $dir/node_modules/.package-lock.json ]]; then
        echo "== npm ci ($dir)"
        (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
    fi
done

echo "== include layers and formatting"
python3 scripts/check_layers.py
bash scripts/check_format.sh

echo "== build (build/)"
cmake -S . -B build -G Ninja -DTELLURA_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== every test again under ASan + UBSan (build-asan/)"
cmake -S . -B build-asan -G Ninja -DTELLURA_WERROR=ON -DTELLURA_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs"
# Every process writes its sanitizer reports into one folder, so that a report from a child
# process (the application under a window test, the command driver under the end-to-end tests)
# fails the pass even when its parent does not look at how it ended.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
asan_status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan" \
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:suppressions=$PWD/tests/ubsan.supp:log_path=$reports/ubsan" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" || asan_status=$?
# The tests whose own code allocates through GLib (the window shell, the publisher) once more
# with full stacks, so that memory they leave behind is told apart from the libraries' own
# start-up memory by a narrower suppression list. The TLS and end-to-end tests stay out: with
# slow unwinding they cannot keep their network time bounds.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0:log_path=$reports/asan" \
LSAN_OPTIONS="suppressions=$PWD/tests/lsan-full-stacks.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:suppressions=$PWD/tests/ubsan.supp:log_path=$reports/ubsan" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" \
    -R '^(GtkShellTest\.|AppWindowTest\.(Opens|Without)|webrtc_publisher_test$)' ||
    asan_status=$?
if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    for report in "$reports"/*; do
        echo "--- $report"
        cat "$report"
    done
    exit 1
fi
if ((asan_status != 0)); then
    exit "$asan_status"
fi

echo "== fuzz targets, 20 s each on the seed corpus (build-fuzz/, clang)"
cmake -S . -B build-fuzz -G Ninja -DTELLURA_WERROR=ON -DTELLURA_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs"
tests/fuzz/run.sh build-fuzz 20

echo "== threaded tests under ThreadSanitizer, lock annotations checked (build-tsan/, clang)"
# The TSan build is the one clang build of the whole program, so it also checks the
# TELLURA_GUARDED_BY/REQUIRES annotations (-Wthread-safety, an error with TELLURA_WERROR).
cmake -S . -B build-tsan -G Ninja -DTELLURA_WERROR=ON -DTELLURA_TSAN=ON \
    -DTELLURA_THREAD_SAFETY_ANALYSIS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    >/dev/null
cmake --build build-tsan -j "$jobs" --target bounded_queue_test command_worker_test \
    capture_loop_test webrtc_publisher_test native_stream_commands_test xtest_input_test \
    remote_input_test local_hand_test local_input_test portal_backlog_test \
    https_client_test
# GLib's slice allocator would hide freed memory from TSan; tests/tsan.supp says why each
# GStreamer/GLib entry is there.
tsan_options="halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
G_SLICE=always-malloc TSAN_OPTIONS=$tsan_options \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads
