#!/usr/bin/env bash
# The normal build's whole test suite under Valgrind memcheck: any invalid access, use of
# uninitialised memory or leak fails the stage, also one in a child process a test forks.
set -euo pipefail
tools/install-deps.sh valgrind
cmake -S . -B build -G Ninja -DGIFFILTER_WERROR=ON -DMEMORYCHECK_COMMAND="$(command -v valgrind)" \
  -DMEMORYCHECK_COMMAND_OPTIONS="--error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --num-callers=30"
cmake --build build
log=build/memcheck.log
ctest --test-dir build -T memcheck --output-on-failure -j"$(nproc)" ${GIFFILTER_VALGRIND_EXCLUDE:+-E "${GIFFILTER_VALGRIND_EXCLUDE}"} | tee "${log}"
# A forked child's errors do not reach the test's exit status; ctest still counts them.
if grep -q "Defects:" "${log}"; then
  echo "memcheck found defects (logs in build/Testing/Temporary/MemoryChecker.*.log)"
  exit 1
fi
