#!/usr/bin/env bash
# Compares velqor with lighttpd and nginx (one process each, no access log for the peers, the
# same tree), all pinned to one core, on a private loopback with wrk on other cores. Prints
# requests per second of each and velqor's ratios to them at 1, 100 and 4000 kept-alive
# connections, for a 404, for a 10 MiB file, for a listing of a 100-file directory and for a
# shell-script CGI program (with server CPU time per request and the 99th percentile latency;
# for the last two also the servers' core's busy time per request, children and all), then the
# instruction counts of bench/icount.sh. A benchmark, not a test:
# CI never runs it. The wrk figures move with the machine's load; the instruction counts do not.
# Usage: bench/run.sh [seconds per run, default 5]
# Environment: BENCH_CPU (the servers' core, default 2), BENCH_CLIENT_CPUS (wrk's, default 4-7),
# BENCH_ICOUNT=0 skips the instruction counts, BENCH_ONLY=text runs only the workloads whose label
# holds that text (say "10 MiB").
set -euo pipefail
BENCH_SCRIPT=$(readlink -f "$0")
cd "$(dirname "$BENCH_SCRIPT")/.."
. bench/common.sh
secs=${1:-5}
cpu=${BENCH_CPU:-2}
client_cpus=${BENCH_CLIENT_CPUS:-4-7}

bench_install wrk nginx-light lighttpd curl g++ cmake
bench_private_network "$@"
bench_build

work=$(mktemp -d /tmp/velqor-bench.XXXXXX)
chmod 755 "$work"
tree="$work/www"
bench_tree "$tree"
bench_children_tree "$tree"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 8192 || true

names=(velqor lighttpd nginx)
declare -A port pid
port[velqor]=18080
port[lighttpd]=18081
port[nginx]=18082
bench_nginx_conf "$work" "$tree" ${port[nginx]}
bench_lighttpd_conf "$work" "$tree" ${port[lighttpd]}
# The listings and CGI run on instances of their own, so that the CGI pattern and lighttpd's
# modules cost the other workloads nothing; nginx's listing is one more location.
declare -A child_port child_pid
child_port[velqor]=18083
child_port[lighttpd]=18084
child_port[nginx]=${port[nginx]}
mkdir -p "$work/children"
bench_lighttpd_conf "$work/children" "$tree" ${child_port[lighttpd]}
bench_lighttpd_children_conf "$work/children"

taskset -c "$cpu" build-bench/velqor -D -h 127.0.0.1 -p ${port[velqor]} -d "$tree" -l /dev/null &
pid[velqor]=$!
taskset -c "$cpu" lighttpd -D -f "$work/lighttpd.conf" &
pid[lighttpd]=$!
taskset -c "$cpu" nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
pid[nginx]=$!
taskset -c "$cpu" build-bench/velqor -D -h 127.0.0.1 -p ${child_port[velqor]} -d "$tree" \
    -c 'cgi-bin/*.cgi' -l /dev/null &
child_pid[velqor]=$!
taskset -c "$cpu" lighttpd -D -f "$work/children/lighttpd.conf" &
child_pid[lighttpd]=$!
child_pid[nginx]=${pid[nginx]}
cleanup() {
    kill "${pid[@]}" "${child_pid[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
for s in "${names[@]}"; do
    bench_wait_ready ${port[$s]} /1k.html
    bench_wait_ready ${child_port[$s]} /1k.html
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# Sets rps, cpu_us (server CPU per request) and p99_ms for one server.
measure() { # server, path, connections, seconds
    local s=$1 conns=$3 threads=4
    [ "$conns" -lt 4 ] && threads=$conns
    local t0 t1 out
    t0=$(cpu_ticks ${pid[$s]})
    out=$(taskset -c "$client_cpus" wrk --latency -t$threads -c"$conns" -d"${4}s" \
        "http://127.0.0.1:${port[$s]}$2")
    t1=$(cpu_ticks ${pid[$s]})
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
    local reqs errors
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    errors=$(awk '/Socket errors/ {print}' <<<"$out")
    [ -z "$errors" ] || echo "  ($s $2 c=$conns: $errors)" >&2
    cpu_us=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v r="$reqs" 'BEGIN {printf "%.1f", (r > 0 ? t / hz * 1e6 / r : 0)}')
    p99_ms=$(awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        f = u == "us" ? 0.001 : u == "s" ? 1000 : 1; printf "%.2f", v * f }' <<<"$out")
}


