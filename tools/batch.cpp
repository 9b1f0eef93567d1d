// The batch runner: a pool of threads over a list of files, the batch's bar and its lines.
#include "tools/batch.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "tools/progress.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double RATE_WINDOW_SECONDS = 5;  // the rate shown counts the files of the last seconds
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr int32_t IDLE = -1;  // a thread's percent slot between files

// What the threads and the waiting main thread share; everything but the atomics under lock.
struct BatchState {
    BatchState(const BatchPlan &givenPlan, bool quiet, const BatchWork &givenWork)
        : plan(givenPlan),
          work(givenWork),
          percents(new std::atomic<int32_t>[plan.threads]),
          held(plan.files),
          statuses(plan.files, NOT_STARTED),
          finished(plan.files, false),
          bar(plan.barLabel != nullptr && !quiet && ::isatty(STDERR_FILENO) == 1) {
        for (size_t i = 0; i < plan.threads; ++i) percents[i].store(IDLE);
    }

    const BatchPlan &plan;
    const BatchWork &work;
    std::atomic<size_t> nextRun{0};
    std::unique_ptr<std::atomic<int32_t>[]> percents;  // each thread's file, as its module reports

    std::mutex lock;
    std::condition_variable threadEnded;
    size_t threadsRunning = 0;
    std::vector<Report> held;  // in input order: a file's lines until those before it are printed
    std::vector<int> statuses;
    std::vector<bool> finished;
    size_t printed = 0;
    size_t done = 0;                     // files that ran to their end, whatever their status
    std::deque<Clock::time_point> ends;  // when files ended, over the rate's window
    Clock::time_point start = Clock::now();
    bool bar;
    bool barShown = false;  // the bar's line is on the terminal
};

// write(2) rather than stdio: nothing is buffered behind a bar that must show now.
void WriteError(const char *text, size_t length) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, length);
    (void)ignored;
}

// Under the lock. Files done of all, the running files' part done filling the bar, in a line that
// fits the terminal as it is now.
void DrawBar(BatchState &state) {
    if (!state.bar) return;
    double running = 0;
    for (size_t i = 0; i < state.plan.threads; ++i) {
        const int32_t percent = state.percents[i].load(std::memory_order_relaxed);
        if (percent != IDLE) running += percent / 100.0;
    }
    const size_t total = state.plan.files;
    const double part =
        state.done == total ? 1.0 : (static_cast<double>(state.done) + running) / static_cast<double>(total);

    const Clock::time_point now = Clock::now();
    while (!state.ends.empty() && now - state.ends.front() > std::chrono::duration<double>(RATE_WINDOW_SECONDS)) {
        state.ends.pop_front();
    }
    const double elapsed = std::chrono::duration<double>(now - state.start).count();
    const double window = elapsed < RATE_WINDOW_SECONDS ? elapsed : RATE_WINDOW_SECONDS;
    std::string rate;
    if (state.done > 0 && window > 0) rate = Format(", %.1f files/s", static_cast<double>(state.ends.size()) / window);
    const std::string tail = Format(" %zu/%zu files%s", state.done, total, rate.c_str());
    // \r back to the line's start, and the rest of the line erased after the new text.
    const std::string line = "\r" + BarLine(state.plan.barLabel, "", part, tail, TerminalColumns()) + "\033[K";
    state.barShown = true;
    WriteError(line.data(), line.size());
}

// Under the lock: the bar's line blanked, so that a file's lines start at the left margin.
void ClearBar(BatchState &state) {
    if (!state.bar || !state.barShown) return;
    WriteError("\r\033[K", 4);
    state.barShown = false;
}

// Under the lock. With a bar, standard output is flushed before the bar is drawn again on the
// terminal they may share.
void PrintReport(BatchState &state, Report &report) {
    if (report.Empty()) return;
    ClearBar(state);
    report.Print();
    if (state.bar) std::fflush(stdout);
}

void EndFile(BatchState &state, size_t file, int status, Report &report) {
    std::lock_guard<std::mutex> guard(state.lock);
    state.statuses[file] = status;
    state.finished[file] = true;
    if (status != NOT_STARTED) {
        ++state.done;
        state.ends.push_back(Clock::now());
    }
    if (!state.plan.inOrder) {
        PrintReport(state, report);
    } else {
        state.held[file] = std::move(report);
        while (state.printed < state.plan.files && state.finished[state.printed] &&
               state.statuses[state.printed] != NOT_STARTED) {
            PrintReport(state, state.held[state.printed]);
            ++state.printed;
        }
    }
    DrawBar(state);
}

void Work(BatchState &state, size_t slot) {
    const ProgressHook hook = BatchProgressHook(static_cast<int32_t>(slot));
    while (true) {
        const size_t run = state.nextRun.fetch_add(1);
        if (run >= state.plan.runs.size()) break;
        for (const size_t file : state.plan.runs[run]) {
            Report report(true);
            if (Interrupted()) {
                EndFile(state, file, NOT_STARTED, report);
                continue;
            }
            state.percents[slot].store(0, std::memory_order_relaxed);
            const int status = state.work(file, report, hook);
            state.percents[slot].store(IDLE, std::memory_order_relaxed);
            EndFile(state, file, status, report);
        }
    }
}

}  // namespace

BatchOutcome RunBatch(const BatchPlan &given, bool quiet, const BatchWork &work) {
    BatchPlan plan = given;
    if (plan.threads > plan.runs.size()) plan.threads = plan.runs.size();
    if (plan.threads == 0) plan.threads = 1;
    BatchState state(plan, quiet, work);
    ConfigureBatchProgress(state.percents.get());

    // The threads start with SIGINT and SIGTERM blocked, so that the main thread takes them and
    // no file call of a worker is interrupted.
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        DrawBar(state);
    }
    for (size_t slot = 0; slot < plan.threads; ++slot) {
        {
            std::lock_guard<std::mutex> guard(state.lock);
            ++state.threadsRunning;
        }
        try {
            threads.emplace_back([&state, slot] {
                Work(state, slot);
                std::lock_guard<std::mutex> guard(state.lock);
                --state.threadsRunning;
                state.threadEnded.notify_all();
            });
        } catch (const std::system_error &) {
            std::lock_guard<std::mutex> guard(state.lock);
            --state.threadsRunning;
            break;  // as many threads as the system gives
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (threads.empty()) Work(state, 0);

    {
        std::unique_lock<std::mutex> guard(state.lock);
        while (state.threadsRunning > 0) {
            state.threadEnded.wait_for(guard, REDRAW_INTERVAL);
            DrawBar(state);
        }
    }
    for (std::thread &thread : threads) thread.join();
    if (state.bar) WriteError("\n", 1);
    ConfigureBatchProgress(nullptr);

    BatchOutcome outcome;
    outcome.statuses = state.statuses;
    outcome.printed = plan.inOrder ? state.printed : plan.files;
    outcome.seconds = std::chrono::duration<double>(Clock::now() - state.start).count();
    return outcome;
}

size_t ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<size_t>(CPU_COUNT(&set));
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : 1;
}
