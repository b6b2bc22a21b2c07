#!/usr/bin/env bash
# Compares velqor with nginx (one worker, access logs off, the same tree) on loopback using wrk.
# Prints requests per second of each, their ratio, and velqor's CPU time per request.
# Usage: bench/run.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}

need=()
for p in wrk nginx-light g++ cmake; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target velqor >/dev/null

work=$(mktemp -d /tmp/velqor-bench.XXXXXX)
chmod 755 "$work"
tree="$work/www"
mkdir -p "$tree"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$tree/1k.html"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$tree/10m.bin"
chmod -R a+rX "$tree"

ulimit -n 65536 2>/dev/null || ulimit -n 8192 || true
vport=18080
nport=18081

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    keepalive_timeout 60;
    server {
        listen 127.0.0.1:$nport;
        root $tree;
    }
}
CONF

build-bench/velqor -D -h 127.0.0.1 -p $vport -d "$tree" -l /dev/null &
vpid=$!
nginx -c "$work/nginx.conf" &
npid=$!
cleanup() {
    kill "$vpid" "$npid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
sleep 1

# CPU ticks (user + system) of a process and all its threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
nginx_worker() { pgrep -P "$npid" | head -1; }

run() { # name, url path, connections, extra wrk args...
    local name=$1 path=$2 conns=$3
    shift 3
    local threads=2
    [ "$conns" -lt 2 ] && threads=1
    local vt0 vt1
    vt0=$(cpu_ticks "$vpid")
    local v n
    v=$(wrk -t$threads -c"$conns" -d"${secs}s" "$@" "http://127.0.0.1:$vport$path" | awk '/^Requests\/sec/ {print $2}')
    vt1=$(cpu_ticks "$vpid")
    local vreq
    vreq=$(awk -v r="$v" -v s="$secs" 'BEGIN {printf "%d", r * s}')
    n=$(wrk -t$threads -c"$conns" -d"${secs}s" "$@" "http://127.0.0.1:$nport$path" | awk '/^Requests\/sec/ {print $2}')
    local hz
    hz=$(getconf CLK_TCK)
    awk -v name="$name" -v v="$v" -v n="$n" -v t=$((vt1 - vt0)) -v hz="$hz" -v req="$vreq" 'BEGIN {
        us = (req > 0) ? t / hz * 1e6 / req : 0;
        printf "%-28s %12.0f %12.0f %8.2f %14.2f\n", name, v, n, (n > 0 ? v / n : 0), us }'
}

printf "%-28s %12s %12s %8s %14s\n" "workload" "velqor r/s" "nginx r/s" "ratio" "velqor us/req"
run "1 KiB keep-alive (64)" /1k.html 64
run "1 KiB Connection: close (64)" /1k.html 64 -H "Connection: close"
run "10 MiB file (8)" /10m.bin 8
run "404 (64)" /missing.html 64
run "1 KiB keep-alive (1000)" /1k.html 1000
