#!/usr/bin/env bash
# Builds giffilter for 64-bit Linux (build/) and for 32- and 64-bit Windows (build-win32/,
# build-win64/), runs each build's tests, and writes the packages into build/packages/:
#   giffilter_VERSION_ARCH.deb      the library, headers, pkg-config and CMake files, the tool,
#                                   its manual page and the documentation, checked by lintian
#   giffilter-VERSION-win32.zip     the DLL, its import library, the .def file, the headers,
#   giffilter-VERSION-win64.zip     a README for Windows hosts and the licence
# Run as root on Debian, from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-shlibdeps computes the package's dependencies; file tells CPack which files are binaries.
tools/install-deps.sh dpkg-dev file lintian zip unzip

# Debian's layout: /usr, and the multiarch library directory.
cmake -S . -B build -G Ninja -DGIFFILTER_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
out=build/packages
rm -rf "$out"
(cd build && cpack -G DEB)
deb=$out/giffilter_${version}_$(dpkg --print-architecture).deb
# Warnings are left to the reader; an error fails the package.
lintian --fail-on error "$deb"

# Builds and tests both DLLs and checks their export and import tables.
bash .ci/stages/40-windows.sh win32 win64
stage=$(mktemp -d)
WINEPREFIX=$stage/wine
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
trap 'wineserver -k 2>/dev/null || true; rm -rf "$stage"' EXIT
wineboot --init
for target in win32 win64; do
  name=giffilter-${version}-${target}
  cmake --install "build-${target}" --prefix "$stage/$name" --strip
  (cd "$stage" && zip -qr9X "$name.zip" "$name")
  mv "$stage/$name.zip" "$out/"
  # A host built from the unpacked archive alone, with the DLL beside it, run under Wine.
  case "$target" in win32) cc=i686-w64-mingw32-gcc-win32 ;; win64) cc=x86_64-w64-mingw32-gcc-win32 ;; esac
  unpacked=$stage/unpacked-$target
  unzip -q "$out/$name.zip" -d "$unpacked"
  "$cc" -std=c99 -Wall -Wextra -Werror -I"$unpacked/$name/include" tests/install/host.c -L"$unpacked/$name/lib" \
    -lgiffilter -static-libgcc -o "$unpacked/$name/bin/host.exe"
  wine "$unpacked/$name/bin/host.exe" "$(winepath -w "$stage/$target.gif")"
done
cmp "$stage/win32.gif" "$stage/win64.gif"
ls -l "$out"
