#!/usr/bin/env bash
# User-space instructions per request, counted by callgrind, for velqor and (with --peers)
# lighttpd and nginx serving the same tree. Each server runs under callgrind twice, once for a
# few warm-up requests and once for as many plus N; the difference over N is the steady-state
# cost of one request, with start-up, the first requests and shutdown cancelled out. Requests
# come from one curl, which keeps its connection alive wherever the server allows. Counts do
# not depend on the machine's load. A benchmark, not a test: CI never runs it.
# Usage: bench/icount.sh [--peers] [-n N] [path ...]   (paths default to /1k.html /missing.html)
set -euo pipefail
BENCH_SCRIPT=$(readlink -f "$0")
cd "$(dirname "$BENCH_SCRIPT")/.."
. bench/common.sh

peers=0
count=2000
warm=50
paths=()
while [ $# -gt 0 ]; do
    case $1 in
    --peers) peers=1 ;;
    -n) count=$2; shift ;;
    *) paths+=("$1") ;;
    esac
    shift
done
[ ${#paths[@]} -gt 0 ] || paths=(/1k.html /missing.html)

bench_install valgrind curl g++ cmake
[ $peers -eq 0 ] || bench_install nginx-light lighttpd
args=()
[ $peers -eq 0 ] || args+=(--peers)
bench_private_network "${args[@]}" -n "$count" "${paths[@]}"
bench_build

work=$(mktemp -d /tmp/velqor-icount.XXXXXX)
chmod 755 "$work"
tree="$work/www"
bench_tree "$tree"
trap 'rm -rf "$work"' EXIT
port=19080

start_server() { # name, valgrind log
    local vg=(valgrind --tool=callgrind --vgdb=no --callgrind-out-file=/dev/null --log-file="$2")
    case $1 in
    velqor) exec "${vg[@]}" build-bench/velqor -D -h 127.0.0.1 -p $port -d "$tree" -l /dev/null ;;
    nginx) bench_nginx_conf "$work" "$tree" $port
        exec "${vg[@]}" nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" ;;
    lighttpd) bench_lighttpd_conf "$work" "$tree" $port 256
        exec "${vg[@]}" lighttpd -D -f "$work/lighttpd.conf" ;;
    esac
}

# Sets instr to the instructions of a whole run of the server with n requests for path, status
# to the answers' status and connects to the connections they took; checks every answer.
measure() { # name, path, n
    local log="$work/$1.vg.log" cfg="$work/curl.cfg" i
    : >"$cfg"
    for i in $(seq 1 "$3"); do
        printf 'url = "http://127.0.0.1:%d%s"\noutput = "/dev/null"\n' $port "$2" >>"$cfg"
    done
    start_server "$1" "$log" &
    local pid=$!
    bench_wait_ready $port /1k.html
    local out
    out=$(curl -s -K "$cfg" -w '%{http_code} %{num_connects}\n')
    kill -TERM $pid
    wait $pid || true
    local codes
    codes=$(awk '{print $1}' <<<"$out" | sort -u | tr '\n' ' ')
    connects=$(awk '{s += $2} END {print s}' <<<"$out")
    if [ "$(wc -l <<<"$out")" -ne "$3" ] || [ "$(wc -w <<<"$codes")" -ne 1 ]; then
        echo "$1 $2: unexpected answers: $codes" >&2
        return 1
    fi
    status=${codes% }
    instr=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log")
}

servers=(velqor)
[ $peers -eq 0 ] || servers+=(lighttpd nginx)
declare -A per_request
printf "%-14s %-10s %6s %12s %10s\n" "path" "server" "status" "instr/req" "conns/req"
for path in "${paths[@]}"; do
    for s in "${servers[@]}"; do
        measure "$s" "$path" $warm
        short=$instr
        measure "$s" "$path" $((warm + count))
        per_request[$s$path]=$(((instr - short) / count))
        awk -v p="$path" -v s="$s" -v st="$status" -v i="${per_request[$s$path]}" \
            -v c="$connects" -v n=$((warm + count)) \
            'BEGIN { printf "%-14s %-10s %6s %12d %10.3f\n", p, s, st, i, c / n }'
    done
done
if [ $peers -eq 1 ]; then
    echo
    printf "%-14s %16s %16s\n" "path" "velqor/lighttpd" "velqor/nginx"
    for path in "${paths[@]}"; do
        awk -v p="$path" -v v="${per_request[velqor$path]}" -v l="${per_request[lighttpd$path]}" \
            -v n="${per_request[nginx$path]}" \
            'BEGIN { printf "%-14s %16.2f %16.2f\n", p, v / l, v / n }'
    done
fi
