// probe and info: the module's first answers about each file, and what the tool finds beside them.
#include <cerrno>
#include <cstring>

#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/gif_facts.h"
#include "tools/request_limits.h"

// Each file on its own channel.
int ProbeFile(const Module &module, const Source &in, Report &report) {
    std::string error;
    if (!CheckInputFile(in.path, &error)) return ToolError(report, in.name + ": " + error);
    ChannelBlock channel(in.path);
    if (!channel.Valid()) return ToolError(report, in.name + ": " + std::strerror(ENOMEM));
    const int16_t status = module.getBitmapValid(channel.Handle());
    if (status == ERR_NONE) {
        report.Out(in.name + ": GIF");
        return EXIT_DONE;
    }
    if (status == ERR_NOT_GIF) {
        report.Out(in.name + ": not GIF");
        return EXIT_REFUSED;
    }
    return ReadRefused(report, in, status, false);
}

int InfoFile(const Module &module, const Source &in, Report &report) {
    std::string error;
    if (!CheckInputFile(in.path, &error)) return ToolError(report, in.name + ": " + error);
    BitmapSize size{};
    const int asked = AskModule(module, in, &size, report);
    if (asked >= 0) return asked;
    // What read will say of the file, told now; the image data are walked by their lengths, not
    // decoded, so a file cut short is found and one whose data break inside is not.
    const GifFacts facts = ReadGifFacts(in.path);
    std::string marks = BeyondModuleLimits(size.width, size.height, "reads");
    const auto mark = [&](const std::string &words) { marks += (marks.empty() ? "" : "; ") + words; };
    const std::string version = VersionProblem(in.path);
    if (!version.empty()) mark(version);
    if (facts.reachedImage && CodeSizeLosesColours(facts.minCodeSize)) {
        mark(CodeSizeWords(facts.minCodeSize) +
             ": read refuses it, and --partial reads its pixels with a grey palette");
    }
    if (facts.reachedImage && CodeSizeUndecodable(facts.minCodeSize)) {
        mark(CodeSizeWords(facts.minCodeSize) + ": read refuses it");
    }
    if (facts.reachedImage && !facts.dataWhole) {
        mark("its image data end before the image does: read refuses it, and --partial reads what there is");
    }
    if (!marks.empty()) marks = " (" + marks + ")";
    const std::string place = PlacementWords(facts);
    const std::string at = place.empty() ? "" : ", at " + place;
    report.Out(Format("%s: %u x %u, %d bits per pixel%s%s%s", in.name.c_str(), size.width, size.height,
                      size.bitsPerPixel, ImageCountWords(facts).c_str(), at.c_str(), marks.c_str()));
    return EXIT_DONE;
}

// A file the tool cannot read is reported and the others still go; Ctrl-C starts no more files, and the first
// file not started is reported cancelled and ends the list.
int Inspect(const Module &module, const Options &options, const std::vector<Source> &files,
            int (*fileWork)(const Module &, const Source &, Report &)) {
    BatchPlan plan;
    plan.files = files.size();
    plan.runs = RunsByFile(files);
    plan.threads = Jobs(options);
    plan.inOrder = true;
    const BatchOutcome outcome = RunBatch(plan, options.quiet, [&](size_t file, Report &report, const ProgressHook &) {
        return fileWork(module, files[file], report);
    });
    int result = EXIT_DONE;
    for (size_t i = 0; i < outcome.printed; ++i) result = Worse(result, outcome.statuses[i]);
    if (outcome.printed < files.size()) result = Worse(result, Cancelled(files[outcome.printed].name, ERR_NONE));
    return result;
}
