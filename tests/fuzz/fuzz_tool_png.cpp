// File bytes through the tool's PNG reader, with a small pixel limit: a file it takes gives an
// image of the size it claims, within the limit, with a palette of at most 256 entries; a file it
// refuses gives a reason and nothing allocated is left behind (LeakSanitizer).
#include "tests/fuzz/fuzz_support.h"
#include "tools/image_files.h"

namespace {

constexpr uint64_t PIXELS = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    SetPixelLimit(PIXELS);
    MemoryFile file;
    file.SetContents(data, size);
    Bitmap indexed;
    RgbaImage colour;
    bool truecolour = false;
    std::string error;
    const bool read = ReadPngFile(file.Path(), &indexed, &colour, &truecolour, &error);
    FUZZ_CHECK(read == error.empty(), "read %d with error '%s'", read, error.c_str());
    if (!read) return 0;
    const int32_t width = truecolour ? colour.Width() : indexed.Width();
    const int32_t height = truecolour ? colour.Height() : indexed.Height();
    FUZZ_CHECK(width > 0 && height > 0 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= PIXELS,
               "%d x %d pixels", width, height);
    if (!truecolour) {
        FUZZ_CHECK(indexed.paletteCount >= 0 && indexed.paletteCount <= 256, "%d palette entries",
                   indexed.paletteCount);
        FUZZ_CHECK(indexed.UsedPaletteEntries() <= 256, "indices past 255");
        (void)indexed.HasTransparency();
    } else {
        (void)colour.HasAlpha();
    }
    return 0;
}
