#!/usr/bin/env bash
# Installs what giffilter needs, builds the module and the giffilter tool in build/ (configured as
# tools/test.sh configures it) and runs the tool's built-in demo: a test picture written through
# the module to build/demo/demo.gif, read back, compared, and saved as build/demo/demo.png.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja -DGIFFILTER_WERROR=ON
cmake --build build --target giffilter_tool
mkdir -p build/demo
build/tools/giffilter demo build/demo
