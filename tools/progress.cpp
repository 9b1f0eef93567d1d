// The progress function the module calls once per row, and the signal handlers behind Ctrl-C.
#include "tools/progress.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Set by the signal handler on whichever thread takes the signal, read by every thread; lock-free,
// so the handler may store it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler stores the flag");

// Set by ConfigureProgress and BeginProgress; read by the progress function while one module
// call of a single file runs. The module calls back on the calling thread only, synchronously;
// a batch's threads never touch this record (cancelAt aside, which is set before they start).
struct ProgressDisplay {
    bool quiet;
    bool bar;
    int cancelAt;
    int lastPercent;
    char label[64];
};
ProgressDisplay display = {false, false, -1, -1, {}};

constexpr int BAR_WIDTH = 30;

// Set by ConfigureBatchProgress before a batch's threads start; each thread writes its own slot.
std::atomic<int32_t> *batchPercents = nullptr;

void OnInterrupt(int) { interrupted.store(true); }

void DrawBar(int percent) {
    char line[160];
    char bar[BAR_WIDTH + 1];
    const int filled = percent * BAR_WIDTH / 100;
    for (int i = 0; i < BAR_WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
    bar[BAR_WIDTH] = '\0';
    const int n = std::snprintf(line, sizeof line, "\r%s [%s] %3d%%", display.label, bar, percent);
    if (n > 0) {
        // write(2) rather than stdio: nothing is buffered behind a bar that must show now.
        const ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<size_t>(n));
        (void)ignored;
    }
}

int32_t GIFFILTER_CALL ReportProgress(int32_t, int32_t percent) {
    if (interrupted.load()) return -128;
    if (display.cancelAt >= 0 && percent >= display.cancelAt) return -128;
    if (display.bar && percent != display.lastPercent && percent >= 0 && percent <= 100) DrawBar(percent);
    display.lastPercent = percent;
    return 0;
}

int32_t GIFFILTER_CALL ReportBatchProgress(int32_t slot, int32_t percent) {
    if (interrupted.load()) return -128;
    if (display.cancelAt >= 0 && percent >= display.cancelAt) return -128;
    if (percent >= 0 && percent <= 100) batchPercents[slot].store(percent, std::memory_order_relaxed);
    return 0;
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a file read in progress finishes, and the flag is looked at afterwards.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return interrupted.load(); }

void ConfigureProgress(bool quiet, int cancelAt) {
    display.quiet = quiet;
    display.cancelAt = cancelAt;
}

ProgressHook BeginProgress(const char *label) {
    display.bar = !display.quiet && ::isatty(STDERR_FILENO) == 1;
    display.lastPercent = -1;
    // A long path keeps its end, so that the bar fits on one line and \r redraws it in place.
    const size_t length = std::strlen(label);
    constexpr size_t MOST = 40;
    if (length > MOST) {
        std::snprintf(display.label, sizeof display.label, "...%s", label + length - (MOST - 3));
    } else {
        std::snprintf(display.label, sizeof display.label, "%s", label);
    }
    if (display.bar) DrawBar(0);
    ProgressHook hook;
    hook.function = ReportProgress;
    hook.userValue = 0;
    return hook;
}

void EndProgress(bool completed) {
    if (!display.bar) return;
    if (completed) DrawBar(100);
    const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    display.bar = false;
}

void ConfigureBatchProgress(std::atomic<int32_t> *percents) { batchPercents = percents; }

ProgressHook BatchProgressHook(int32_t slot) {
    ProgressHook hook;
    hook.function = ReportBatchProgress;
    hook.userValue = slot;
    return hook;
}
