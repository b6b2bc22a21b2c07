#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing when they are present.
set -euo pipefail
packages=(g++ cmake make libgtest-dev libcrypt-dev curl iproute2 libphp8.2-embed php8.2-dev php8.2-xml php8.2-opcache
    clang-format-14)
missing=()
# A package whose files are in place counts, also while another apt run passes through it (its
# triggers or configuration pending): a concurrent install then sends nothing to apt.
# Only the machine's own architecture counts: with foreign ones added (scripts/cross.sh) a
# package can be installed once for each.
native=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null |
        sed -n "s/^\($native\|all\) //p" | head -n 1 || true)
    case "$status" in
    "install ok installed" | "install ok triggers-pending" | "install ok triggers-awaited" | \
        "install ok half-configured") ;;
    *) missing+=("$p") ;;
    esac
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
# Waits for another apt run (an automatic upgrade, say) instead of failing on its lock.
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
