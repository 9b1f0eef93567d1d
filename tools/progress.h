// Progress reports from the module and from the tool's own work: a bar on a terminal that fits its
// width, and the stop that Ctrl-C asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "giffilter/exports.h"

// SIGINT and SIGTERM only set a flag; the next progress report answers -128 so that the module
// stops at a point of its own choosing and cleans up (a cancelled write removes its file).
// SIGWINCH marks the terminal's width for the next redraw.
void InstallInterruptHandlers();
bool Interrupted();
// The first of SIGINT and SIGTERM that came, or 0.
int InterruptSignal();

// quiet: no bar even on a terminal. cancelAt: a test hook, answer -128 at the first report of at
// least that percent of the file's work (negative: never).
void ConfigureProgress(bool quiet, int cancelAt);

// The columns of the terminal on standard error, as it is now; 80 when it tells none.
int TerminalColumns();
// One line of a bar that takes at most columns - 1 characters, so that it never wraps: "verb
// subject [#####.....]tail". The subject is shortened from its start, then left out, and then
// the verb, to make room; the bar takes a third of the line, 10 to 50 characters where it can.
std::string BarLine(const std::string &verb, const std::string &subject, double part, const std::string &tail,
                    int columns);

// One file's work is one bar from 0 to 100%: the module's call and the tool's own stages (the PNG
// or BMP encoding, the quantising) each take a span of it, so the bar shows 100% only when
// EndProgress(true) says the output is complete.
// The hook to pass to READBITMAP and WRITEBITMAP, and to report the tool's own stages through;
// the bar reads "verb subject".
ProgressHook BeginProgress(const std::string &verb, const std::string &subject);
// Completes or clears the bar.
void EndProgress(bool completed);

// The span of the calling thread's file that the next reports fill: a report of p percent shows
// as from + p * (to - from) / 100, or as the most the file has shown when that is more. Spans end
// below 100.
void SetProgressSpan(int from, int to);
// A new file on the calling thread: its bar starts at 0.
void StartFileProgress();
// A report of the tool's own work through hook: false when the work must stop.
bool ReportProgress(const ProgressHook &hook, int percent);

// A batch's threads report into percents[slot], one slot a thread, which the batch's own bar
// reads; the interrupt and the cancelAt hook answer as for a single file. percents must outlive
// every call made with a batch hook.
void ConfigureBatchProgress(std::atomic<int32_t> *percents);
ProgressHook BatchProgressHook(int32_t slot);
