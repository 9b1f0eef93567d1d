// READBITMAP from entry to end: the stream walk, row placement, interlace, progress, truncated and
// broken files, and what the host's request holds afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"

namespace {

// An asymmetric "F" of indices unlike their grey levels: a flip, a shift or a palette mix-up shows.
Bytes LetterF(uint16_t width, uint16_t height) {
    Bytes indices(static_cast<size_t>(width) * height, 7);
    for (uint16_t y = 0; y < height; ++y) {
        for (uint16_t x = 0; x < width; ++x) {
            const bool stem = x == 1;
            const bool bar = (y == 1 && x >= 1) || (y == height / 2 && x >= 1 && x < width - 1);
            indices[static_cast<size_t>(y) * width + x] = stem || bar ? 200 : static_cast<uint8_t>(7 + (x + y) % 3);
        }
    }
    return indices;
}

struct Read {
    int16_t status;
    BitmapRequest request;
};

// Writes gif to a fresh file and reads it with request.
Read ReadInto(const Bytes &gif, BitmapRequest request, ProgressHook *hook = nullptr) {
    TempDir dir;
    const std::string path = dir.File("image.gif");
    WriteFileBytes(path, gif);
    Channel channel(path);
    const int16_t status = READBITMAP(channel.Handle(), &request, hook);
    EXPECT_EQ(-1, channel.FileHandle()) << "a closed channel stays closed";
    return {status, request};
}

}  // namespace

TEST(ReadBitmap, DecodesAWholeImageWithItsGlobalTable) {
    GifSpec spec;
    spec.width = 6;
    spec.height = 7;
    spec.indices = LetterF(6, 7);
    for (int i = 0; i < 256; ++i) spec.globalTable.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 9});
    HostBitmap bitmap(6, 7);
    const Read read = ReadInto(BuildGif(spec), bitmap.Whole());
    ASSERT_EQ(ERR_NONE, read.status);
    EXPECT_EQ(spec.indices, bitmap.TopDownIndices());
    EXPECT_EQ(256, read.request.paletteCount);
    const std::vector<RGBQUAD> palette = bitmap.Palette();
    EXPECT_EQ(200, palette[200].rgbRed);
    EXPECT_EQ(55, palette[200].rgbGreen);
    EXPECT_EQ(9, palette[200].rgbBlue);
    EXPECT_EQ(0, palette[200].rgbReserved);
    EXPECT_TRUE(bitmap.GuardsIntact());
}
