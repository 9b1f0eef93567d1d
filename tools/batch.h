// Many files on several threads: each file's module calls made by one thread from first to last,
// each file's lines printed whole, one bar for the whole batch, and Ctrl-C stopping every thread.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "giffilter/exports.h"
#include "tools/report.h"

struct BatchPlan {
    size_t files = 0;
    // Indices of the files, in runs that one thread works through in order. A file named twice
    // goes into one run, so that the outputs made from it are made one after the other.
    std::vector<std::vector<size_t>> runs;
    size_t threads = 1;
    bool inOrder = false;            // each file's lines in input order, else as each file ends
    const char *barLabel = nullptr;  // the word before the bar; nullptr for no bar
};

// One file's work on a batch thread: its lines go to report, its module calls take hook.
// Returns the file's exit status.
using BatchWork = std::function<int(size_t file, Report &report, const ProgressHook &hook)>;

constexpr int NOT_STARTED = -1;  // a file an interrupt kept from starting

struct BatchOutcome {
    std::vector<int> statuses;  // each file's exit status, or NOT_STARTED
    size_t printed = 0;         // in input order: how many files' lines were printed
    double seconds = 0;
};

// Runs the plan and waits for it. An interrupt lets running files end as the module's progress
// answer stops them, and starts no more. In input order, printing stops at the first file that
// was not started.
BatchOutcome RunBatch(const BatchPlan &plan, bool quiet, const BatchWork &work);

// The processors this process may run on, at least 1.
size_t ProcessorCount();
