#!/usr/bin/env bash
# Builds the module and the benchmarks optimised (RelWithDebInfo, so profiles mean something) and
# runs them, the timed tables on one core: about three minutes in all, --long about eleven.
#   1. giffilter_bench: generated images (photos, flat, an icon, and diagrams and sketches stored
#      with minimum code sizes 2 to 4) decoded and encoded against giflib, wuffs and cgif; then
#      WRITEBITMAP over an existing file against the floor of the same bytes written, flushed and
#      renamed over it; then the throughput run on every core.
#   2. giffilter_real_bench: the real GIFs bench/fetch-real-gifs.sh gathers from Debian packages
#      (into build-bench/real-gifs) and the shared GIF test suite, with the system calls of every
#      decode and in full those of a small read and a small write.
# Flags:
#   --long              more runs of every measurement
#   --generated-only    only 1;  --real-only  only 2
#   --core N            the core to pin to (default: the last this shell may use); --no-pin
#   anything else goes to giffilter_bench: --runs N, --only NAME, --max-threads N, --no-replace,
#   --throughput-only or --no-throughput
# Needs strace for the system call counts and cgif for the encode peer, installed here; wuffs, the
# decode peer, is compiled from the shared material beside the checkout or from the file WUFFS_SRC
# names.
set -euo pipefail
cd "$(dirname "$0")/.."
long=0 generated=1 real=1 pin=auto
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long) long=1 ;;
    --generated-only) real=0 ;;
    --real-only) generated=0 ;;
    --core) pin=$2; shift ;;
    --no-pin) pin=none ;;
    *) args+=("$1") ;;
  esac
  shift
done
if [ "$pin" = auto ]; then
  # The last core of this process's allowed list ("0-14" or "0,2,4-7").
  pin=$(grep Cpus_allowed_list /proc/self/status | sed 's/.*[,-]//; s/.*[[:space:]]//')
fi
pinArgs=()
[ "$pin" != none ] && pinArgs=(--pin "$pin")

tools/install-deps.sh strace libcgif-dev
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build-bench --target giffilter_bench giffilter_real_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
if [ "$generated" = 1 ]; then
  runs=()
  [ "$long" = 1 ] && runs=(--runs 31)
  build-bench/bench/giffilter_bench --dir "$work" "${pinArgs[@]}" "${runs[@]}" ${args[@]+"${args[@]}"} || status=1
  echo
fi
if [ "$real" = 1 ]; then
  files=$(bench/fetch-real-gifs.sh)
  suite=../shared/corpus/gif-test-suite
  folders=("$files")
  [ -d "$suite" ] && folders+=("$suite")
  timing=()
  [ "$long" = 1 ] && timing=(--runs 11 --sample-ms 5)
  build-bench/bench/giffilter_real_bench --dir "$work" "${pinArgs[@]}" "${timing[@]}" "${folders[@]}" || status=1
fi
exit $status
