#!/usr/bin/env bash
# PHP throughput of velqor against Apache with mod_php (prefork, one worker) and nginx with
# php-fpm (one nginx worker, one static PHP child), all on loopback and the same tree, measured
# with wrk over one kept-alive connection (a single Apache worker serves one connection at a time).
# Prints requests per second, CPU time per request of each server's processes, and the ratios
# velqor/other. A benchmark, not a test: CI never runs it.
# Usage: bench/php.sh [seconds per run, default 5]
# The others run with their distribution's PHP settings, velqor with a settings file that only
# turns OPcache on; BENCH_OPCACHE=off runs all of them without it.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
opcache=${BENCH_OPCACHE:-on}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Installs what is missing. The packages must not start their system services, so a policy that
# refuses every start is in place while apt runs; one that was there before is put back.
need=()
for p in apache2 libapache2-mod-php8.2 php8.2-fpm wrk nginx-light g++ cmake; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    policy=/usr/sbin/policy-rc.d
    saved=""
    if [ -e "$policy" ]; then
        saved=$(mktemp /tmp/policy-rc.d.XXXXXX)
        $sudo cp -p "$policy" "$saved"
    fi
    restore_policy() {
        if [ -n "$saved" ]; then
            $sudo mv "$saved" "$policy"
        else
            $sudo rm -f "$policy"
        fi
    }
    trap restore_policy EXIT
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
    restore_policy
    trap - EXIT
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target velqor >/dev/null

work=$(mktemp -d /tmp/velqor-phpbench.XXXXXX)
chmod 755 "$work"
tree="$work/www"
mkdir -p "$tree" "$work/apache" "$work/nginx"
# Each script gives its length, so that velqor may keep the connection; the others then do too.
cat >"$tree/hello.php" <<'PHP'
<?php
$s = "hello";
header('Content-Length: ' . strlen($s));
echo $s;
PHP
cat >"$tree/page.php" <<'PHP'
<?php
$rows = '';
for ($i = 0; $i < 176; $i++) {
    $rows .= '<tr><td>' . $i . '</td><td>' . htmlspecialchars("item <$i> & more") . "</td></tr>\n";
}
$page = "<!DOCTYPE html>\n<html><head><title>A page</title></head><body><table>\n" . $rows .
    "</table></body></html>\n";
header('Content-Length: ' . strlen($page));
echo $page;
PHP
cat >"$tree/sapi.php" <<'PHP'
<?php
$on = function_exists('opcache_get_status') && is_array(@opcache_get_status(false));
$s = PHP_SAPI . ' ' . PHP_VERSION . ' opcache ' . ($on ? 'on' : 'off');
header('Content-Length: ' . strlen($s));
echo $s;
PHP
chmod -R a+rX "$tree"

vport=18090
aport=18091
nport=18092
user=nobody
group=$(id -gn nobody)

bench_apache_conf "$work" "$tree" "$aport" "$user" 1

cat >"$work/fpm.conf" <<CONF
[global]
pid = $work/fpm.pid
error_log = $work/fpm-error.log
daemonize = no
[bench]
user = $user
group = $group
listen = $work/fpm.sock
listen.owner = $user
listen.group = $group
listen.mode = 0660
pm = static
pm.max_children = 1
pm.max_requests = 0
CONF

cat >"$work/nginx.conf" <<CONF
user $user $group;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 60;
    client_body_temp_path $work/nginx/body;
    fastcgi_temp_path $work/nginx/fastcgi;
    upstream php { server unix:$work/fpm.sock; keepalive 2; }
    server {
        listen 127.0.0.1:$nport;
        root $tree;
        location ~ \.php\$ {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
            fastcgi_keep_conn on;
            fastcgi_pass php;
        }
    }
}
CONF

