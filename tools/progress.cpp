// The progress function the module calls once per row, the tool's own reports, the bar's line, and
// the signal handlers behind Ctrl-C and a resized terminal.
#include "tools/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Set by the signal handler on whichever thread takes the signal, read by every thread; lock-free,
// so the handler may store it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler stores the flag");
// The signal that set it: the exit status tells SIGINT from SIGTERM.
std::atomic<int> interruptSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores the signal");
// Set by SIGWINCH and at start; the next TerminalColumns asks the terminal again.
std::atomic<bool> resized{true};
std::atomic<int> columns{80};

constexpr int DEFAULT_COLUMNS = 80;
constexpr int SHORTEST_BAR = 10;
constexpr int LONGEST_BAR = 50;

// Set by ConfigureProgress and BeginProgress; read by the progress function while one file's work
// runs. The module calls back on the calling thread only, synchronously; a batch's threads never
// touch this record (cancelAt aside, which is set before they start).
struct ProgressDisplay {
    bool quiet = false;
    bool bar = false;
    int cancelAt = -1;
    int lastPercent = -1;
    int lastColumns = 0;
    std::string verb;
    std::string subject;
};
ProgressDisplay display;

// The thread's file: the span the next reports fill, and the most it has shown, below which no
// report takes it back. Set by SetProgressSpan and StartFileProgress, read by the progress
// functions on the same thread.
struct ProgressSpan {
    int from = 0;
    int to = 99;
    int shown = 0;
};
thread_local ProgressSpan span;

// Set by ConfigureBatchProgress before a batch's threads start; each thread writes its own slot.
std::atomic<int32_t> *batchPercents = nullptr;

void OnInterrupt(int signal) {
    int none = 0;
    interruptSignal.compare_exchange_strong(none, signal);
    interrupted.store(true);
}
void OnResize(int) { resized.store(true); }

// write(2) rather than stdio: nothing is buffered behind a bar that must show now.
void WriteError(const std::string &text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// \r back to the line's start, and the rest of the line erased after the new text.
void DrawBar(int percent, int width) {
    char tail[8];
    std::snprintf(tail, sizeof tail, " %3d%%", percent);
    WriteError("\r" + BarLine(display.verb, display.subject, percent / 100.0, tail, width) + "\033[K");
}

// The file's percent, from a report of its current stage: a stage that starts over, or a report
// below an earlier one, leaves the bar where it was.
int32_t InSpan(int32_t percent) {
    const int32_t clamped = std::max(0, std::min(100, percent));
    span.shown = std::max(span.shown, span.from + clamped * (span.to - span.from) / 100);
    return span.shown;
}

bool Stop(int32_t percent) { return interrupted.load() || (display.cancelAt >= 0 && percent >= display.cancelAt); }

int32_t GIFFILTER_CALL ReportFileProgress(int32_t, int32_t percent) {
    const int32_t shown = InSpan(percent);
    if (Stop(shown)) return -128;
    if (!display.bar) return 0;
    const int width = TerminalColumns();
    if (shown != display.lastPercent || width != display.lastColumns) DrawBar(shown, width);
    display.lastPercent = shown;
    display.lastColumns = width;
    return 0;
}

int32_t GIFFILTER_CALL ReportBatchProgress(int32_t slot, int32_t percent) {
    const int32_t shown = InSpan(percent);
    if (Stop(shown)) return -128;
    batchPercents[slot].store(shown, std::memory_order_relaxed);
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
    action.sa_handler = OnResize;
    sigaction(SIGWINCH, &action, nullptr);
}

bool Interrupted() { return interrupted.load(); }

int InterruptSignal() { return interruptSignal.load(); }

void ConfigureProgress(bool quiet, int cancelAt) {
    display.quiet = quiet;
    display.cancelAt = cancelAt;
}

int TerminalColumns() {
    if (resized.exchange(false)) {
        winsize size{};
        const bool told = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
        columns.store(told ? size.ws_col : DEFAULT_COLUMNS);
    }
    return columns.load();
}

std::string BarLine(const std::string &verb, const std::string &subject, double part, const std::string &tail,
                    int width) {
    const int room = std::max(width - 1, 0);
    const int tailLength = static_cast<int>(tail.size());
    int barLength = std::max(SHORTEST_BAR, std::min(LONGEST_BAR, room / 3));
    // What the label may take: the line less "[bar]", the tail and the space before "[".
    const int labelRoom = room - barLength - 3 - tailLength;
    std::string label = verb;
    if (!subject.empty()) {
        const int subjectRoom = labelRoom - static_cast<int>(verb.size()) - 1;
        if (subjectRoom >= static_cast<int>(subject.size())) {
            label += " " + subject;
        } else if (subjectRoom >= 8) {
            label += " ..." + subject.substr(subject.size() - static_cast<size_t>(subjectRoom - 3));
        }
    }
    if (static_cast<int>(label.size()) > labelRoom) label.clear();
    if (label.empty()) barLength = std::min(barLength, room - 2 - tailLength);
    if (barLength < 3) return tail.substr(0, static_cast<size_t>(room));
    const double clamped = std::max(0.0, std::min(1.0, part));
    const int filled = static_cast<int>(clamped * barLength);
    std::string line = label.empty() ? "[" : label + " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(barLength - filled), '.');
    return line + "]" + tail;
}

ProgressHook BeginProgress(const std::string &verb, const std::string &subject) {
    display.bar = !display.quiet && ::isatty(STDERR_FILENO) == 1;
    display.lastPercent = -1;
    display.verb = verb;
    display.subject = subject;
    span = ProgressSpan{};
    if (display.bar) {
        display.lastColumns = TerminalColumns();
        DrawBar(0, display.lastColumns);
        display.lastPercent = 0;
    }
    ProgressHook hook;
    hook.function = ReportFileProgress;
    hook.userValue = 0;
    return hook;
}

void EndProgress(bool completed) {
    if (!display.bar) return;
    if (completed) DrawBar(100, TerminalColumns());
    WriteError("\n");
    display.bar = false;
}

void SetProgressSpan(int from, int to) {
    span.from = from;
    span.to = to;
}

void StartFileProgress() { span = ProgressSpan{}; }

bool ReportProgress(const ProgressHook &hook, int percent) { return hook.function(hook.userValue, percent) != -128; }

void ConfigureBatchProgress(std::atomic<int32_t> *percents) { batchPercents = percents; }

ProgressHook BatchProgressHook(int32_t slot) {
    ProgressHook hook;
    hook.function = ReportBatchProgress;
    hook.userValue = slot;
    return hook;
}
