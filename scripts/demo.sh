#!/usr/bin/env bash
# Builds the server and runs it in the foreground on the bundled demo tree, access log on stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target velqor
# Started as root the server runs as "nobody", and PHP opens scripts by their full path: when
# nobody cannot reach the checkout, serve a copy of the tree from a place it can.
if [ "$(id -u)" -eq 0 ] && ! runuser -u nobody -- test -r "$PWD/www/hello.php" 2>/dev/null; then
    copy=$(mktemp -d /tmp/velqor-demo.XXXXXX)
    chmod 755 "$copy"
    cp -a www/. "$copy"
    echo "serving a copy of www/ from $copy (nobody cannot reach $PWD)" >&2
    cd "$copy"
    exec "$OLDPWD/build/velqor" -D -p "${PORT:-8080}" -d . -c "**.cgi" -l - "$@"
fi
exec build/velqor -D -p "${PORT:-8080}" -d www -c "**.cgi" -l - "$@"
