#!/usr/bin/env bash
# Linking as users link: the build installed into a temporary prefix, and two small hosts built
# against that install alone, one through pkg-config and one through the CMake package; each writes
# a GIF through the module and reads it back. The installed tool then reads the same file.
set -euo pipefail
tools/install-deps.sh
cmake -S . -B build -G Ninja -DGIFFILTER_WERROR=ON
cmake --build build

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install build --prefix "$prefix"
libdir=$prefix/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build/CMakeCache.txt)

echo "--- pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion giffilter)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)" ]
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -Werror tests/install/host.c $(pkg-config --cflags --libs giffilter) -o "$work/pc_host"
LD_LIBRARY_PATH=$libdir "$work/pc_host" "$work/pc.gif"

echo "--- find_package"
cmake -S tests/install -B "$work/cmake_host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/cmake_host"
"$work/cmake_host/cmake_host" "$work/cmake.gif"
cmp "$work/pc.gif" "$work/cmake.gif"
# The version file takes any 1.x and nothing else.
if cmake -S tests/install -B "$work/cmake_host2" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DGIFFILTER_WANTED=2 \
  >"$work/wrong-version.log" 2>&1; then
  echo "find_package(giffilter 2) found version 1"
  exit 1
fi
grep -q 'compatible with requested version "2"' "$work/wrong-version.log" || { cat "$work/wrong-version.log"; exit 1; }

echo "--- the installed tool, which finds the installed module by itself"
"$prefix/bin/giffilter" info "$work/pc.gif"
"$prefix/bin/giffilter" --version | tee "$work/version.txt"
grep -qF "$(realpath "$libdir/libgiffilter.so.1")" "$work/version.txt"
