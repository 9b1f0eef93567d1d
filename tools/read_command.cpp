// read: a GIF file's first image into an indexed PNG or an 8-bit BMP, scaled by --resize when
// asked.
#include <cerrno>
#include <cstring>

#include "tools/commands.h"
#include "tools/gif_facts.h"
#include "tools/quantise.h"
#include "tools/request_limits.h"
#include "tools/resize.h"

namespace {

// The weights of a file's stages on its bar: the module's decode, the resizing and the quantising
// of the scaled image, and the tool's encoding, which for a PNG takes most of the time.
constexpr int PNG_DECODE_WEIGHT = 20;
constexpr int BMP_DECODE_WEIGHT = 70;
constexpr int RESIZE_WEIGHT = 15;
constexpr int QUANTISE_WEIGHT = 25;
constexpr int PNG_ENCODE_WEIGHT = 80;
constexpr int BMP_ENCODE_WEIGHT = 30;

// A grey ramp for an image whose palette the module could not import.
void GreyPalette(Bitmap *bitmap) {
    for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        bitmap->palette[i] = RGBQUAD{level, level, level, 0};
    }
    bitmap->paletteCount = 256;
}

// Set in a read's request before the call: READBITMAP sets the palette count once it has placed
// the image's rows, also when their data ran out or broke, and no status it answers is this.
constexpr int16_t PALETTE_NOT_SET = INT16_MIN;

}  // namespace