pids=()
cleanup() {
    # Only the processes started here, by pid; each master stops its own workers.
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Without OPcache the others scan a copy of their extension settings that leaves it out.
scan_apache=/etc/php/8.2/apache2/conf.d
scan_fpm=/etc/php/8.2/fpm/conf.d
if [ "$opcache" != on ]; then
    for sapi in apache2 fpm; do
        mkdir -p "$work/conf.d-$sapi"
        for f in /etc/php/8.2/$sapi/conf.d/*.ini; do
            case "$f" in *opcache*) ;; *) ln -s "$f" "$work/conf.d-$sapi/" ;; esac
        done
    done
    scan_apache=$work/conf.d-apache2
    scan_fpm=$work/conf.d-fpm
fi

# Each in a session of its own: Apache's shutdown signals its whole process group.
velqor_ini=/dev/null
if [ "$opcache" = on ]; then
    velqor_ini=$work/php-velqor.ini
    printf 'zend_extension=opcache\nopcache.enable=1\n' >"$velqor_ini"
fi
PHP_INI_PATH=$velqor_ini setsid build-bench/velqor -D -h 127.0.0.1 -p $vport -d "$tree" -l /dev/null &
vpid=$!
pids+=("$vpid")
PHP_INI_SCAN_DIR=$scan_apache setsid /usr/sbin/apache2 -f "$work/apache.conf" -DFOREGROUND &
apid=$!
pids+=("$apid")
PHP_INI_SCAN_DIR=$scan_fpm setsid /usr/sbin/php-fpm8.2 -F -y "$work/fpm.conf" &
fpid=$!
pids+=("$fpid")
setsid nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx.conf" &
npid=$!
pids+=("$npid")

for port in $vport $aport $nport; do
    for _ in $(seq 50); do
        curl -s -o /dev/null "http://127.0.0.1:$port/sapi.php" && break
        sleep 0.1
    done
done

# CPU ticks (user + system) of a process and its children.
tree_ticks() {
    local sum=0 p
    for p in "$@"; do
        for q in "$p" $(pgrep -P "$p" || true); do
            sum=$((sum + $(awk '{print $14 + $15}' "/proc/$q/stat" 2>/dev/null || echo 0)))
        done
    done
    echo "$sum"
}
hz=$(getconf CLK_TCK)

declare -A url=([velqor]=$vport [apache]=$aport [nginx]=$nport)
declare -A procs=([velqor]="$vpid" [apache]="$apid" [nginx]="$npid $fpid")
declare -A label=([velqor]="velqor" [apache]="apache+mod_php" [nginx]="nginx+php-fpm")
servers=(velqor apache nginx)

echo "PHP on each server:"
for s in "${servers[@]}"; do
    # Every server must answer on one connection for both scripts: the runs measure keep-alive.
    conns=$(curl -s -o /dev/null -w '%{num_connects}' "http://127.0.0.1:${url[$s]}/hello.php" \
        -o /dev/null -w '%{num_connects}' "http://127.0.0.1:${url[$s]}/page.php")
    size=$(curl -s "http://127.0.0.1:${url[$s]}/page.php" | wc -c)
    kept="kept"
    [ "$conns" = "10" ] || kept="NOT kept ($conns)"
    printf "  %-15s %s; connection %s; page %s bytes\n" "${label[$s]}" \
        "$(curl -s "http://127.0.0.1:${url[$s]}/sapi.php")" "$kept" "$size"
done
echo

declare -A rps cpu
measure() { # server, path
    local s=$1 path=$2 t0 t1 out reqs
    t0=$(tree_ticks ${procs[$s]})
    out=$(wrk -t1 -c1 -d"${secs}s" "http://127.0.0.1:${url[$s]}$path")
    t1=$(tree_ticks ${procs[$s]})
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    rps[$s$path]=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
    cpu[$s$path]=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v r="$reqs" \
        'BEGIN {printf "%.1f", (r > 0) ? t / hz * 1e6 / r : 0}')
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
        echo "warning: $s $path: $(grep "Non-2xx\|Socket errors" <<<"$out")" >&2
    fi
}

for path in /hello.php /page.php; do
    for s in "${servers[@]}"; do measure "$s" "$path"; done
done

printf "%-10s %-15s %11s %13s %16s %18s\n" "script" "server" "requests/s" "CPU us/req" \
    "velqor/other r/s" "velqor/other r/CPU"
for path in /hello.php /page.php; do
    for s in "${servers[@]}"; do
        awk -v p="$path" -v name="${label[$s]}" -v r="${rps[$s$path]}" -v c="${cpu[$s$path]}" \
            -v vr="${rps[velqor$path]}" -v vc="${cpu[velqor$path]}" -v self="$s" 'BEGIN {
            ratio = "-"; eff = "-";
            if (self != "velqor") {
                ratio = (r > 0) ? sprintf("%.2f", vr / r) : "-";
                eff = (vc > 0) ? sprintf("%.2f", c / vc) : "-";
            }
            printf "%-10s %-15s %11.0f %13.1f %16s %18s\n", p, name, r, c, ratio, eff }'
    done
done
echo
echo "CPU us/req counts every process of the server (nginx+php-fpm: both masters and workers)."
echo "velqor/other r/CPU: requests per CPU second of velqor over those of the other server."
