// Progress reports from the module: a bar on a terminal, and the stop that Ctrl-C asks for.
#pragma once

#include <atomic>
#include <cstdint>

#include "giffilter/exports.h"

// SIGINT and SIGTERM only set a flag; the next progress report answers -128 so that the module
// stops at a point of its own choosing and cleans up (a cancelled write removes its file).
void InstallInterruptHandlers();
bool Interrupted();

// quiet: no bar even on a terminal. cancelAt: a test hook, answer -128 at the first report of at
// least that percent (negative: never).
void ConfigureProgress(bool quiet, int cancelAt);

// The hook to pass to READBITMAP and WRITEBITMAP; label names the work on the bar.
ProgressHook BeginProgress(const char *label);
// Completes or clears the bar.
void EndProgress(bool completed);

// A batch's threads report into percents[slot], one slot a thread, which the batch's own bar
// reads; the interrupt and the cancelAt hook answer as for a single file. percents must outlive
// every call made with a batch hook.
void ConfigureBatchProgress(std::atomic<int32_t> *percents);
ProgressHook BatchProgressHook(int32_t slot);
