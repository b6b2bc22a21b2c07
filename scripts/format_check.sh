#!/usr/bin/env bash
# Fails when a .cpp or .h file of the project differs from what clang-format 14 makes of it under
# .clang-format; lists each such file with the change. Other versions format some cases
# differently, so the check names its version.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
    mapfile -t files < <(find server php_bridge log_client tests scripts \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
drift=()
for f in "${files[@]}"; do
    if ! change=$(clang-format-14 --style=file "$f" | diff -u "$f" -); then
        drift+=("$f")
        printf '%s\n' "$change"
    fi
done
if [ ${#drift[@]} -gt 0 ]; then
    echo "format: ${#drift[@]} file(s) differ from clang-format-14: ${drift[*]}" >&2
    exit 1
fi
echo "format: ${#files[@]} files as clang-format-14 leaves them"
