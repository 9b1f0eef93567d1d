#!/usr/bin/env bash
# A power cut after a file's replacement leaves the old file or the new one whole: ext4 and XFS
# images on loop devices, cut without flushing their logs (tests/durability_test.sh). Needs root
# and loop devices; says SKIPPED and passes where there are none.
set -euo pipefail
tools/install-deps.sh xfsprogs
cmake -S . -B build -G Ninja -DGIFFILTER_WERROR=ON
cmake --build build --target durability_test
tests/durability_test.sh build/tests/durability_test
