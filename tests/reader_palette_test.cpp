// The palette a read leaves behind: the first image's colour table in RGBQUAD order, bounded by
// the host's declared palette size, or a grey ramp when the file has no table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "reader/palette.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"

namespace {

// These tests build small GIFs in memory, write each to a temporary file and read it back, then
// compare the RGBQUAD entries, the reported count and the request flags. Most go through ReadInto
// and READBITMAP with a HostBitmap as the destination. The last one calls ReadGifInfo and then
// ImportPalette on the same channel, to see the handle and the return code directly. An entry that
// still holds 0x77 is one the read did not touch.
const std::vector<Rgb> RED_GREEN_BLUE_WHITE = {{0xFF, 0, 0}, {0, 0xFF, 0}, {0, 0, 0xFF}, {0xFF, 0xFF, 0xFF}};

// EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns void. The
// request comes back by value, since the count and the flags the read stored in it are half of
// what callers check. Starting from flags 0xFFFF makes each cleared bit visible.
BitmapRequest ReadInto(const Bytes &gif, HostBitmap &bitmap, bool withPalette = true, uint16_t flags = 0xFFFF) {
    TempDir dir;
    WriteFileBytes(dir.File("p.gif"), gif);
    Channel channel(dir.File("p.gif"));
    BitmapRequest request = bitmap.Whole(withPalette);
    request.flags = flags;
    EXPECT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &request, nullptr));
    return request;
}

// Reduces grey entries to one number each and checks on the way that the three colours agree and
// the reserved byte is 0. The index is not range-checked, so count must not exceed the size of the
// palette.
std::vector<uint8_t> Levels(const std::vector<RGBQUAD> &palette, int count) {
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(palette[i].rgbBlue, palette[i].rgbRed);
        EXPECT_EQ(palette[i].rgbGreen, palette[i].rgbRed);
        EXPECT_EQ(0, palette[i].rgbReserved);
        out.push_back(palette[i].rgbRed);
    }
    return out;
}

}  // namespace

TEST(Palette, CopiesTheGlobalTableInBlueGreenRedOrder) {
    GifLayout layout;
    layout.width = 2;
    layout.height = 2;
    layout.globalTable = RED_GREEN_BLUE_WHITE;
    layout.minCodeSize = 2;
    HostBitmap bitmap(2, 2);
    const BitmapRequest request = ReadInto(BuildGif(layout), bitmap);
    EXPECT_EQ(4, request.paletteCount);
    EXPECT_EQ(0xFFFE, request.flags) << "only bit 0 cleared";
    const std::vector<RGBQUAD> palette = bitmap.Palette();
    // Entries 0 and 2 are pure red and pure blue, so a copy that kept the file's red-first order
    // would swap them and fail here.
    EXPECT_EQ(0x00, palette[0].rgbBlue);
    EXPECT_EQ(0x00, palette[0].rgbGreen);
    EXPECT_EQ(0xFF, palette[0].rgbRed);
    EXPECT_EQ(0x00, palette[0].rgbReserved);
    EXPECT_EQ(0xFF, palette[2].rgbBlue);
    EXPECT_EQ(0x00, palette[2].rgbRed);
    EXPECT_EQ((std::vector<uint8_t>{0xFF}), Levels({palette[3]}, 1));
    EXPECT_EQ(0x77, palette[4].rgbRed) << "nothing past the table";
}

TEST(Palette, TakesTheLocalTableOverTheGlobalOne) {
    GifLayout layout;
    layout.globalTable = RED_GREEN_BLUE_WHITE;
    // Shorter than the global table on purpose: entry 2 must keep its 0x77, whereas a global table
    // copied first would leave red 0 there, from {0, 0, 0xFF}.
    layout.localTable = {{1, 2, 3}, {4, 5, 6}};
    layout.minCodeSize = 2;
    HostBitmap bitmap(1, 1);
    const BitmapRequest request = ReadInto(BuildGif(layout), bitmap);
    EXPECT_EQ(2, request.paletteCount);
    const std::vector<RGBQUAD> palette = bitmap.Palette();
    EXPECT_EQ(3, palette[0].rgbBlue);
    EXPECT_EQ(1, palette[0].rgbRed);
    EXPECT_EQ(4, palette[1].rgbRed);
    EXPECT_EQ(0x77, palette[2].rgbRed);
}

TEST(Palette, NeverWritesPastTheEntriesTheHeaderDeclares) {
    GifLayout layout;
    // Red carries the index, so entry 15 must read back as 15.
    for (int i = 0; i < 256; ++i) layout.globalTable.push_back({static_cast<uint8_t>(i), 0, 0});
    HostBitmap bitmap(1, 1, 8, 0, 16);  // the host made room for 16 entries and says so
    bitmap.header.biClrUsed = 16;
    const BitmapRequest request = ReadInto(BuildGif(layout), bitmap);
    EXPECT_EQ(16, request.paletteCount);
    EXPECT_EQ(15, bitmap.Palette()[15].rgbRed);
    EXPECT_TRUE(bitmap.GuardsIntact());
}