int ReadFile(const Module &module, const Source &in, const std::string &out, bool png, const Options &options,
             FileProgress &progress, Report &report) {
    std::string error;
    if (!CheckInputFile(in.path, &error)) return ToolError(report, in.name + ": " + error);
    BitmapSize size{};
    const int asked = AskModule(module, in, &size, report);
    if (asked >= 0) return asked;
    if (size.width == 0 || size.height == 0) {
        report.Error(Format("%s: the first image is %u x %u pixels; there is nothing to read", in.name.c_str(),
                            size.width, size.height));
        return EXIT_REFUSED;
    }
    uint16_t given[4] = {0, 0, static_cast<uint16_t>(size.width - 1), static_cast<uint16_t>(size.height - 1)};
    if (options.hasRect) {
        std::memcpy(given, options.rect, sizeof given);
        const std::string problem = RectProblem(given, size.width, size.height, MODULE_COLUMNS, "reads");
        if (!problem.empty()) {
            report.Error(in.name + ": " + problem);
            return EXIT_REFUSED;
        }
    } else {
        const std::string beyond = BeyondModuleLimits(size.width, size.height, "reads");
        if (!beyond.empty()) {
            report.Error(Format("%s: %u x %u, %s", in.name.c_str(), size.width, size.height, beyond.c_str()));
            return EXIT_REFUSED;
        }
    }
    const Rect rect = OrderedRect(given);
    int width = rect.Width(), height = rect.Height();
    FitSize(options.resize, rect.Width(), rect.Height(), &width, &height);
    const bool resizing = width != rect.Width() || height != rect.Height();
    // The bitmap reaches to the rectangle's far corner: the module places image row f at picture
    // row f and column x at column x, so the rectangle's bottom row is the bitmap's last.
    Bitmap bitmap;
    if (!bitmap.Allocate(rect.right + 1, rect.bottom + 1, 8, &error)) return ToolError(report, in.name + ": " + error);
    if (Interrupted()) return Cancelled(report, in.name, ERR_NONE);

    ChannelBlock channel(in.path);
    if (!channel.Valid()) return ToolError(report, in.name + ": " + std::strerror(ENOMEM));
    BitmapRequest request = bitmap.Request(given[0], given[1], given[2], given[3]);
    request.paletteCount = PALETTE_NOT_SET;
    progress.Begin("reading", in.name);
    progress.Plan({png ? PNG_DECODE_WEIGHT : BMP_DECODE_WEIGHT, resizing ? RESIZE_WEIGHT : 0,
                   resizing ? QUANTISE_WEIGHT : 0, png ? PNG_ENCODE_WEIGHT : BMP_ENCODE_WEIGHT});
    progress.Enter(0);
    const int16_t status = module.readBitmap(channel.Handle(), &request, progress.Hook());
    if (status == ERR_CANCELLED) return Cancelled(report, in.name, status);
    // The module placed the rows it had, and says that they are not all the image.
    const bool partial = status == ERR_BAD_GIF && request.paletteCount != PALETTE_NOT_SET;
    if (status != ERR_NONE && !partial) return ReadRefused(report, in, status, true);
    if (partial && !options.partial) {
        return ModuleRefused(report, in.name, status,
                             "its image data end or break before the last pixel; --partial writes what was decoded");
    }
    if (partial) {
        report.Error(in.name +
                     ": warning: its image data end or break before the last pixel; what was decoded is "
                     "written, the rest filled [" +
                     StatusName(status) + "]");
    }
    // What the module does not report, the tool reads itself: the transparent colour, the image's
    // place on the screen, the images after it, and the code size behind a palette refused.
    const GifFacts facts = ReadGifFacts(in.path);
    bitmap.paletteCount = request.paletteCount;
    if (request.paletteCount < 0) {
        const int16_t refusal = request.paletteCount;
        const std::string why = facts.reachedImage && CodeSizeLosesColours(facts.minCodeSize)
                                    ? CodeSizeWords(facts.minCodeSize) + ": its colours cannot be read"
                                    : "its colours cannot be read (" + RefusalWords(refusal) + ")";
        if (!options.partial) {
            return ModuleRefused(report, in.name, refusal, why + "; --partial writes its pixels with a grey palette");
        }
        report.Error(in.name + ": warning: " + why + "; its pixels are written with a grey palette [" +
                     StatusName(refusal) + "]");
        GreyPalette(&bitmap);
    }
    if (!options.quiet) {
        if (facts.images > 1) {
            report.Error(Format("%s: note: the first of %s%d images is read", in.name.c_str(),
                                facts.walkedToEnd ? "its " : "at least ", facts.images));
        }
        const std::string place = PlacementWords(facts);
        if (!place.empty()) {
            report.Error(Format("%s: note: its first image, %d x %d, lies at %s; the image alone is read",
                                in.name.c_str(), facts.width, facts.height, place.c_str()));
        }
    }
    Bitmap crop;
    Bitmap *result = &bitmap;
    if (options.hasRect) {
        if (!CropBitmap(bitmap, rect.left, rect.top, rect.right, rect.bottom, &crop, &error)) {
            return ToolError(report, in.name + ": " + error);
        }
        result = &crop;
    }
    // An index beyond the palette written belongs to no pixel.
    const int transparent = facts.transparentIndex < result->UsedPaletteEntries() ? facts.transparentIndex : -1;
    if (!options.quiet && !facts.reachedImage) {
        report.Error(in.name + ": note: its transparency could not be read (" + facts.problem + "); none is written");
    }
    if (!options.quiet && !png && transparent >= 0) {
        report.Error(in.name + ": note: its transparent colour, index " + std::to_string(transparent) +
                     ", is not kept in a BMP file");
    }
    if (png && transparent >= 0) result->alpha[transparent] = 0;

    Bitmap scaled;
    if (resizing) {
        // The scaled pixels take colours between the image's own: they are quantised back to a
        // palette, transparency included.
        RgbaImage colour, resized;
        if (!colour.FromIndexed(*result, &error)) return ToolError(report, in.name + ": " + error);
        progress.Enter(1);
        if (!ResizeRgba(colour, width, height, &resized, progress.Tool(), &error)) {
            return progress.Stopped() ? Cancelled(report, in.name, ERR_NONE)
                                      : ToolError(report, in.name + ": " + error);
        }
        progress.Enter(2);
        const StageProgress stage = progress.Tool();
        QuantiseOutcome outcome;
        if (!Quantise(resized, QuantiseSettings{}, &scaled, &outcome, &error, &stage)) {
            return outcome.cancelled ? Cancelled(report, in.name, ERR_NONE) : ToolError(report, in.name + ": " + error);
        }
        result = &scaled;
    }
    progress.Enter(3);
    uint64_t written = 0;
    const int saved = WriteOwnFile(*result, png, out, in, progress, report, &written);
    if (saved >= 0) return saved;
    progress.End(true);
    if (!options.quiet) {
        const std::string scaledFrom = resizing ? Format(", scaled from %d x %d", rect.Width(), rect.Height()) : "";
        report.Out(Format("%s: %d x %d pixels, %d palette entries, from %s (%llu bytes)%s, %llu bytes written",
                          OutputName(out).c_str(), result->Width(), result->Height(), result->paletteCount,
                          in.name.c_str(), static_cast<unsigned long long>(FileBytes(in.path)), scaledFrom.c_str(),
                          static_cast<unsigned long long>(written)),
                   IsStandardStream(out));
    }
    return EXIT_DONE;
}
