#!/bin/bash
# Lists the C++ files under src, tools, tests and bench whose formatting differs from
# .clang-format, and exits 1 when there is any. Needs Debian's clang-format (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check_format: clang-format is not installed" >&2; exit 2; }
differ=0
while IFS= read -r -d '' f; do
    if ! clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
        echo "$f"
        differ=1
    fi
done < <(git ls-files -z -- 'src/*.h' 'src/*.cpp' 'tools/*.h' \
    'tools/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp' ':!:**/node_modules/**')
exit "$differ"
