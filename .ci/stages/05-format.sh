#!/usr/bin/env bash
# Every C and C++ source as .clang-format lays it out.
set -euo pipefail
tools/install-deps.sh clang-format
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "$(git ls-files '*.c' '*.cpp' '*.h' | wc -l) files formatted as .clang-format says"
