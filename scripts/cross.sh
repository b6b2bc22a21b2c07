#!/usr/bin/env bash
# Builds the server, its unit tests and the fuzz targets' seed replays for another CPU with
# Debian's cross compiler, and runs those tests under qemu-user:
#   scripts/cross.sh arm64|armhf|s390x [ctest arguments]
# Installs what it needs (the cross compiler and qemu-user-static; the target's own libraries,
# PHP's among them, are unpacked from Debian's packages for that architecture) and builds in
# build-ARCH/ (CROSS_BUILD names another directory).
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

scripts/deps.sh
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() {
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}
# apt-get update does not wait for another's lock on the package lists: it is tried again.
update_lists() {
    local tries=0
    until apt_get update -qq; do
        tries=$((tries + 1))
        [ $tries -lt 30 ] || return 1
        sleep 10
    done
}

# The target's architecture is added so that apt knows its packages; the cross compiler and qemu
# are the host's own packages.
tools=(g++-"$triplet" qemu-user-static)
missing=()
for p in "${tools[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
root=$PWD/$build/target-root
if [ ${#missing[@]} -gt 0 ] || ! dpkg --print-foreign-architectures | grep -qx "$arch" ||
    [ ! -f "$root/.complete" ]; then
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
    update_lists
    [ ${#missing[@]} -eq 0 ] || apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The target's packages are unpacked into a root of its own, not installed: the PHP packages are
# not Multi-Arch and would replace the host's; a library installed beside the host's must be
# the host's own version, which the target's builds often lag behind (s390x's do); and a
# library installed for two architectures makes dpkg-query report it twice. In the root, each
# file is where it is on the target: the compiler links with them (cmake/cross.cmake), and
# qemu's -L finds them there (the target's C library among them).
libs=(libc6 libgcc-s1 libstdc++6 libcrypt1 libcrypt-dev libgtest-dev libxml2 libicu72 liblzma5 zlib1g
    libssl3 libpcre2-8-0 libsodium23 libargon2-1)
php_packages=(libphp8.2-embed php8.2-dev php8.2-common php8.2-xml php8.2-opcache)
unpack() {
    local debs=$build/debs
    rm -rf "$debs"
    mkdir -p "$debs" "$root"
    (cd "$debs" && apt-get download -qq "${@/%/:$arch}" 2>/dev/null) || return 1
    for d in "$debs"/*.deb; do
        dpkg-deb -x "$d" "$root"
    done
    # Links that name an absolute path lead into the root, as they would on the target.
    find "$root" -type l -lname '/*' | while read -r l; do
        target=$(readlink "$l")
        case "$target" in "$root"/*) ;; *) ln -sfn "$root$target" "$l" ;; esac
    done
    rm -rf "$debs"
}
php=ON
if [ ! -f "$root/.complete" ]; then
    rm -rf "$root"
    unpack "${libs[@]}"
    if unpack "${php_packages[@]}"; then
        # The name the library is loaded by, which ldconfig would make on the target.
        ln -sf libphp8.2.so "$root/usr/lib/libphp.so"
    else
        echo "cross.sh: no PHP packages for $arch; building without PHP (PHP requests get a 501)"
    fi
    touch "$root/.complete"
fi
[ -f "$root/usr/lib/libphp8.2.so" ] || php=OFF

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/cross.cmake" -DVELQOR_CROSS_ARCH="$arch" \
    -DVELQOR_TARGET_ROOT="$root" -DVELQOR_PHP="$php" -DVELQOR_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
# Integration tests need the server binary run by the kernel in a network namespace: not under
# qemu-user. The PHP bridge's tests run there too, where the interpreter was unpacked.
labels=unit
[ "$php" = ON ] && labels='unit|php'
ctest --output-on-failure -j"$jobs" -L "$labels" "$@"
