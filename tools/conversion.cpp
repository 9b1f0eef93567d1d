// read and write of one file or of a batch: the outputs planned before the module loads, then the
// conversion.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/help.h"
#include "tools/quantise.h"

namespace {

int WrongArguments(const std::string &command, const std::string &why) {
    std::fprintf(stderr, "giffilter: %s: wrong number of arguments%s\n%s", command.c_str(), why.c_str(),
                 FindHelp(command));
    return EXIT_TOOL;
}

// The input's name without its folders and its last extension: "a/b.c.gif" is "b.c".
std::string Stem(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The batch's outputs, one for each input in the directory. Two inputs of one name, or an output
// that is one of the inputs, refuse the batch before anything is written. Returns -1 when the
// batch is ready, or an exit status.
int PlanBatch(const Options &options, Conversion *conversion) {
    const std::string &dir = conversion->directory;
    for (const std::string &in : conversion->inputs) {
        if (IsStandardStream(in)) return UsageError("- (standard input) is not one of a batch's inputs");
    }
    // A missing folder is made, its parents too, once the batch is known to be good.
    struct stat info;
    const bool missing = ::stat(dir.c_str(), &info) != 0 && errno == ENOENT;
    if (!missing) {
        if (::stat(dir.c_str(), &info) != 0) return ToolError(dir + ": " + std::strerror(errno));
        if (!S_ISDIR(info.st_mode)) return ToolError(dir + ": " + std::strerror(ENOTDIR));
        if (::access(dir.c_str(), W_OK | X_OK) != 0) return ToolError(dir + ": " + std::strerror(errno));
    }

    std::map<std::pair<dev_t, ino_t>, size_t> inputAt;
    for (size_t i = 0; i < conversion->inputs.size(); ++i) {
        const FileIdentity input = InputIdentity(conversion->inputs[i]);
        if (input.known) inputAt.emplace(std::make_pair(input.device, input.inode), i);
    }
    conversion->png = !options.bmp;
    const char *extension = conversion->write ? ".gif" : conversion->png ? ".png" : ".bmp";
    const std::string folder = dir.back() == '/' ? dir : dir + "/";
    std::map<std::string, size_t> outputOf;
    for (size_t i = 0; i < conversion->inputs.size(); ++i) {
        const std::string &in = conversion->inputs[i];
        const std::string out = folder + Stem(in) + extension;
        const auto taken = outputOf.emplace(out, i);
        if (!taken.second) {
            return ToolError(conversion->inputs[taken.first->second] + " and " + in + " would both become " + out);
        }
        const FileIdentity output = OutputIdentity(out);
        if (output.known) {
            const auto input = inputAt.find(std::make_pair(output.device, output.inode));
            if (input != inputAt.end()) {
                return ToolError(out + ", the output for " + in + ", is the input " +
                                 conversion->inputs[input->second]);
            }
        }
        conversion->outputs.push_back(out);
    }
    std::string error;
    if (missing && !MakeFolders(dir, &error)) return ToolError(error);
    return -1;
}

}  // namespace

// read IN OUT and write IN OUT, or the batch: several inputs and a directory, or any inputs and a
// name ending in "/". One input and a directory named without the "/" stays the one-file form,
// which refuses to write over a directory. Returns -1 when the conversion is ready, or an exit
// status.
int PlanConversion(const std::string &command, const Options &options, Conversion *conversion) {
    conversion->write = command == "write";
    const std::vector<std::string> &arguments = options.arguments;
    const std::string &last = arguments.back();
    conversion->inputs.assign(arguments.begin() + 1, arguments.end() - 1);
    struct stat info;
    const bool several = conversion->inputs.size() > 1;
    const bool slash = !last.empty() && last.back() == '/';
    if (several && !slash && (::stat(last.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
        return WrongArguments(command, ": several inputs go into a directory, and " + last + " is none (" + last +
                                           "/ makes it)");
    }
    if (several || slash) {
        conversion->batch = true;
        conversion->directory = last;
        return PlanBatch(options, conversion);
    }
    const bool toStandardOutput = IsStandardStream(last);
    if ((options.given & TAKES_FORMAT) != 0 && !toStandardOutput) {
        return UsageError(
            "--format applies to read into a directory or to standard output; for a file the output's name tells");
    }
    if (conversion->write && !toStandardOutput && !HasExtension(last, ".gif")) {
        return UsageError(last + ": write makes GIF files; the output name must end in .gif");
    }
    if (!conversion->write) {
        conversion->png = toStandardOutput ? !options.bmp : HasExtension(last, ".png");
        if (!toStandardOutput && !conversion->png && !HasExtension(last, ".bmp")) {
            return UsageError(last + ": read makes PNG and BMP files; the output name must end in .png or .bmp");
        }
    }
    conversion->outputs.push_back(last);
    return CheckOneOutput(conversion->inputs[0], last);
}

// One file as it always was, or the batch: -j files at once, one bar, a line for each file not
// converted and exit status 1 if there is any.
int Convert(const Module &module, const Options &options, const Conversion &conversion) {
    const auto convert = [&](size_t file, FileProgress &progress, Report &report) {
        const Source in = SourceOf(conversion.inputs[file]);
        return conversion.write
                   ? WriteFile(module, in, conversion.outputs[file], options, progress, report)
                   : ReadFile(module, in, conversion.outputs[file], conversion.png, options, progress, report);
    };
    if (!conversion.batch) {
        // The file's lines wait for its bar to end.
        Report report(true);
        FileProgress progress;
        // write quantises, and so does read of a scaled image.
        LimitQuantiseThreads(QuantiseThreadsForOneFile(static_cast<int>(ProcessorCount())));
        const int status = convert(0, progress, report);
        progress.End(false);
        report.Print();
        return status;
    }
    BatchPlan plan;
    plan.files = conversion.inputs.size();
    if (conversion.write) {
        for (size_t i = 0; i < plan.files; ++i) plan.runs.push_back({i});
    } else {
        std::vector<Source> inputs;
        for (const std::string &in : conversion.inputs) inputs.push_back(SourceOf(in));
        plan.runs = RunsByFile(inputs);
    }
    plan.threads = Jobs(options);
    plan.barLabel = conversion.write ? "writing" : "reading";
    const auto work = [&](size_t file, Report &report, const ProgressHook &hook) {
        // The batch keeps every processor busy already.
        LimitQuantiseThreads(1);
        FileProgress progress(&hook);
        return convert(file, progress, report);
    };
    const BatchOutcome outcome = RunBatch(plan, options.quiet, work);
    size_t converted = 0, notStarted = 0;
    for (const int status : outcome.statuses) {
        if (status == EXIT_DONE) ++converted;
        if (status == NOT_STARTED) ++notStarted;
    }
    Report report;
    if (notStarted > 0) report.Error(Format("cancelled: %zu of %zu files not started", notStarted, plan.files));
    if (!options.quiet) {
        report.Out(Format("%zu of %zu %s converted into %s in %.2f s", converted, plan.files,
                          plan.files == 1 ? "file" : "files", conversion.directory.c_str(), outcome.seconds));
    }
    return converted == plan.files ? EXIT_DONE : EXIT_REFUSED;
}
