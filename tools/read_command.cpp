// read: a GIF file's first image into an indexed PNG or an 8-bit BMP.
#include <cerrno>
#include <cstring>

#include "tools/commands.h"
#include "tools/gif_facts.h"
#include "tools/request_limits.h"

namespace {

// The shares of a file's bar: the module's decode, then the tool's encoding, which for a PNG
// takes most of the time.
constexpr int PNG_DECODE_SHARE = 20;
constexpr int BMP_DECODE_SHARE = 70;
constexpr int LAST_SHARE = 99;  // 100% is the output complete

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
    progress.Stage(0, png ? PNG_DECODE_SHARE : BMP_DECODE_SHARE);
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
    bitmap.paletteCount = request.paletteCount;
    if (request.paletteCount < 0) {
        if (!options.quiet) {
            report.Error(Format("%s: note: the palette could not be read (%s); a grey ramp is written instead",
                                in.name.c_str(), StatusName(request.paletteCount).c_str()));
        }
        GreyPalette(&bitmap);
    }
    Bitmap crop;
    const Bitmap *result = &bitmap;
    if (options.hasRect) {
        if (!CropBitmap(bitmap, rect.left, rect.top, rect.right, rect.bottom, &crop, &error)) {
            return ToolError(report, in.name + ": " + error);
        }
        result = &crop;
    }
    // The module does not report the transparent colour: the tool reads it itself. An index
    // beyond the palette written belongs to no pixel.
    const GifFacts facts = ReadGifFacts(in.path);
    const int transparent = facts.transparentIndex < result->UsedPaletteEntries() ? facts.transparentIndex : -1;
    if (!options.quiet && !facts.reachedImage) {
        report.Error(in.name + ": note: its transparency could not be read (" + facts.problem + "); none is written");
    }
    if (!options.quiet && !png && transparent >= 0) {
        report.Error(in.name + ": note: its transparent colour, index " + std::to_string(transparent) +
                     ", is not kept in a BMP file");
    }
    progress.Stage(png ? PNG_DECODE_SHARE : BMP_DECODE_SHARE, LAST_SHARE);
    uint64_t written = 0;
    const int saved = WriteOwnFile(*result, png, transparent, out, in, progress, report, &written);
    if (saved >= 0) return saved;
    progress.End(true);
    if (!options.quiet) {
        report.Out(Format("%s: %d x %d pixels, %d palette entries, from %s (%llu bytes), %llu bytes written",
                          OutputName(out).c_str(), result->Width(), result->Height(), result->paletteCount,
                          in.name.c_str(), static_cast<unsigned long long>(FileBytes(in.path)),
                          static_cast<unsigned long long>(written)),
                   IsStandardStream(out));
    }
    return EXIT_DONE;
}
