#!/usr/bin/env bash
# The whole suite again on the unbuffered platform layer: every channel call one system call.
set -euo pipefail
cmake -S . -B build-unbuffered -G Ninja -DGIFFILTER_UNBUFFERED=ON -DGIFFILTER_WERROR=ON
cmake --build build-unbuffered
ctest --test-dir build-unbuffered --output-on-failure -j"$(nproc)"
