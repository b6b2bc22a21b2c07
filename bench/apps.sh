#!/usr/bin/env bash
# Debian's packaged PHP applications under velqor and under Apache with mod_php (prefork), both
# with OPcache on, each server pinned to one core, in a private network with wrk on other cores.
# Prints requests per second of each, velqor's ratio, and the page sizes (the same page must come
# from both). A benchmark, not a test: CI never runs it.
# Usage: bench/apps.sh [seconds per run, default 5]
# Environment: BENCH_CPU (the servers' core, default 2), BENCH_CLIENT_CPUS (wrk's, default 4-7),
# BENCH_CONNS (wrk's kept-alive connections, and Apache's workers; default 1), BENCH_DEBUG=1 shows
# Apache's error log at the end, BENCH_VELQOR_INI adds lines to velqor's settings ("a=1\nb=2").
# velqor gets only the README's settings: the cache on, Debian's PHP libraries on the include
# path, and the extensions Debian's Apache configuration loads (so that both run the same page).
set -euo pipefail
BENCH_SCRIPT=$(readlink -f "$0")
cd "$(dirname "$BENCH_SCRIPT")/.."
. bench/common.sh
secs=${1:-5}
cpu=${BENCH_CPU:-2}
client_cpus=${BENCH_CLIENT_CPUS:-4-7}
conns=${BENCH_CONNS:-1}

BENCH_NO_RECOMMENDS=1 bench_install wrk curl g++ cmake apache2 libapache2-mod-php8.2 \
    php8.2-opcache php8.2-mbstring php8.2-mysql php8.2-sqlite3 dokuwiki adminer phpmyadmin
bench_private_network "$@"
bench_build

work=$(mktemp -d /tmp/velqor-apps.XXXXXX)
chmod 755 "$work"
tree="$work/www"
mkdir -p "$tree" "$work/apache"
# Copies of the applications as Debian installs them: velqor serves no file through a link that
# leaves the tree. The links inside them (to their settings and data) stay, and only the
# interpreter follows those.
cp -a /usr/share/dokuwiki "$tree/dokuwiki"
cp -a /etc/adminer "$tree/adminer"
cp -a /usr/share/phpmyadmin "$tree/phpmyadmin"
cat >"$tree/hello.php" <<'PHP'
<?php
$s = "hello";
header('Content-Length: ' . strlen($s));
echo $s;
PHP
# The same without a length: velqor then ends the connection after it, Apache sends it chunked and
# keeps it; the difference to hello.php is what a new connection per request costs.
printf '<?php\necho "hello";\n' >"$tree/hello-unsized.php"
cat >"$tree/sapi.php" <<'PHP'
<?php
$s = opcache_get_status(false);
echo PHP_SAPI, ' opcache ', is_array($s) && $s['opcache_enabled'] ? 'on' : 'off',
    '; sessions in ', session_save_path(), ', gc ', ini_get('session.gc_probability'), '/',
    ini_get('session.gc_divisor'), ', output_buffering ', ini_get('output_buffering');
PHP
chmod -R a+rX "$tree"

# The extensions Debian's Apache configuration loads, as lines for velqor's settings file.
{
    echo "zend_extension=opcache"
    echo "opcache.enable=1"
    echo 'include_path = ".:/mnt/lib/php:/usr/share/php"'
    for f in /etc/php/8.2/apache2/conf.d/*.ini; do
        grep -hE '^\s*extension\s*=' "$f" || true
    done | sed 's/\.so\s*$//' | grep -vE '=(ctype|posix|tokenizer|xml)$' || true
    printf '%b\n' "${BENCH_VELQOR_INI:-}"
} >"$work/php-velqor.ini"

# The applications' data belong to www-data; both servers run their scripts as that user.
user=www-data
declare -A port pid
port[velqor]=18190
port[apache]=18191
bench_apache_conf "$work" "$tree" "${port[apache]}" "$user" "$conns"

# Each in a session of its own: Apache's shutdown signals its whole process group.
PHP_INI_PATH=$work/php-velqor.ini taskset -c "$cpu" setsid build-bench/velqor -D -h 127.0.0.1 \
    -p ${port[velqor]} -d "$tree" -u "$user" -l /dev/null &
pid[velqor]=$!
taskset -c "$cpu" setsid /usr/sbin/apache2 -f "$work/apache.conf" -DFOREGROUND &
pid[apache]=$!
# The login pages start a session at every request: the files the run made are removed at its
# end, so that a later run (and the interpreter's clean-up of old sessions) does not walk them.
sessions=/var/lib/php/sessions
touch "$work/started"
cleanup() {
    # Only the processes started here, by pid; Apache's parent stops its own workers.
    kill "${pid[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    find "$sessions" -maxdepth 1 -name 'sess_*' -user "$user" -newer "$work/started" -delete \
        2>/dev/null || true
    [ -z "${BENCH_DEBUG:-}" ] || cat "$work/apache/error.log" >&2
    rm -rf "$work"
}
trap cleanup EXIT
names=(velqor apache)
for s in "${names[@]}"; do
    bench_wait_ready ${port[$s]} /hello.php
done

pages=(/hello.php /hello-unsized.php /dokuwiki/doku.php?id=wiki:dokuwiki /adminer/conf.php /phpmyadmin/index.php)
declare -A label=([velqor]="velqor" [apache]="Apache+mod_php")
echo "servers on core $cpu, wrk on $client_cpus, $conns connection(s), $secs s per run after 1 s" \
    "of warm-up, $(nproc) cores, $(uname -r)"
for s in "${names[@]}"; do
    printf "  %-15s %s\n" "${label[$s]}" "$(curl -s "http://127.0.0.1:${port[$s]}/sapi.php")"
done

declare -A rps size
measure() { # server, path
    local s=$1 path=$2 url out
    url="http://127.0.0.1:${port[$s]}$path"
    size[$s$path]=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url")
    taskset -c "$client_cpus" wrk -t1 -c"$conns" -d1s "$url" >/dev/null
    out=$(taskset -c "$client_cpus" wrk -t1 -c"$conns" -d"${secs}s" "$url")
    rps[$s$path]=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
    # A page sent without a length ends its connection, which wrk counts as a read error: only
    # answers other than 2xx/3xx and the other socket errors are worth a warning.
    if grep -q "Non-2xx\|Socket errors: connect [1-9]\|write [1-9]\|timeout [1-9]" <<<"$out"; then
        echo "warning: $s $path: $(grep "Non-2xx\|Socket errors" <<<"$out")" >&2
    fi
}
for path in "${pages[@]}"; do
    for s in "${names[@]}"; do measure "$s" "$path"; done
done

printf "%-36s %10s %10s %8s %22s\n" "page" "velqor r/s" "Apache r/s" "ratio" "status, bytes v / A"
for path in "${pages[@]}"; do
    awk -v p="$path" -v v="${rps[velqor$path]}" -v a="${rps[apache$path]}" \
        -v sv="${size[velqor$path]}" -v sa="${size[apache$path]}" 'BEGIN {
        printf "%-36s %10.1f %10.1f %8s %22s\n", p, v, a, (a > 0) ? sprintf("%.2f", v / a) : "-",
            sv " / " sa }'
done