declare -A r c p
workload() { # label, path, connections
    [[ "$1" == *"${BENCH_ONLY:-}"* ]] || return 0
    for s in "${names[@]}"; do
        # One second of the same load first: the measured run starts with the file mapped, the
        # connections' buffers grown and the peers' caches filled.
        measure $s "$2" "$3" 1
        measure $s "$2" "$3" "$secs"
        r[$s]=$rps c[$s]=$cpu_us p[$s]=$p99_ms
    done
    awk -v w="$1" -v v=${r[velqor]} -v l=${r[lighttpd]} -v n=${r[nginx]} \
        -v cv=${c[velqor]} -v cl=${c[lighttpd]} -v cn=${c[nginx]} \
        -v pv=${p[velqor]} -v pl=${p[lighttpd]} -v pn=${p[nginx]} 'BEGIN {
        printf "%-26s %9.0f %9.0f %9.0f %6.2f %6.2f | %8.1f %8.1f %8.1f %6.2f | %7.2f %7.2f %7.2f %6.2f\n",
            w, v, l, n, v / l, v / n, cv, cl, cn, cv / cl, pv, pl, pn, pv / pl }'
}

echo "servers on core $cpu, wrk on $client_cpus, $secs s per run, $(nproc) cores, $(uname -r)"
printf "%-26s %9s %9s %9s %6s %6s | %8s %8s %8s %6s | %7s %7s %7s %6s\n" "workload" \
    "velqor" "lighttpd" "nginx" "v/l" "v/n" "cpu us v" "l" "n" "v/l" "p99 ms" "l" "n" "v/l"
workload "1 KiB, 1 connection" /1k.html 1
workload "1 KiB, 100 connections" /1k.html 100
workload "1 KiB, 4000 connections" /1k.html 4000
workload "404, 100 connections" /missing.html 100
workload "10 MiB, 8 connections" /10m.bin 8

# Listings and CGI, on the instances that run children, for the servers named (nginx runs no
# CGI). The children run on the servers' core, and a program's relay is no child the server
# collects: "core us" is the busy time of that core per request, everything the request cost
# (and whatever else the machine ran there meanwhile).
core_busy_ticks() { awk -v c="cpu$cpu" '$1 == c {print $2 + $3 + $4 + $7 + $8}' /proc/stat; }
children_workload() { # label, path, connections, servers...
    [[ "$1" == *"${BENCH_ONLY:-}"* ]] || return 0
    local label=$1 path=$2 conns=$3 s b0 b1
    shift 3
    local -A cr cc cp ck
    for s in "${names[@]}"; do cr[$s]=- cc[$s]=- cp[$s]=- ck[$s]=-; done
    for s in "$@"; do
        local main_port=${port[$s]} main_pid=${pid[$s]}
        port[$s]=${child_port[$s]} pid[$s]=${child_pid[$s]}
        measure $s "$path" "$conns" 1
        b0=$(core_busy_ticks)
        measure $s "$path" "$conns" "$secs"
        b1=$(core_busy_ticks)
        port[$s]=$main_port pid[$s]=$main_pid
        cr[$s]=$rps cc[$s]=$cpu_us cp[$s]=$p99_ms
        ck[$s]=$(awk -v t=$((b1 - b0)) -v hz="$hz" -v r="$rps" -v d="$secs" \
            'BEGIN {printf "%.1f", (r > 0 ? t / hz * 1e6 / (r * d) : 0)}')
    done
    awk -v w="$label" -v v=${cr[velqor]} -v l=${cr[lighttpd]} -v n=${cr[nginx]} \
        -v cv=${cc[velqor]} -v cl=${cc[lighttpd]} -v cn=${cc[nginx]} \
        -v pv=${cp[velqor]} -v pl=${cp[lighttpd]} -v pn=${cp[nginx]} \
        -v kv=${ck[velqor]} -v kl=${ck[lighttpd]} -v kn=${ck[nginx]} '
        function num(x, f) { return x == "-" ? sprintf("%" int(f) "s", "-") : sprintf("%" f "f", x) }
        function ratio(a, b) { return (a == "-" || b == "-" || b == 0) ? sprintf("%6s", "-") : sprintf("%6.2f", a / b) }
        BEGIN {
        printf "%-26s %s %s %s %s %s | %s %s %s %s | %s %s %s %s\n", w, num(v, "9.0"),
            num(l, "9.0"), num(n, "9.0"), ratio(v, l), ratio(v, n), num(cv, "8.1"), num(cl, "8.1"),
            num(cn, "8.1"), ratio(cv, cl), num(pv, "7.2"), num(pl, "7.2"), num(pn, "7.2"),
            ratio(pv, pl)
        printf "%-26s %s %s %s %s %s\n", "  core us per request", num(kv, "9.1"), num(kl, "9.1"),
            num(kn, "9.1"), ratio(kv, kl), ratio(kv, kn) }'
}
children_workload "listing of 100 files, 8 c." /list/ 8 velqor lighttpd nginx
children_workload "CGI shell script, 8 c." /cgi-bin/hello.cgi 8 velqor lighttpd

if [ "${BENCH_ICOUNT:-1}" != 0 ]; then
    echo
    bench/icount.sh --peers
fi
