#!/usr/bin/env bash
# The packages as users get them: tools/package.sh writes the .deb and the Windows archives (and
# checks the archives with a host built from each); the .deb is then installed with apt-get, the
# host is built against the system's copy through pkg-config and through the CMake package, the
# installed tool runs, and the package is purged again.
set -euo pipefail
tools/package.sh
deb=$(ls build/packages/giffilter_*.deb)
work=$(mktemp -d)
trap 'apt-get purge -y -q giffilter >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
apt-get -o DPkg::Lock::Timeout=900 install -y -q "./$deb"
dpkg -L giffilter

# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -Werror tests/install/host.c $(pkg-config --cflags --libs giffilter) -o "$work/host"
"$work/host" "$work/host.gif"
# The ldconfig trigger put the SONAME in the loader's cache.
ldconfig -p | grep "libgiffilter.so.1 "
cmake -S tests/install -B "$work/cmake_host" -G Ninja
cmake --build "$work/cmake_host"
"$work/cmake_host/cmake_host" "$work/cmake_host.gif"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
giffilter info "$work/host.gif"
giffilter --version | grep -qF "$(realpath "/usr/lib/$multiarch/libgiffilter.so.1")"
man -w giffilter
apt-get purge -y -q giffilter
