#!/usr/bin/env bash
# The 32-bit Linux build: the layout 32-bit hosts pass (pinned by the static asserts) and the test
# suite, with GoogleTest built from source for -m32 and the i386 packages of giflib (the peer) and
# libpng (the host tool).
set -euo pipefail
tools/install-deps.sh g++-multilib googletest libgif-dev:i386 libpng-dev:i386
cmake -S . -B build-linux32 -G Ninja -DGIFFILTER_M32=ON -DGIFFILTER_WERROR=ON
cmake --build build-linux32
readelf -h build-linux32/libgiffilter.so | grep -q 'Class:[[:space:]]*ELF32' \
  || { echo "libgiffilter.so is not a 32-bit library"; exit 1; }
# Exports.DynamicSymbolTableDefinesOnlyTheSeven reads the library as a 64-bit ELF file and so cannot
# pass here; the same check of the 32-bit library's dynamic symbol table is made here instead.
defined=$(readelf --dyn-syms -W build-linux32/libgiffilter.so \
  | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' | sort)
expected=$(printf '%s\n' LibMain GETBITMAPVALID GETBITMAPINFO READBITMAP GETWRITERCAPABILITY WRITEBITMAP zeroimage | sort)
if [ "$defined" != "$expected" ]; then
  printf 'dynamic symbols defined by the 32-bit library:\n%s\n' "$defined"
  exit 1
fi
ctest --test-dir build-linux32 --output-on-failure -j"$(nproc)" \
  -E '^Exports\.DynamicSymbolTableDefinesOnlyTheSeven$'
