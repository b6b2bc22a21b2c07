#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing when they are present.
set -euo pipefail
packages=(g++ cmake make libgtest-dev libcrypt-dev curl iproute2 libphp8.2-embed php8.2-dev php8.2-xml)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
