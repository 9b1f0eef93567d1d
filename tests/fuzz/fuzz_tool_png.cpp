// File bytes through the tool's PNG reader, with a small pixel limit: a file it takes gives an
// image of the size it claims, within the limit, with a palette of at most 256 entries; a file it
// refuses gives a reason and nothing allocated is left behind (LeakSanitizer). Every chunk's CRC is
// made right first, so that mutations reach past libpng's checksum test into the chunks.
#include <zlib.h>

#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tools/image_files.h"

namespace {

constexpr uint64_t PIXELS = 1 << 20;
constexpr size_t SIGNATURE_BYTES = 8;

uint32_t Be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Each whole chunk after the signature (length, type, data, CRC) gets the CRC of its type and data.
void FixCrcs(std::vector<uint8_t> *png) {
    size_t at = SIGNATURE_BYTES;
    while (at + 12 <= png->size()) {
        const uint32_t length = Be32(png->data() + at);
        if (length > png->size() - at - 12) break;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, png->data() + at + 4, length + 4));
        uint8_t *field = png->data() + at + 8 + length;
        for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    SetPixelLimit(PIXELS);
    std::vector<uint8_t> png(data, data + size);
    FixCrcs(&png);
    MemoryFile file;
    file.SetContents(png.data(), png.size());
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
