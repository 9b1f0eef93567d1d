// write: a PNG, BMP or JPEG file as a GIF file: its transparency laid over the background, cut to
// --rect and scaled by --resize when asked, quantised when it is truecolour.
#include <cerrno>
#include <climits>
#include <cstring>

#include "tools/commands.h"
#include "tools/quantise.h"
#include "tools/request_limits.h"
#include "tools/resize.h"

namespace {

// The weights of a file's stages on its bar: decoding the input, resizing, quantising, and the
// module's encode.
constexpr int DECODE_WEIGHT = 15;
constexpr int RESIZE_WEIGHT = 20;
constexpr int QUANTISE_WEIGHT = 35;
constexpr int ENCODE_WEIGHT = 30;

// An image as write takes it: indexed ones go to the module as they are, truecolour ones are
// quantised into indexed first.
struct Picture {
    Bitmap indexed;
    RgbaImage colour;
    bool truecolour = false;

    int Width() const { return truecolour ? colour.Width() : indexed.Width(); }
    int Height() const { return truecolour ? colour.Height() : indexed.Height(); }
};

bool ReadPicture(const Source &in, Picture *picture, std::string *note, std::string *error,
                 const StageProgress &progress) {
    FileKind kind = FileKind::Other;
    if (!SniffFile(in.path, &kind, error)) return false;
    switch (kind) {
    case FileKind::Bmp:
        return ReadBmpPicture(in.path, &picture->indexed, &picture->colour, &picture->truecolour, error, progress);
    case FileKind::Png:
        return ReadPngFile(in.path, &picture->indexed, &picture->colour, &picture->truecolour, error, progress);
    case FileKind::Jpeg:
        picture->truecolour = true;
        return ReadJpegFile(in.path, &picture->colour, note, error, progress);
    case FileKind::Gif: *error = "a GIF file; write takes PNG, BMP and JPEG files"; return false;
    case FileKind::Other: break;
    }
    *error = "not a PNG, BMP or JPEG file; write takes those";
    return false;
}

// --rect and --resize together: the rectangle of the input, scaled. The picture becomes truecolour
// when it is scaled (its pixels then take colours between its own). Returns -1 when it is ready,
// or the exit status, reported.
int CutAndScale(const Source &in, const Options &options, Picture *picture, FileProgress &progress, Report &report,
                std::string *scaledFrom) {
    std::string error;
    if (options.hasRect) {
        // The module's column limit does not bind a part the tool cuts before scaling.
        const std::string problem = RectProblem(options.rect, picture->Width(), picture->Height(), INT_MAX, "writes");
        if (!problem.empty()) {
            report.Error(in.name + ": " + problem);
            return EXIT_REFUSED;
        }
        const Rect rect = OrderedRect(options.rect);
        if (picture->truecolour) {
            RgbaImage part;
            if (!part.CropOf(picture->colour, rect.left, rect.top, rect.right, rect.bottom, &error)) {
                return ToolError(report, in.name + ": " + error);
            }
            picture->colour.Swap(part);
        } else {
            Bitmap part;
            if (!CropBitmap(picture->indexed, rect.left, rect.top, rect.right, rect.bottom, &part, &error)) {
                return ToolError(report, in.name + ": " + error);
            }
            picture->indexed.Swap(part);
        }
    }
    int width = 0, height = 0;
    FitSize(options.resize, picture->Width(), picture->Height(), &width, &height);
    if (width > MODULE_COLUMNS || height > MODULE_ROWS) {
        report.Error(Format("%s: --resize %s makes it %d x %d pixels, %s", in.name.c_str(),
                            ResizeText(options.resize).c_str(), width, height,
                            BeyondModuleLimits(width, height, "writes", true).c_str()));
        return EXIT_REFUSED;
    }
    if (width == picture->Width() && height == picture->Height()) return -1;
    *scaledFrom = Format(", scaled from %d x %d", picture->Width(), picture->Height());
    if (!picture->truecolour) {
        if (!picture->colour.FromIndexed(picture->indexed, &error)) return ToolError(report, in.name + ": " + error);
        picture->truecolour = true;
    }
    progress.Enter(0);
    RgbaImage scaled;
    if (!ResizeRgba(picture->colour, width, height, &scaled, progress.Tool(), &error)) {
        return progress.Stopped() ? Cancelled(report, in.name, ERR_NONE) : ToolError(report, in.name + ": " + error);
    }
    picture->colour.Swap(scaled);
    return -1;
}

std::string HexColour(const uint8_t rgb[3]) { return Format("%02x%02x%02x", rgb[0], rgb[1], rgb[2]); }

}  // namespace

