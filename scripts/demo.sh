#!/usr/bin/env bash
# Builds the server and runs it in the foreground on the bundled demo tree: the access log on
# standard output, the server's system-log lines on standard error. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# Its own build directory, so that scripts/test.sh may rebuild build/ beside a running demo.
build=${DEMO_BUILD:-build-demo}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target velqor log_catcher >&2
build=$(cd "$build" && pwd)
port=${PORT:-8080}
tree=www
copy=""
remove_copy() {
    if [ -n "$copy" ]; then
        rm -rf "$copy"
        echo "demo: removed $copy" >&2
    fi
}
trap remove_copy EXIT
# Started as root the server runs as "nobody", and PHP opens scripts by their full path: when
# nobody cannot reach the checkout, serve a copy of the tree from a place it can.
if [ "$(id -u)" -eq 0 ] && ! runuser -u nobody -- test -r "$PWD/www/hello.php" 2>/dev/null; then
    copy=$(mktemp -d /tmp/velqor-demo.XXXXXX)
    chmod 755 "$copy"
    cp -a www/. "$copy"
    tree=$copy
    echo "demo: serving a copy of www/ from $copy (nobody cannot reach $PWD); it is removed" \
        "when the demo stops" >&2
fi
# The server logs to 127.0.0.1:514; the catcher prints those lines unless a log daemon has the
# port. Signals for the script go on to the server, which then says why it stops.
server=""
stop_signal=""
stop() {
    stop_signal=$1
    [ -z "$server" ] || kill "-$1" "$server" 2>/dev/null || true
}
trap 'stop INT' INT
trap 'stop TERM' TERM HUP
"$build/log_catcher" "$build/velqor" -D -p "$port" -d "$tree" -c "**.cgi" -T utf-8 -l - "$@" &
server=$!
[ -z "$stop_signal" ] || stop "$stop_signal"
# The address once this server listens on the port, and none when it fails: with the port taken,
# the line would lead to the other server.
for _ in $(seq 100); do
    kill -0 "$server" 2>/dev/null || break
    if ss -Hltnp "sport = :$port" 2>/dev/null | grep -q '"velqor"'; then
        echo "demo: open http://localhost:$port/ (Ctrl-C stops the server)" >&2
        break
    fi
    sleep 0.1
done
status=0
while :; do
    wait "$server" && status=0 || status=$?
    kill -0 "$server" 2>/dev/null || break
done
echo "demo: the server stopped (exit status $status)" >&2
exit "$status"
