// What the commands share: their inputs, the progress of one file's work, the module's first
// answers about a file, the tool's own output files; and the commands themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "tools/image_files.h"
#include "tools/module.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "tools/report.h"

// Commands on several files go through all of them and exit with the worst status.
inline int Worse(int a, int b) { return a > b ? a : b; }

// The files a batch works on at once: -j, or one a processor.
size_t Jobs(const Options &options);

uint64_t FileBytes(const std::string &path);

// An input as the commands work on it: the file to read, and the name its messages give.
struct Source {
    std::string path;
    std::string name;
};

// Standard input copied into a file once, for the one input that names it.
extern InputFile standardInput;

Source SourceOf(const std::string &given);

// A run for each file, but a file named more than once, by any path, gets one run for all its
// names, so that no two threads make its outputs at once.
std::vector<std::vector<size_t>> RunsByFile(const std::vector<Source> &files);

// How a file's work reports progress: a single file draws its own bar, a file of a batch feeds
// the batch's bar through its thread's hook. The file's stages (decoding, resizing, quantising,
// encoding) each take a span of its 0 to 99 percent, by their weights, and the bar never goes back.
class FileProgress {
public:
    explicit FileProgress(const ProgressHook *batchHook = nullptr) : batchHook_(batchHook) {}

    void Begin(const std::string &verb, const std::string &subject);
    // The stages still to come, by weight (0 for one that does not happen), laid over what is left
    // of the bar after the last stage entered. A later Plan replaces the stages not yet entered.
    void Plan(std::vector<int> weights);
    // The next reports fill the span of stage i of the last Plan.
    void Enter(size_t stage);
    // For the module's calls.
    ProgressHook *Hook() { return &hook_; }
    // For the tool's own stages; without a bar they still stop at Ctrl-C.
    StageProgress Tool() { return StageProgress{ReportThrough, this}; }
    // A stage of the tool's own was told to stop.
    bool Stopped() const { return stopped_; }
    void End(bool completed) const {
        if (batchHook_ == nullptr) EndProgress(completed);
    }

private:
    static bool ReportThrough(void *context, int percent);

    const ProgressHook *batchHook_;
    ProgressHook hook_{};
    bool stopped_ = false;
    int base_ = 0;           // where the stages of the last Plan begin
    int entered_ = 0;        // where the last stage entered ends
    std::vector<int> ends_;  // where each stage of the last Plan ends
};

// The module's answer about a file it refused to read, in words: its own reason, or the tool's
// findings for a damaged GIF file; a file it cannot open is looked at again for the system's.
int ReadRefused(Report &report, const Source &in, int16_t status, bool forRead);

// The module's answer to GETBITMAPVALID and GETBITMAPINFO, as probe, info and read all ask it.
// Returns -1 with the size when the module takes the file, else the exit status, reported.
int AskModule(const Module &module, const Source &in, BitmapSize *size, Report &report);

// The tool's own file (PNG or BMP) at out, made whole before it takes the name. Returns -1 when
// it is committed, or the exit status, reported.
int WriteOwnFile(const Bitmap &bitmap, bool png, const std::string &out, const Source &in, FileProgress &progress,
                 Report &report, uint64_t *bytes);

// The checks of a one-file command's output before anything is written: not the input itself,
// and a place where the file can be made. Returns -1 when it may go on, or an exit status.
int CheckOneOutput(const std::string &in, const std::string &out);

// probe and info: one file's line.
int ProbeFile(const Module &module, const Source &in, Report &report);
int InfoFile(const Module &module, const Source &in, Report &report);
// probe and info over their files, -j at once, the lines in the files' order.
int Inspect(const Module &module, const Options &options, const std::vector<Source> &files,
            int (*fileWork)(const Module &, const Source &, Report &));

// One GIF file's first image, or the rectangle of it, into a PNG or a BMP file.
int ReadFile(const Module &module, const Source &in, const std::string &out, bool png, const Options &options,
             FileProgress &progress, Report &report);
// One PNG, BMP or JPEG file, or the rectangle of it, into a GIF file.
int WriteFile(const Module &module, const Source &in, const std::string &out, const Options &options,
              FileProgress &progress, Report &report);

// What read or write converts: one file to the name given, or a batch of files into a directory.
struct Conversion {
    bool write = false;
    bool batch = false;
    bool png = true;  // read writes PNG files, else BMP
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string directory;
};

// read IN OUT and write IN OUT, or the batch. Returns -1 when the conversion is ready, or an exit
// status.
int PlanConversion(const std::string &command, const Options &options, Conversion *conversion);
// One file, or the batch.
int Convert(const Module &module, const Options &options, const Conversion &conversion);

// fill IN OUT VALUE: the checks before the module loads (-1 to go on, or an exit status), then
// the fill.
int PlanFill(const Options &options);
int Fill(const Module &module, const Options &options);
