#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs each for a bounded time (FUZZ_SECONDS each, about a minute in all) from its seed corpus in
# tests/fuzz/corpus. Any finding fails the run and leaves its input in the work directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh
packages=(clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

seconds=${FUZZ_SECONDS:-9}
targets=(request date match credentials config path)
CXX=clang++ cmake -S . -B build-fuzz -DVELQOR_FUZZ=ON -DVELQOR_SANITIZE=ON -DBUILD_TESTING=OFF \
    >/dev/null
cmake --build build-fuzz -j"${FUZZ_JOBS:-8}" --target "${targets[@]/%/_fuzz}" >/dev/null

work=$(mktemp -d /tmp/velqor-fuzz-run.XXXXXX)
export TMPDIR=$work
failed=()
for t in "${targets[@]}"; do
    # New inputs go to the work directory; the seeds in the repository stay as they are. Paths
    # are absolute: some targets change their working directory.
    mkdir -p "$work/$t"
    if build-fuzz/tests/fuzz/"${t}_fuzz" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=4096 -close_fd_mask=2 -artifact_prefix="$work/$t-" -print_final_stats=1 \
        "$work/$t" "$PWD/tests/fuzz/corpus/$t" >"$work/$t.log" 2>&1; then
        echo "fuzz $t: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$t.log")"
    else
        echo "fuzz $t: FAILED (log and input in $work)"
        tail -n 40 "$work/$t.log"
        failed+=("$t")
    fi
done
[ ${#failed[@]} -eq 0 ] || exit 1
rm -rf "$work"
