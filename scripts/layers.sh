#!/usr/bin/env bash
# The include layers of the server: a file includes only headers of its own layer or below, and
# no modules include each other, even through others. Run by CI.
set -euo pipefail
set -f # the layer table names "php_bridge/*" literally
cd "$(dirname "$0")/.."

# Lowest first. A module's header and source share its layer unless a file is named on its own.
layers=(
    # Depend on nothing of the server's own.
    "base: text scan_sse2 address calendar chunked http_date match options pid_file timers fdwatch
     fdwatch_backend fdwatch_poll fdwatch_epoll signals shared_state script_engine file_cache"
    # The records of the server and of one connection, and the files a connection holds.
    "records: conn_record conn_entry server_record.h spill_file"
    # One request from its head to its answer.
    "requests: request_parse request_scan url_coding path_map response mime_types auth access_log
     expect_continue dispatch child_memory cgi cgi_start cgi_kill dirlist"
    # A connection's reading, sending and table.
    "connections: request_read send connections throttle"
    # Start-up, the loop, and making the server record.
    "startup: daemon server_record.cpp"
    # The interpreter, above the server library, which reaches it through script_engine.h.
    "bridge: php_bridge/*"
    # The executable, which hands the bridge to the server.
    "executable: main.cpp"
)

# Includes that break the rules today, one line each: "file header  why". Delete a line when the
# include goes; the check fails on a line that no longer matches an include.
exceptions=(
)

declare -A layer_of   # module name, file name or "php_bridge/*" -> layer number
declare -A layer_name # layer number -> name
n=0
for entry in "${layers[@]}"; do
    n=$((n + 1))
    layer_name[$n]=${entry%%:*}
    for m in ${entry#*:}; do
        layer_of[$m]=$n
    done
done

declare -A excepted used
for e in "${exceptions[@]}"; do
    read -r from to _ <<<"$e"
    excepted["$from $to"]=1
done

# The layer of a file (relative to the source root), or nothing when the table lacks it.
file_layer() {
    local f=$1 base
    base=$(basename "$f")
    case "$f" in
    php_bridge/*) echo "${layer_of[php_bridge/*]}" ;;
    *)
        if [ -n "${layer_of[$base]:-}" ]; then
            echo "${layer_of[$base]}"
        else
            echo "${layer_of[${base%.*}]:-}"
        fi
        ;;
    esac
}

# The node of the module graph: a module, split where its header and source have layers of
# their own.
node_of() {
    local f=$1 base
    base=$(basename "$f")
    base=${base%.*}
    echo "${f%%/*}/$base@$(file_layer "$f")"
}

failed=0
edges=()
files=$(find server php_bridge -name '*.h' -o -name '*.cpp' | sort)
for f in $files; do
    fl=$(file_layer "$f")
    if [ -z "$fl" ]; then
        echo "layers: $f is in no layer: add its module to scripts/layers.sh" >&2
        failed=1
        continue
    fi
    for h in $(sed -n 's/^#include "\(\(server\|php_bridge\)\/[a-z_]*\.h\)".*/\1/p' "$f"); do
        hl=$(file_layer "$h")
        if [ -n "${excepted["$f $h"]:-}" ]; then
            used["$f $h"]=1
            continue
        fi
        if [ -z "$hl" ]; then
            echo "layers: $f includes $h, which is in no layer" >&2
            failed=1
        elif [ "$hl" -gt "$fl" ]; then
            echo "layers: $f (${layer_name[$fl]}) includes $h (${layer_name[$hl]}), a layer above" >&2
            failed=1
        fi
        edges+=("$(node_of "$f") $(node_of "$h")")
    done
done

for e in "${!excepted[@]}"; do
    if [ -z "${used[$e]:-}" ]; then
        echo "layers: the exception \"$e\" matches no include: delete it" >&2
        failed=1
    fi
done

# tsort names the modules of every loop of the graph (an edge from a node to itself is none).
if ! loops=$(printf '%s\n' "${edges[@]}" | tsort 2>&1 >/dev/null); then
    echo "layers: modules that include each other:" >&2
    echo "$loops" | sed 's/^tsort: /  /' >&2
    failed=1
fi

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "layers: ${#edges[@]} includes in ${n} layers, ${#exceptions[@]} known exceptions"
