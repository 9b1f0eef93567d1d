#!/usr/bin/env bash
# Installs what the tests need, builds giffilter in build/ and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja -DGIFFILTER_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)"
