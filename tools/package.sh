#!/usr/bin/env bash
# Builds giffilter for 64-bit Linux (build/) and for 32- and 64-bit Windows (build-win32/,
# build-win64/), runs each build's tests, and writes the packages into build/packages/:
#   giffilter_VERSION_ARCH.deb      the library, headers, pkg-config and CMake files, the tool,
#                                   its manual page and the documentation, checked by lintian
#   giffilter-VERSION-win32.zip     the DLL, its import library, the .def file, the headers, an
#   giffilter-VERSION-win64.zip     example host (host.c), a README for Windows hosts and the licence
# --deb-only writes the .deb alone, with no Windows builds and nothing installed for them.
# Run as root on Debian, from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=1
for arg in "$@"; do
  case "$arg" in
    --deb-only) windows=0 ;;
    -h | --help) windows=help ;;
    *)
      echo "usage: tools/package.sh [--deb-only]" >&2
      exit 2
      ;;
  esac
done

# What it installs is said before anything is installed: the Windows toolchain is large, and the
# i386 architecture it adds stays.
note="tools/package.sh installs, where missing, the Debian packages the build and tests need
(tools/install-deps.sh), and dpkg-dev, file and lintian for the .deb."
windows_note="For the Windows archives it also installs zip, unzip, mingw-w64 (g++-mingw-w64-i686,
g++-mingw-w64-x86-64) and Wine (wine, wine64, wine32:i386): on a fresh Debian about 490 MB to
download and 2.7 GB installed. It adds the i386 architecture to dpkg for good (Wine's 32-bit half
is an i386 package). tools/package.sh --deb-only builds the .deb alone and installs none of these."
if [ "$windows" = help ]; then
  printf 'usage: tools/package.sh [--deb-only]\n%s\n%s\n' "$note" "$windows_note"
  exit 0
fi
echo "$note"
if [ "$windows" = 1 ]; then echo "$windows_note"; fi

# dpkg-shlibdeps computes the package's dependencies; file tells CPack which files are binaries.
tools/install-deps.sh dpkg-dev file lintian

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
if [ "$windows" = 0 ]; then
  ls -l "$out"
  exit 0
fi

tools/install-deps.sh zip unzip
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
  # The example host built in the unpacked archive alone with the command its README.txt gives
  # (gcc being the cross compiler here), then run under Wine beside the DLL.
  case "$target" in win32) cc=i686-w64-mingw32-gcc-win32 ;; win64) cc=x86_64-w64-mingw32-gcc-win32 ;; esac
  unpacked=$stage/unpacked-$target/$name
  unzip -q "$out/$name.zip" -d "$stage/unpacked-$target"
  build_host=$(sed -n 's/^  gcc //p' "$unpacked/README.txt")
  if [ -z "$build_host" ] || [ "$(wc -l <<<"$build_host")" -ne 1 ]; then
    echo "$name/README.txt does not give one gcc command"
    exit 1
  fi
  # shellcheck disable=SC2086 # the command's words, its Windows separators made Unix ones
  (cd "$unpacked" && "$cc" ${build_host//\\//})
  (cd "$unpacked" && wine bin/host.exe "$(winepath -w "$stage/$target.gif")")
done
cmp "$stage/win32.gif" "$stage/win64.gif"
ls -l "$out"
