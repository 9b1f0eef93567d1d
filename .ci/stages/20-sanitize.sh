#!/usr/bin/env bash
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cmake -S . -B build-sanitize -G Ninja -DGIFFILTER_SANITIZE=ON -DGIFFILTER_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize
# tests/lsan.supp names the one library whose own leak the tool's tests meet (the path is whole, as
# the tool runs in the tests' folders).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=${PWD}/tests/lsan.supp:print_suppressions=0" ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)"
