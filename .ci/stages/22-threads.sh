#!/usr/bin/env bash
# The shipped library under ThreadSanitizer, called from many threads at once by the concurrency
# test and by the thread-churn test, and the host tool's batches on several threads (the tool
# built with it); any race report fails the stage.
set -euo pipefail
cmake -S . -B build-tsan -G Ninja -DGIFFILTER_TSAN=ON -DGIFFILTER_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan --target giffilter concurrency_test host_test giffilter_tool tool_test
TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -R '^(Concurrency|NestedCalls|ToolBatch|ToolBatchCancel)\.'
