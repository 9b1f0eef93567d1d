#!/usr/bin/env bash
# Each fuzz target for about a minute under AddressSanitizer and UndefinedBehaviorSanitizer,
# starting from the saved seeds; any crash, failed check, leak or timeout fails the stage.
set -euo pipefail
tools/install-deps.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DGIFFILTER_FUZZ=ON -DGIFFILTER_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz --target fuzz_read fuzz_write fuzz_fill
seconds=${GIFFILTER_FUZZ_SECONDS:-60}
mkdir -p build-fuzz/findings
for target in fuzz_read fuzz_write fuzz_fill; do
  corpus=$(mktemp -d)
  echo "--- ${target}: ${seconds} s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/fuzz/${target}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
    -dict=tests/fuzz/gif.dict -print_final_stats=1 -artifact_prefix="build-fuzz/findings/${target}-" \
    "${corpus}" "tests/fuzz/corpus/${target}"
  rm -rf "${corpus}"
done
