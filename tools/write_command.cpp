// write: a PNG, BMP or JPEG file as a GIF file, quantised first when it is truecolour.
#include <cerrno>
#include <cstring>

#include "tools/commands.h"
#include "tools/quantise.h"
#include "tools/request_limits.h"

namespace {

// The shares of a file's bar: the quantising, then the module's encode.
constexpr int QUANTISE_SHARE = 50;
constexpr int LAST_SHARE = 99;  // 100% is the output complete

// An image as write takes it: indexed ones go to the module as they are, truecolour ones are
// quantised into indexed first.
struct Picture {
    Bitmap indexed;
    RgbaImage colour;
    bool truecolour = false;

    int Width() const { return truecolour ? colour.Width() : indexed.Width(); }
    int Height() const { return truecolour ? colour.Height() : indexed.Height(); }
};

bool ReadPicture(const Source &in, Picture *picture, std::string *note, std::string *error) {
    FileKind kind = FileKind::Other;
    if (!SniffFile(in.path, &kind, error)) return false;
    switch (kind) {
    case FileKind::Bmp:
        return ReadBmpPicture(in.path, &picture->indexed, &picture->colour, &picture->truecolour, error);
    case FileKind::Png:
        return ReadPngFile(in.path, &picture->indexed, &picture->colour, &picture->truecolour, note, error);
    case FileKind::Jpeg: picture->truecolour = true; return ReadJpegFile(in.path, &picture->colour, note, error);
    case FileKind::Gif: *error = "a GIF file; write takes PNG, BMP and JPEG files"; return false;
    case FileKind::Other: break;
    }
    *error = "not a PNG, BMP or JPEG file; write takes those";
    return false;
}

}  // namespace

int WriteFile(const Module &module, const Source &in, const std::string &out, const Options &options,
              FileProgress &progress, Report &report) {
    Picture picture;
    std::string note, error;
    if (!ReadPicture(in, &picture, &note, &error)) return ToolError(report, in.name + ": " + error);
    if (!note.empty() && !options.quiet) report.Error(in.name + ": " + note);
    // Refused before the quantising, which would be wasted on them.
    uint16_t given[4] = {0, 0, static_cast<uint16_t>(picture.Width() - 1), static_cast<uint16_t>(picture.Height() - 1)};
    if (options.hasRect) {
        std::memcpy(given, options.rect, sizeof given);
        const std::string problem = RectProblem(given, picture.Width(), picture.Height(), MODULE_COLUMNS, "writes");
        if (!problem.empty()) {
            report.Error(in.name + ": " + problem);
            return EXIT_REFUSED;
        }
    } else {
        const std::string beyond = BeyondModuleLimits(picture.Width(), picture.Height(), "writes");
        if (!beyond.empty()) {
            report.Error(Format("%s: %d x %d, %s", in.name.c_str(), picture.Width(), picture.Height(), beyond.c_str()));
            return EXIT_REFUSED;
        }
    }
    progress.Begin("writing", OutputName(out));
    QuantiseOutcome outcome;
    if (picture.truecolour) {
        progress.Stage(0, QUANTISE_SHARE);
        if (picture.colour.HasAlpha()) CompositeOnto(&picture.colour, options.quantise.background);
        const StageProgress stage = progress.Tool();
        if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);
        if (!Quantise(picture.colour, options.quantise, &picture.indexed, &outcome, &error, &stage)) {
            return outcome.cancelled ? Cancelled(report, in.name, ERR_NONE) : ToolError(report, in.name + ": " + error);
        }
        progress.Stage(QUANTISE_SHARE, LAST_SHARE);
    } else {
        if ((options.given & QUANTISE_OPTIONS) != 0 && !options.quiet) {
            report.Error(in.name +
                         ": note: an indexed image is written with its own palette; --colors, --no-dither and "
                         "--background apply to images that are quantised");
        }
        progress.Stage(0, LAST_SHARE);
    }
    if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);

    OutputFile output;
    if (!output.PrepareForModule(out, &error)) return ToolError(report, output.Name() + ": " + error);
    ChannelBlock channel(output.WritePath());
    if (!channel.Valid()) return ToolError(report, output.Name() + ": " + std::strerror(ENOMEM));
    Bitmap &bitmap = picture.indexed;
    BitmapRequest request = bitmap.Request(given[0], given[1], given[2], given[3]);
    const int16_t status = module.writeBitmap(&request, channel.Handle(), progress.Hook());
    // A write the module stops or refuses leaves the target as it was: the new file only replaces
    // it whole.
    if (status == ERR_CANCELLED) return Cancelled(report, in.name, status);
    if (status != ERR_NONE) {
        // A file the module cannot create or fill is the output's; any other refusal, the image's.
        if (RefusalExit(status) != EXIT_TOOL) return ModuleRefused(report, in.name, status);
        std::string words;
        if (status == ERR_OPEN_TARGET || status == ERR_PERMISSION) (void)CheckOutput(out, &words);
        return ModuleRefused(report, output.Name(), status, words);
    }
    if (!output.Commit(&error)) return ToolError(report, output.Name() + ": " + error);
    progress.End(true);
    if (!options.quiet) {
        const Rect rect = OrderedRect(given);
        const std::string colours = std::to_string(bitmap.paletteCount) + " colours";
        const std::string quantised = !picture.truecolour ? ""
                                      : outcome.exact     ? ", its " + colours + " kept exactly"
                                                          : ", quantised to " + colours;
        report.Out(Format("%s: %d x %d pixels from %s (%llu bytes)%s, %llu bytes written", output.Name().c_str(),
                          rect.Width(), rect.Height(), in.name.c_str(),
                          static_cast<unsigned long long>(FileBytes(in.path)), quantised.c_str(),
                          static_cast<unsigned long long>(output.Bytes())),
                   IsStandardStream(out));
    }
    return EXIT_DONE;
}
