#!/usr/bin/env bash
# Builds the server, its unit tests and the fuzz targets' seed replays for another CPU with
# Debian's cross compiler, and runs those tests under qemu-user:
#   scripts/cross.sh arm64|armhf|s390x [ctest arguments]
# Installs what it needs (the cross compiler, qemu-user-static, the target's libraries through
# Debian's multiarch) and builds in build-ARCH/ (CROSS_BUILD names another directory).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case "$arch" in
arm64) triplet=aarch64-linux-gnu ;;
armhf) triplet=arm-linux-gnueabihf ;;
s390x) triplet=s390x-linux-gnu ;;
*)
    echo "usage: scripts/cross.sh arm64|armhf|s390x [ctest arguments]" >&2
    exit 2
    ;;
esac
shift
build=${CROSS_BUILD:-build-$arch}
jobs=${JOBS:-$(nproc)}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

scripts/deps.sh
# The PHP interpreter's own libraries, beside the test's and the C++ run-time.
packages=(g++-"$triplet" qemu-user-static)
for p in libgtest-dev libcrypt-dev libstdc++6 libgcc-s1 libxml2 libssl3 libpcre2-8-0 zlib1g \
    libsodium23 libargon2-1; do
    packages+=("$p:$arch")
done
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null
fi

# The target's PHP packages are not Multi-Arch: installed, they would replace the host's own. They
# are unpacked into the build directory instead: the headers with the target's php_config.h, the
# library to link, and the extensions the bridge loads, found there by qemu's -L.
root=$PWD/$build/target-root
php=ON
if [ ! -f "$root/usr/lib/libphp8.2.so" ]; then
    debs=$build/debs
    rm -rf "$debs" "$root"
    mkdir -p "$debs" "$root"
    if (cd "$debs" && apt-get download -qq libphp8.2-embed:"$arch" php8.2-dev:"$arch" \
        php8.2-common:"$arch" php8.2-xml:"$arch" php8.2-opcache:"$arch" 2>/dev/null); then
        for d in "$debs"/*.deb; do
            dpkg-deb -x "$d" "$root"
        done
        # The name the library is loaded by, which ldconfig would make on the target.
        ln -sf libphp8.2.so "$root/usr/lib/libphp.so"
    else
        php=OFF
        echo "cross.sh: no PHP packages for $arch; building without PHP (PHP requests get a 501)"
    fi
fi
php_root=$root
[ "$php" = ON ] || php_root=""

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/cross.cmake" -DVELQOR_CROSS_ARCH="$arch" \
    -DVELQOR_PHP="$php" -DVELQOR_PHP_ROOT="$php_root" -DVELQOR_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
# Integration tests need the server binary run by the kernel in a network namespace: not under
# qemu-user. The PHP bridge's tests run there too, where the interpreter was unpacked.
labels=unit
[ "$php" = ON ] && labels='unit|php'
ctest --output-on-failure -j"$jobs" -L "$labels" "$@"
