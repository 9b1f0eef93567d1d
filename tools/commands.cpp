// What the commands share.
#include "tools/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "tools/batch.h"
#include "tools/gif_facts.h"

// Helpers around the work on one file: naming the input, dividing its progress among stages,
// asking the module about it, and writing the tool's own output. AskModule, WriteOwnFile and
// CheckOneOutput return -1 to go on, or an exit status once the failure is reported. A
// FileProgress needs Begin, then Plan, then Enter, because Enter reads the ends that Plan lays
// out.
size_t Jobs(const Options &options) { return options.jobs != 0 ? options.jobs : ProcessorCount(); }

uint64_t FileBytes(const std::string &path) {
    struct stat info;
    // A failed stat gives 0, so the caller cannot tell it from an empty file.
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

InputFile standardInput;

void FileProgress::Begin(const std::string &verb, const std::string &subject) {
    if (batchHook_ != nullptr) {
        hook_ = *batchHook_;
        StartFileProgress();
    } else {
        hook_ = BeginProgress(verb, subject);
    }
    base_ = entered_ = 0;
    ends_.clear();
}

// Each end comes from the running sum of the weights, so rounding does not pile up and the last
// end is exactly 99. From 0, weights 1 and 1 end at 49 and 99; once the first is entered, a new
// Plan of 1 and 4 starts at 49 and ends at 59 and 99. Weights that sum to 0 leave each end at the
// base.
void FileProgress::Plan(std::vector<int> weights) {
    base_ = entered_;
    int total = 0;
    for (const int weight : weights) total += weight;
    ends_.clear();
    int sum = 0;
    for (const int weight : weights) {
        sum += weight;
        ends_.push_back(total > 0 ? base_ + (99 - base_) * sum / total : base_);
    }
}

void FileProgress::Enter(size_t stage) {
    // The stage must be below the number of weights planned. One of weight 0 gets an empty span.
    const int from = stage == 0 ? base_ : ends_[stage - 1];
    SetProgressSpan(from, ends_[stage]);
    // A later Plan lays its stages from the end of this one.
    entered_ = ends_[stage];
}

bool FileProgress::ReportThrough(void *context, int percent) {
    auto *progress = static_cast<FileProgress *>(context);
    const ProgressHook &hook = progress->hook_;
    const bool goOn = hook.function != nullptr ? ReportProgress(hook, percent) : !Interrupted();
    if (!goOn) progress->stopped_ = true;
    return goOn;
}

Source SourceOf(const std::string &given) {
    if (IsStandardStream(given)) return Source{standardInput.Path(), standardInput.Name()};
    return Source{given, given};
}

std::vector<std::vector<size_t>> RunsByFile(const std::vector<Source> &files) {
    std::map<std::pair<dev_t, ino_t>, size_t> runOf;
    std::vector<std::vector<size_t>> runs;
    for (size_t i = 0; i < files.size(); ++i) {
        struct stat info;
        if (::stat(files[i].path.c_str(), &info) == 0) {
            // The value stored is the index of the run that the push below adds for a new file.
            // Inputs a, b and a link to a give the runs {0, 2} and {1}; an input that stat cannot
            // reach gets a run of its own.
            const auto found = runOf.emplace(std::make_pair(info.st_dev, info.st_ino), runs.size());
            if (!found.second) {
                runs[found.first->second].push_back(i);
                continue;
            }
        }
        runs.push_back({i});
    }
    return runs;
}

int ReadRefused(Report &report, const Source &in, int16_t status, bool forRead) {
    std::string words;
    if (status == ERR_BAD_GIF) words = ExplainBadGif(in.path, forRead);
    if (status == ERR_OPEN_SOURCE) (void)CheckInputFile(in.path, &words);
    return ModuleRefused(report, in.name, status, words);
}

int AskModule(const Module &module, const Source &in, BitmapSize *size, Report &report) {
    ChannelBlock channel(in.path);
    if (!channel.Valid()) return ToolError(report, in.name + ": " + std::strerror(ENOMEM));
    int16_t status = module.getBitmapValid(channel.Handle());
    if (status == ERR_NONE) status = module.getBitmapInfo(channel.Handle(), size);
    return status == ERR_NONE ? -1 : ReadRefused(report, in, status, false);
}

int WriteOwnFile(const Bitmap &bitmap, bool png, const std::string &out, const Source &in, FileProgress &progress,
                 Report &report, uint64_t *bytes) {
    OutputFile output;
    std::string error;
    if (!CheckOutput(out, &error) || !output.Create(out, &error))
        return ToolError(report, OutputName(out) + ": " + error);
    const StageProgress stage = progress.Tool();
    const WriteOutcome outcome =
        png ? WritePng(output.Stream(), bitmap, stage, &error) : WriteBmp(output.Stream(), bitmap, stage, &error);
    // An interrupt that comes after the last byte is written still cancels, and returning here
    // leaves the file uncommitted.
    if (outcome == WriteOutcome::STOPPED || (outcome == WriteOutcome::WRITTEN && Interrupted())) {
        return Cancelled(report, in.name, ERR_NONE);
    }
    if (outcome == WriteOutcome::FAILED || !output.Commit(&error))
        return ToolError(report, output.Name() + ": " + error);
    *bytes = output.Bytes();
    return -1;
}

int CheckOneOutput(const std::string &in, const std::string &out) {
    if (InputIdentity(in).Same(OutputIdentity(out))) {
        return ToolError(OutputName(out) + ": the output would replace the input " + InputName(in) +
                         "; name another output file");
    }
    std::string error;
    if (!CheckOutput(out, &error)) return ToolError(OutputName(out) + ": " + error);
    return -1;
}
