// The progress function the module calls once per row, and the signal handlers behind Ctrl-C.
#include "tools/progress.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t interrupted = 0;

// Set by ConfigureProgress and BeginProgress; read by the progress function while one module
// call runs. The module calls back on this thread only, synchronously.
struct ProgressDisplay {
    bool quiet;
    bool bar;
    int cancelAt;
    int lastPercent;
    char label[64];
};
ProgressDisplay display = {false, false, -1, -1, {}};

constexpr int BAR_WIDTH = 30;

void OnInterrupt(int) { interrupted = 1; }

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
    if (interrupted) return -128;
    if (display.cancelAt >= 0 && percent >= display.cancelAt) return -128;
    if (display.bar && percent != display.lastPercent && percent >= 0 && percent <= 100) DrawBar(percent);
    display.lastPercent = percent;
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

bool Interrupted() { return interrupted != 0; }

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
