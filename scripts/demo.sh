#!/usr/bin/env bash
# Builds the server and runs it in the foreground on the bundled demo tree, access log on stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target velqor
exec build/velqor -D -p "${PORT:-8080}" -d www -c "**.cgi" -l - "$@"
