#!/usr/bin/env bash
# The 32-bit Linux build: the layout 32-bit hosts pass (pinned by the static asserts) and the test
# suite, with GoogleTest built from source for -m32 and the i386 packages of giflib (the peer) and
# libpng, libjpeg and libimagequant (the host tool).
set -euo pipefail
tools/install-deps.sh g++-multilib googletest libgif-dev:i386 libpng-dev:i386 libjpeg-dev:i386 libimagequant-dev:i386
cmake -S . -B build-linux32 -G Ninja -DGIFFILTER_M32=ON -DGIFFILTER_WERROR=ON
cmake --build build-linux32
readelf -h build-linux32/libgiffilter.so | grep -q 'Class:[[:space:]]*ELF32' \
  || { echo "libgiffilter.so is not a 32-bit library"; exit 1; }
ctest --test-dir build-linux32 --output-on-failure -j"$(nproc)"
