// Files that WRITEBITMAP writes, read back by the module's own READBITMAP: the same pixels and the
// same palette, from 1 x 1 up to the limits of validation.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "giffilter/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"

namespace {

// Draws a bitmap in memory, writes a rectangle of it to a GIF file with WRITEBITMAP, reads that
// file into a second bitmap with READBITMAP and compares the two. The first test reads back whole
// images of several sizes and contents and checks the palette too; the second reads part of an
// image and checks that the rest of the target keeps its old pixels. The write's Channel goes out
// of scope before the read makes its own on the same path, so the two calls share no Channel
// object.
enum Fill { PATTERN, RANDOM, FLAT };

void FillBitmap(HostBitmap &bitmap, Fill fill, unsigned seed) {
    std::mt19937 random(seed);
    for (int32_t y = 0; y < bitmap.header.biHeight; ++y) {
        for (int32_t x = 0; x < bitmap.header.biWidth; ++x) {
            // The pattern stays within 0 to 250. With seed 112, pixel (5, 3) gets (35 + 93 + 112)
            // % 251 = 240. FLAT keeps the seed's low byte: 1120 gives 96.
            const uint8_t value = fill == RANDOM    ? static_cast<uint8_t>(random())
                                  : fill == PATTERN ? static_cast<uint8_t>((x * 7 + y * 31 + seed) % 251)
                                                    : static_cast<uint8_t>(seed);
            bitmap.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) = value;
        }
    }
    RGBQUAD *palette = bitmap.PaletteData();
    // Blue, green and red follow different formulas, so swapped channels show up as a mismatch.
    for (uint32_t i = 0; i < 256; ++i)
        palette[i] =
            RGBQUAD{static_cast<uint8_t>(i ^ seed), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 5), 0};
}

// Both far edges are included. The 32-bit counters let the loops end even at an edge of 65535,
// where a uint16_t would wrap to 0.
std::vector<uint8_t> RectangleOf(HostBitmap &bitmap, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) {
    std::vector<uint8_t> out;
    for (uint32_t y = top; y <= bottom; ++y)
        for (uint32_t x = left; x <= right; ++x) out.push_back(bitmap.At(x, y));
    return out;
}

}  // namespace

TEST(WriteThenRead, GivesBackThePixelsAndThePalette) {
    const struct {
        const char *name;
        int32_t width, height;
        uint16_t left, top, right, bottom;
        Fill fill;
        bool reversed;
    } cases[] = {
        {"1 x 1", 1, 1, 0, 0, 0, 0, PATTERN, false},
        {"1 x 1 off the corner", 5, 4, 3, 1, 3, 1, PATTERN, false},
        {"4048 x 8, the widest", 4051, 10, 0, 2, 4047, 9, RANDOM, false},
        {"8 x 32768, the tallest", 11, 32769, 3, 0, 10, 32767, RANDOM, false},
        {"1000 x 1000 random, restarting the table", 1004, 1003, 4, 1, 1003, 1000, RANDOM, false},
        {"corners given reversed", 64, 48, 60, 40, 5, 3, PATTERN, true},
        {"flat", 640, 480, 0, 0, 639, 479, FLAT, false},
    };
    TempDir dir;
    const std::string path = dir.File("roundtrip.gif");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap source(c.width, c.height);
        // The low bytes of these sums differ from case to case, so the blue channel does too, and
        // a palette left over from the previous case would not pass.
        FillBitmap(source, c.fill, static_cast<unsigned>(c.width + c.height));
        BitmapRequest write = source.Request(c.left, c.top, c.right, c.bottom);
        write.paletteCount = 256;
        {
            Channel channel(path);
            ASSERT_EQ(ERR_NONE, WRITEBITMAP(&write, channel.Handle(), nullptr));
        }
        // Puts the corners in order, as RectangleOf and the target's size need: 60, 40, 5, 3
        // becomes columns 5 to 60 and rows 3 to 40, an image of 56 x 38.
        const uint16_t left = c.reversed ? c.right : c.left, right = c.reversed ? c.left : c.right;
        const uint16_t top = c.reversed ? c.bottom : c.top, bottom = c.reversed ? c.top : c.bottom;
        const int32_t width = right - left + 1, height = bottom - top + 1;

        HostBitmap target(width, height, 8, 0, 256, 0xCC);
        BitmapRequest read = target.Whole();
        {
            Channel channel(path);
            ASSERT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &read, nullptr));
        }
        EXPECT_TRUE(RectangleOf(source, left, top, right, bottom) == target.TopDownIndices()) << "pixels differ";
        EXPECT_EQ(256, read.paletteCount);
        const std::vector<RGBQUAD> written = source.Palette(), readBack = target.Palette();
        // The fourth byte of an entry is not compared, since a GIF colour table holds three bytes
        // per entry.
        for (size_t i = 0; i < 256; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(written[i].rgbRed, readBack[i].rgbRed);
            EXPECT_EQ(written[i].rgbGreen, readBack[i].rgbGreen);
            EXPECT_EQ(written[i].rgbBlue, readBack[i].rgbBlue);
        }
        EXPECT_TRUE(target.GuardsIntact());
    }
}

TEST(WriteThenRead, ReadsASubRectangleOfTheWrittenImage) {
    HostBitmap source(90, 70);
    FillBitmap(source, PATTERN, 3);
    BitmapRequest write = source.Request(10, 5, 89, 64);  // an 80 x 60 image
    write.paletteCount = 256;
    TempDir dir;
    const std::string path = dir.File("sub.gif");
    {
        Channel channel(path);
        ASSERT_EQ(ERR_NONE, WRITEBITMAP(&write, channel.Handle(), nullptr));
    }
    // Image rows and columns 20.. and 30.. into the same places of a bitmap of the image's size.
    HostBitmap target(80, 60, 8, 0, 256, 0xCC);
    BitmapRequest read = target.Request(20, 30, 79, 59);
    {
        Channel channel(path);
        ASSERT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &read, nullptr));
    }
    for (uint32_t y = 0; y < 60; ++y) {
        for (uint32_t x = 0; x < 80; ++x) {
            // Two tests are enough because the rectangle's far edges, 79 and 59, are also the
            // image's last column and row.
            const bool inside = x >= 20 && y >= 30;
            // Target (20, 30) must hold source (30, 35), which is (210 + 1085 + 3) % 251 = 43.
            ASSERT_EQ(inside ? source.At(10 + x, 5 + y) : 0xCC, target.At(x, y)) << x << "," << y;
        }
    }
}