TEST(Palette, MakesAGreyRampWhenTheFileHasNoTable) {
    const struct {
        const char *name;
        uint32_t clrUsed;
        int16_t count;
        // Difference between neighbouring levels. From three levels up it is 256 / count in whole
        // numbers: 256 / 100 gives 2, so that ramp ends at 99 * 2 = 198, and 256 / 3 gives 85, so
        // that one is 0, 85, 170.
        uint8_t step;
        // ReadInto starts with 0xFFFF. A ramp of three or more levels leaves exactly 1, while one
        // or two levels leave just bit 0 cleared.
        uint16_t flags;
    } cases[] = {
        {"biClrUsed 0: 256 levels", 0, 256, 1, 1},
        {"biClrUsed 0x10000: its low 16 bits are 0", 0x10000, 256, 1, 1},
        {"16 levels", 16, 16, 16, 1},
        {"100 levels", 100, 100, 2, 1},
        {"3 levels", 3, 3, 85, 1},
        {"2 levels: black and white, flags as the read left them", 2, 2, 255, 0xFFFE},
        {"1 level", 1, 1, 255, 0xFFFE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(1, 1, 8, 0, 256);
        bitmap.header.biClrUsed = c.clrUsed;
        const BitmapRequest request = ReadInto(MinimalGif(), bitmap);
        EXPECT_EQ(c.count, request.paletteCount);
        EXPECT_EQ(c.flags, request.flags);
        std::vector<uint8_t> expected;
        for (int i = 0; i < c.count; ++i) expected.push_back(static_cast<uint8_t>(i * c.step));
        EXPECT_EQ(expected, Levels(bitmap.Palette(), c.count));
        // The bitmap has room for 256 entries, so a full ramp has no entry after it to look at.
        if (c.count < 256) {
            EXPECT_EQ(0x77, bitmap.Palette()[c.count].rgbRed);
        }
    }
}

// 256 / 300 is 0 in whole numbers, which fits a step of 0 and 300 equal entries.
TEST(Palette, RampsOfMoreThan256EntriesAreBlack) {
    HostBitmap bitmap(1, 1, 8, 0, 300);
    bitmap.header.biClrUsed = 300;
    const BitmapRequest request = ReadInto(MinimalGif(), bitmap);
    EXPECT_EQ(300, request.paletteCount);
    EXPECT_EQ(std::vector<uint8_t>(300, 0), Levels(bitmap.Palette(), 300));
    EXPECT_TRUE(bitmap.GuardsIntact());
}

TEST(Palette, NullPaletteMeansNoPaletteWork) {
    GifLayout layout;
    layout.globalTable = RED_GREEN_BLUE_WHITE;
    layout.minCodeSize = 2;
    // One file with a table and one without, so that both the copy and the grey ramp are shown to
    // be skipped. The second would otherwise set the flags to 1.
    for (const Bytes &gif : {BuildGif(layout), MinimalGif()}) {
        HostBitmap bitmap(1, 1);
        const BitmapRequest request = ReadInto(gif, bitmap, false, 0x00F1);
        EXPECT_EQ(0, request.paletteCount);
        EXPECT_EQ(0x00F0, request.flags);
        EXPECT_EQ(0x77, bitmap.Palette()[0].rgbRed);
    }
}

TEST(Palette, ImportClosesTheChannelAndRefusesUnusableCodeSizes) {
    const struct {
        const char *name;
        uint8_t minCodeSize;
        // A positive result is the number of entries imported; the error rows must leave the
        // palette as it was.
        int16_t result;
    } cases[] = {{"code size 2", 2, 4},
                 {"code size 0", 0, ERR_BAD_GIF},
                 {"code size 9", 9, ERR_BAD_GIF},
                 {"code size 0x80", 0x80, ERR_BAD_GIF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GifLayout layout;
        layout.globalTable = RED_GREEN_BLUE_WHITE;
        layout.minCodeSize = c.minCodeSize;
        layout.imageData = Bytes{0x00};
        TempDir dir;
        WriteFileBytes(dir.File("p.gif"), BuildGif(layout));
        Channel channel(dir.File("p.gif"));
        std::vector<RGBQUAD> palette(256, RGBQUAD{7, 7, 7, 7});
        GifStreamInfo info{};
        // Reading the info succeeds for the bad code sizes too, so the refusal comes from
        // ImportPalette.
        ASSERT_EQ(ERR_NONE, ReadGifInfo(channel.Handle(), &info));
        EXPECT_EQ(c.result, ImportPalette(channel.Handle(), info, palette.data(), 256));
        EXPECT_EQ(-1, channel.FileHandle());
        // An imported entry gets reserved byte 0; a refused import leaves the 7 set above.
        EXPECT_EQ(c.result > 0 ? 0 : 7, palette[0].rgbReserved);
    }
}
