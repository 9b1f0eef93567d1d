#!/usr/bin/env bash
# Each fuzz target for about a minute under AddressSanitizer and UndefinedBehaviorSanitizer,
# starting from the saved seeds: the module's entry points, then the tool's own readers (its walk
# of GIF files, its PNG, BMP and JPEG readers). Any crash, failed check, leak or timeout fails the
# stage.
set -euo pipefail
tools/install-deps.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DGIFFILTER_FUZZ=ON -DGIFFILTER_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
targets=(fuzz_read fuzz_write fuzz_fill fuzz_tool_gif fuzz_tool_png fuzz_tool_bmp fuzz_tool_jpeg)
cmake --build build-fuzz --target "${targets[@]}"
seconds=${GIFFILTER_FUZZ_SECONDS:-60}
mkdir -p build-fuzz/findings
for target in "${targets[@]}"; do
  corpus=$(mktemp -d)
  dictionary=()
  case "$target" in fuzz_read | fuzz_tool_gif) dictionary=(-dict=tests/fuzz/gif.dict) ;; esac
  echo "--- ${target}: ${seconds} s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/fuzz/${target}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
    "${dictionary[@]}" -print_final_stats=1 -artifact_prefix="build-fuzz/findings/${target}-" \
    "${corpus}" "tests/fuzz/corpus/${target}"
  rm -rf "${corpus}"
done
