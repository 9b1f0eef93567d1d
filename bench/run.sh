#!/usr/bin/env bash
# Builds the module and the benchmark optimised (RelWithDebInfo, so profiles mean something) and
# runs it; arguments go to the benchmark (--runs N, --only NAME, --dir DIR, --max-threads N, and
# --throughput-only or --no-throughput). Needs strace for the system call counts and cgif for the
# encode peer; wuffs, the decode peer, is compiled from the shared material beside the checkout or
# from the file WUFFS_SRC names.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh strace libcgif-dev
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build-bench --target giffilter_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-bench/bench/giffilter_bench --dir "$work" "$@"