int WriteFile(const Module &module, const Source &in, const std::string &out, const Options &options,
              FileProgress &progress, Report &report) {
    progress.Begin("writing", OutputName(out));
    progress.Plan({DECODE_WEIGHT, options.resize.given ? RESIZE_WEIGHT : 0, QUANTISE_WEIGHT, ENCODE_WEIGHT});
    progress.Enter(0);
    Picture picture;
    std::string note, error;
    if (!ReadPicture(in, &picture, &note, &error, progress.Tool())) {
        return progress.Stopped() ? Cancelled(report, in.name, ERR_NONE) : ToolError(report, in.name + ": " + error);
    }
    if (!note.empty() && !options.quiet) report.Error(in.name + ": " + note);
    // GIF87a has no transparency: whatever is less than opaque is laid over the background, for an
    // indexed image in its palette.
    const bool transparent = picture.truecolour ? picture.colour.HasAlpha() : picture.indexed.HasTransparency();
    if (transparent) {
        if (picture.truecolour) {
            CompositeOnto(&picture.colour, options.quantise.background);
        } else {
            CompositePaletteOnto(&picture.indexed, options.quantise.background);
        }
        if (!options.quiet) {
            report.Error(in.name + ": note: its transparent parts are laid over the background colour " +
                         HexColour(options.quantise.background) + " (--background); GIF87a keeps no transparency");
        }
    }
    // What is left of the bar once the input is read: the resizing (when asked), the quantising
    // (which a scaled image needs too) and the encode.
    int resizedWidth = 0, resizedHeight = 0;
    FitSize(options.resize, picture.Width(), picture.Height(), &resizedWidth, &resizedHeight);
    const bool resizing =
        options.resize.given && (resizedWidth != picture.Width() || resizedHeight != picture.Height());
    progress.Plan({resizing ? RESIZE_WEIGHT : 0, picture.truecolour || resizing ? QUANTISE_WEIGHT : 0, ENCODE_WEIGHT});

    // Refused before the quantising, which would be wasted on them.
    uint16_t given[4] = {0, 0, static_cast<uint16_t>(picture.Width() - 1), static_cast<uint16_t>(picture.Height() - 1)};
    std::string scaledFrom;
    if (options.resize.given) {
        const int ready = CutAndScale(in, options, &picture, progress, report, &scaledFrom);
        if (ready >= 0) return ready;
        given[2] = static_cast<uint16_t>(picture.Width() - 1);
        given[3] = static_cast<uint16_t>(picture.Height() - 1);
    } else if (options.hasRect) {
        std::memcpy(given, options.rect, sizeof given);
        const std::string problem = RectProblem(given, picture.Width(), picture.Height(), MODULE_COLUMNS, "writes");
        if (!problem.empty()) {
            report.Error(in.name + ": " + problem);
            return EXIT_REFUSED;
        }
    } else {
        const std::string beyond = BeyondModuleLimits(picture.Width(), picture.Height(), "writes", true);
        if (!beyond.empty()) {
            report.Error(Format("%s: %d x %d, %s", in.name.c_str(), picture.Width(), picture.Height(), beyond.c_str()));
            return EXIT_REFUSED;
        }
    }
    QuantiseOutcome outcome;
    Bitmap quantised;
    Bitmap *bitmap = &picture.indexed;
    if (picture.truecolour) {
        progress.Enter(1);
        const StageProgress stage = progress.Tool();
        if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);
        if (!Quantise(picture.colour, options.quantise, &quantised, &outcome, &error, &stage)) {
            return outcome.cancelled ? Cancelled(report, in.name, ERR_NONE) : ToolError(report, in.name + ": " + error);
        }
        bitmap = &quantised;
    } else if ((options.given & (TAKES_COLORS | TAKES_NO_DITHER)) != 0 && !options.quiet) {
        report.Error(in.name +
                     ": note: an indexed image is written with its own palette; --colors and --no-dither apply to "
                     "images that are quantised");
    }
    progress.Enter(2);
    if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);

    OutputFile output;
    if (!output.PrepareForModule(out, &error)) return ToolError(report, output.Name() + ": " + error);
    ChannelBlock channel(output.WritePath());
    if (!channel.Valid()) return ToolError(report, output.Name() + ": " + std::strerror(ENOMEM));
    BitmapRequest request = bitmap->Request(given[0], given[1], given[2], given[3]);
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
        const std::string colours = std::to_string(bitmap->paletteCount) + " colours";
        const std::string how = !picture.truecolour ? ""
                                : outcome.exact     ? ", its " + colours + " kept exactly"
                                                    : ", quantised to " + colours;
        report.Out(Format("%s: %d x %d pixels from %s (%llu bytes)%s%s, %llu bytes written", output.Name().c_str(),
                          rect.Width(), rect.Height(), in.name.c_str(),
                          static_cast<unsigned long long>(FileBytes(in.path)), scaledFrom.c_str(), how.c_str(),
                          static_cast<unsigned long long>(output.Bytes())),
                   IsStandardStream(out));
    }
    return EXIT_DONE;
}
