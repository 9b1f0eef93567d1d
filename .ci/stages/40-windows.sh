#!/usr/bin/env bash
# The Windows DLLs, 32- and 64-bit: each cross-built with mingw-w64 into build-win32/ or
# build-win64/, its export and import tables checked, and the Windows test programs run under Wine
# in one fresh headless 64-bit prefix, where 32-bit programs run as on 64-bit Windows. A Wine that
# cannot start fails. Arguments (win32, win64) narrow it to those targets.
set -euo pipefail
[ $# -gt 0 ] || set -- win32 win64
tools/install-deps.sh g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 \
  wine wine64 wine32:i386

WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot --init

for target in "$@"; do
  case "$target" in
    win32) toolchain=i686 format=pei-i386 ;;
    win64) toolchain=x86_64 format=pei-x86-64 ;;
    *) echo "unknown target $target (win32 or win64)"; exit 2 ;;
  esac
  echo "--- ${target}"
  dir=build-${target}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-${toolchain}.cmake" -DGIFFILTER_WERROR=ON
  cmake --build "$dir"

  dll=$dir/giffilter.dll
  tables=$("${toolchain}-w64-mingw32-objdump" -p "$dll")
  grep -q "file format ${format}\$" <<<"$tables" || { echo "$dll is not ${format}"; exit 1; }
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
  echo "${target} giffilter.dll exports: $(echo $exports); imports: $(echo $imports)"

  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
done
