#!/usr/bin/env bash
# The 32-bit Windows DLL: cross-built with mingw-w64, its export and import tables checked, and the
# Windows test programs run under Wine in a fresh headless prefix. A Wine that cannot start fails.
set -euo pipefail
tools/install-deps.sh g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DGIFFILTER_WERROR=ON
cmake --build build-win32

dll=build-win32/giffilter.dll
tables=$(i686-w64-mingw32-objdump -p "$dll")
# Exactly the seven names hosts look up, undecorated.
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$tables" | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
expected=$(printf '%s\n' LibMain GETBITMAPVALID GETBITMAPINFO READBITMAP GETWRITERCAPABILITY WRITEBITMAP zeroimage | sort)
if [ "$exports" != "$expected" ]; then
  printf 'export table of %s:\n%s\n' "$dll" "$exports"
  exit 1
fi
# Only system DLLs and the C runtime: libgcc and libstdc++ are linked in.
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$tables" | tr '[:upper:]' '[:lower:]' | sort -u)
for name in $imports; do
  case "$name" in
    kernel32.dll | msvcrt.dll) ;;
    *) echo "$dll imports $name"; exit 1 ;;
  esac
done
echo "giffilter.dll exports: $(echo $exports); imports: $(echo $imports)"

WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot --init
ctest --test-dir build-win32 --output-on-failure -j"$(nproc)"
