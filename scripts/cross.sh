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
tools=(g++-"$triplet" qemu-user-static)
# The target's libraries: the tests', the C++ run-time's and the PHP interpreter's.
libs=(libgtest-dev libcrypt-dev libstdc++6 libgcc-s1 libxml2 libssl3 libpcre2-8-0 zlib1g libsodium23
    libargon2-1)
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
apt_get() {
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}
missing_tools=()
for p in "${tools[@]}"; do
    installed "$p" || missing_tools+=("$p")
done
missing_libs=()
for p in "${libs[@]/%/:$arch}"; do
    installed "$p" || missing_libs+=("$p")
done
root=$PWD/$build/target-root
mkdir -p "$build"
# Set once the target's libraries are to be unpacked rather than installed.
unpacked_libs=$build/target-libs-unpacked
[ -f "$unpacked_libs" ] && missing_libs=()
if [ ${#missing_tools[@]} -gt 0 ] || [ ${#missing_libs[@]} -gt 0 ]; then
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
    apt_get update -qq
    [ ${#missing_tools[@]} -eq 0 ] || apt_get install -y -qq --no-install-recommends "${missing_tools[@]}" >/dev/null
    # Multiarch needs each library at the host's own version. Where the target's builds lag
    # behind (s390x's often do), they are unpacked into the target root instead, with the C
    # library they were built against.
    if [ ${#missing_libs[@]} -gt 0 ] &&
        ! apt_get install -y -qq --no-install-recommends "${missing_libs[@]}" >/dev/null 2>&1; then
        echo "cross.sh: the $arch libraries cannot be installed beside the host's; unpacking them"
        touch "$unpacked_libs"
    fi
fi

# Packages unpacked into the target root: the target's files where the host's would be, and
# qemu's -L finds them there.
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
        ln -sfn "$root$(readlink "$l")" "$l"
    done
    rm -rf "$debs"
}
if [ -f "$unpacked_libs" ] && [ ! -f "$root/usr/include/crypt.h" ]; then
    unpack libc6 libcrypt1 libicu72 liblzma5 "${libs[@]}"
fi

# The target's PHP packages are not Multi-Arch: installed, they would replace the host's own. They
# are always unpacked: the headers with the target's php_config.h, the library to link, and the
# extensions the bridge loads.
php=ON
if [ ! -f "$root/usr/lib/libphp8.2.so" ]; then
    if unpack libphp8.2-embed php8.2-dev php8.2-common php8.2-xml php8.2-opcache; then
        # The name the library is loaded by, which ldconfig would make on the target.
        ln -sf libphp8.2.so "$root/usr/lib/libphp.so"
    else
        php=OFF
        echo "cross.sh: no PHP packages for $arch; building without PHP (PHP requests get a 501)"
    fi
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/cross.cmake" -DVELQOR_CROSS_ARCH="$arch" \
    -DVELQOR_TARGET_ROOT="$root" -DVELQOR_PHP="$php" -DVELQOR_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
# Integration tests need the server binary run by the kernel in a network namespace: not under
# qemu-user. The PHP bridge's tests run there too, where the interpreter was unpacked.
labels=unit
[ "$php" = ON ] && labels='unit|php'
ctest --output-on-failure -j"$jobs" -L "$labels" "$@"
