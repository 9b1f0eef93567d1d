#!/usr/bin/env bash
# Installs the Debian packages that building and testing giffilter need (run as root). Packages
# already present are not fetched again. Extra package names may be given as arguments.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libgif-dev libpng-dev libjpeg-dev libimagequant-dev
  libstb-dev imagemagick "$@")
# Packages of the 32-bit architecture (NAME:i386) need it enabled before the package lists are fetched.
for p in "$@"; do
  if [[ "$p" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    break
  fi
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Another install running at the same time holds the package lock: wait for it rather than fail.
  apt-get -o DPkg::Lock::Timeout=900 update
  apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi
