# Shared by the benchmarks: packages, a private network, the Release build, the web tree and the
# peers' configurations. Sourced, not run.

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Installs the Debian packages named that are missing (without their recommended ones when
# BENCH_NO_RECOMMENDS is set). Their system services must not start, so
# a policy that refuses every start is in place while apt runs; one that was there is put back.
bench_install() {
    local need=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
    done
    [ ${#need[@]} -eq 0 ] && return 0
    local policy=/usr/sbin/policy-rc.d saved=""
    if [ -e "$policy" ]; then
        saved=$(mktemp /tmp/policy-rc.d.XXXXXX)
        $sudo cp -p "$policy" "$saved"
    fi
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    local rc=0 flags=()
    [ -n "${BENCH_NO_RECOMMENDS:-}" ] && flags+=(--no-install-recommends)
    { $sudo apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${flags[@]}" "${need[@]}" \
            >/dev/null; } || rc=$?
    if [ -n "$saved" ]; then $sudo mv "$saved" "$policy"; else $sudo rm -f "$policy"; fi
    return $rc
}

# As root, runs the calling script again in a network namespace of its own, so its ports meet
# nobody else's and its traffic stays on a loopback that only it uses.
bench_private_network() {
    [ "$(id -u)" -eq 0 ] || return 0
    [ -n "${VELQOR_BENCH_NETNS:-}" ] && return 0
    export VELQOR_BENCH_NETNS=1
    exec unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$BENCH_SCRIPT" "$@"
}

bench_build() {
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-bench -j8 --target velqor >/dev/null
}

# The tree every server serves: a 1 KiB page and a 10 MiB file.
bench_tree() {
    local tree=$1
    mkdir -p "$tree"
    head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$tree/1k.html"
    head -c $((10 * 1024 * 1024)) /dev/urandom >"$tree/10m.bin"
    chmod -R a+rX "$tree"
}

# A directory of 100 small files without an index (for the listings) and a shell-script CGI
# program, added to a tree made by bench_tree.
bench_children_tree() {
    local tree=$1 i
    mkdir -p "$tree/list" "$tree/cgi-bin"
    for i in $(seq -w 1 100); do
        head -c $((10#$i * 37)) /dev/zero >"$tree/list/file-$i.txt"
    done
    printf '#!/bin/sh\necho "Content-Type: text/plain"\necho\necho "hello from $QUERY_STRING"\n' \
        >"$tree/cgi-bin/hello.cgi"
    chmod -R a+rX "$tree/list" "$tree/cgi-bin"
    chmod 755 "$tree/cgi-bin/hello.cgi"
}

# One process, no access log, sendfile: the peers as their users tune them for static files.
bench_nginx_conf() { # work dir, tree, port
    cat >"$1/nginx.conf" <<CONF
worker_processes 1;
master_process off;
daemon off;
pid $1/nginx.pid;
error_log $1/nginx-error.log;
worker_rlimit_nofile 20000;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    keepalive_timeout 60;
    types { text/html html; application/octet-stream bin; }
    server {
        listen 127.0.0.1:$3;
        root $2;
        location /list/ { autoindex on; }
    }
}
CONF
}

bench_lighttpd_conf() { # work dir, tree, port[, descriptor limit]
    cat >"$1/lighttpd.conf" <<CONF
server.document-root = "$2"
server.bind = "127.0.0.1"
server.port = $3
server.pid-file = "$1/lighttpd.pid"
server.errorlog = "$1/lighttpd-error.log"
server.max-fds = ${4:-16384}
server.max-connections = $((${4:-16384} / 2))
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 60
mimetype.assign = (".html" => "text/html", ".bin" => "application/octet-stream")
CONF
}

# lighttpd's listing of /list/ and its CGI for /cgi-bin/*.cgi, run as the scripts themselves.
bench_lighttpd_children_conf() { # work dir
    cat >>"$1/lighttpd.conf" <<'CONF'
server.modules += ("mod_dirlisting", "mod_cgi")
$HTTP["url"] =~ "^/list/" { dir-listing.activate = "enable" }
$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = (".cgi" => "") }
CONF
}

# Apache with mod_php, prefork, as Debian ships the module: kept-alive connections, no .htaccess
# lookups, the given number of workers (as many as wrk's connections), run as the given user.
bench_apache_conf() { # work dir, tree, port, user, workers
    local mods=/usr/lib/apache2/modules
    mkdir -p "$1/apache"
    cat >"$1/apache.conf" <<CONF
ServerRoot "$1/apache"
ServerName 127.0.0.1
Listen 127.0.0.1:$3
PidFile $1/apache/httpd.pid
DefaultRuntimeDir $1/apache
Mutex file:$1/apache default
ErrorLog $1/apache/error.log
LogLevel warn
User $4
Group $(id -gn "$4")
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule mime_module $mods/mod_mime.so
LoadModule dir_module $mods/mod_dir.so
LoadModule php_module $mods/libphp8.2.so
StartServers $5
MinSpareServers $5
MaxSpareServers $5
ServerLimit $5
MaxRequestWorkers $5
MaxConnectionsPerChild 0
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 60
TypesConfig /etc/mime.types
DirectoryIndex index.php
DocumentRoot "$2"
<Directory "$2">
    Options FollowSymLinks
    AllowOverride None
    Require all granted
</Directory>
<FilesMatch "\.php\$">
    SetHandler application/x-httpd-php
</FilesMatch>
CONF
}

# Waits until a server answers on the port; the probe is one request for the path.
bench_wait_ready() { # port, path
    local i
    for i in $(seq 1 300); do
        curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1$2" && return 0
        sleep 0.1
    done
    echo "no server answered on port $1" >&2
    return 1
}
