#!/usr/bin/env bash
# Gathers the real-file benchmark's GIFs from Debian packages that ship many of them (documentation
# icons and figures, a decoder's test images, rendered animations): each package downloaded with
# apt-get (nothing is installed) and its GIFs alone unpacked into CACHE/files/PACKAGE. CACHE is the
# first argument, build-bench/real-gifs by default; a second run with the same package list does
# nothing. Prints the folder of the files. Nothing here is committed.
set -euo pipefail
cd "$(dirname "$0")/.."
cache=${1:-build-bench/real-gifs}
packages=(docbook-xsl docbook-xsl-doc-html openjdk-17-doc apache2-doc http-icons erlang-examples dx-doc tkgate-doc
  gdk-pixbuf-tests povray-examples jmeter-help)
files="$cache/files"
if [ -f "$files/.packages" ] && [ "$(cat "$files/.packages")" = "${packages[*]}" ]; then
  echo "$files"
  exit 0
fi
rm -rf "$files" "$cache/debs"
mkdir -p "$files" "$cache/debs"
# apt-get download drops its sandbox user for a folder that user cannot write; let it write here.
chmod 777 "$cache/debs"
(
  cd "$cache/debs"
  apt-get download "${packages[@]}" || { apt-get -o DPkg::Lock::Timeout=900 update && apt-get download "${packages[@]}"; }
) >&2
for p in "${packages[@]}"; do
  debs=("$cache/debs/${p}_"*.deb)
  mkdir "$files/$p"
  # Only the GIFs: the documentation packages unpack to hundreds of megabytes.
  dpkg-deb --fsys-tarfile "${debs[0]}" | tar -x -C "$files/$p" --wildcards --no-anchored --ignore-case '*.gif'
  echo "$p: $(find "$files/$p" -type f | wc -l) GIF files" >&2
done
rm -rf "$cache/debs"
echo "${packages[*]}" > "$files/.packages"
echo "$files"
