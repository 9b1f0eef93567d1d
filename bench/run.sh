#!/usr/bin/env bash
# Builds the module and the benchmark optimised (RelWithDebInfo, so profiles mean something) and
# runs it; arguments go to the benchmark (--runs N, --only NAME, --dir DIR). Needs strace for the
# system call counts.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh strace
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build-bench --target giffilter_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-bench/bench/giffilter_bench --dir "$work" "$@"
