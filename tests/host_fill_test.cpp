// The rectangle fill: zeroimage on host bitmaps with guard zones, and the masked bit copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "giffilter/exports.h"
#include "host/host.h"
#include "tests/support/bitmap.h"

namespace {

// Bit x of a 1-bit row; the leftmost pixel is a byte's highest bit.
bool BitAt(const uint8_t *row, uint32_t x) { return ((row[x / 8] >> (7 - x % 8)) & 1) != 0; }
void SetBit(uint8_t *row, uint32_t x, bool on) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (x % 8));
    row[x / 8] = static_cast<uint8_t>(on ? row[x / 8] | mask : row[x / 8] & ~mask);
}

// The bitmap's pixel bytes as they should be after filling picture rows top to bottom and bytes
// first to last of each with value; every other byte keeps the bitmap's fill.
std::vector<uint8_t> Expected(HostBitmap &bitmap, uint32_t top, uint32_t bottom, uint32_t first, uint32_t last,
                              uint8_t value) {
    std::vector<uint8_t> bytes(bitmap.Pixels(), bitmap.Pixels() + bitmap.PixelBytes());
    for (uint32_t row = top; row <= bottom; ++row) {
        const size_t start =
            static_cast<size_t>(bitmap.header.biHeight - 1 - static_cast<int32_t>(row)) * bitmap.stride;
        for (uint32_t x = first; x <= last; ++x) bytes[start + x] = value;
    }
    return bytes;
}

std::vector<uint8_t> PixelsOf(HostBitmap &bitmap) {
    return std::vector<uint8_t>(bitmap.Pixels(), bitmap.Pixels() + bitmap.PixelBytes());
}

}  // namespace

TEST(Fill, EightBitRectangleAndNothingElse) {
    HostBitmap bitmap(6, 4, 8);  // stride 8: two bytes of padding per row
    // Picture rows 1 and 2 are buffer rows 2 and 1; given reversed, normalised in the host's record.
    BitmapRequest request = bitmap.Request(4, 2, 2, 1);
    const std::vector<uint8_t> expected = Expected(bitmap, 1, 2, 2, 4, 7);
    ASSERT_EQ(ERR_NONE, zeroimage(7, &request));
    const std::vector<uint8_t> after = PixelsOf(bitmap);
    EXPECT_EQ(expected, after);
    EXPECT_EQ(6, std::count(after.begin(), after.end(), 7));
    EXPECT_TRUE(bitmap.GuardsIntact());
    EXPECT_EQ(2, request.left);
    EXPECT_EQ(1, request.top);
    EXPECT_EQ(4, request.right);
    EXPECT_EQ(2, request.bottom);
}

TEST(Fill, TwentyFourBitPixelsBecomeGrey) {
    HostBitmap bitmap(5, 3, 24);  // 15 bytes a row, stride 16
    BitmapRequest request = bitmap.Request(1, 0, 3, 2);
    const std::vector<uint8_t> expected = Expected(bitmap, 0, 2, 3, 11, 128);
    ASSERT_EQ(ERR_NONE, zeroimage(128, &request));
    EXPECT_EQ(expected, PixelsOf(bitmap));
    EXPECT_TRUE(bitmap.GuardsIntact());
}

TEST(Fill, WholeBitmapsAtTheLimits) {
    // The widest rectangles validation admits, filled to the last byte of their rows and no further.
    const struct {
        const char *name;
        int32_t width;
        uint16_t bitCount;
        uint32_t lastByte;
    } cases[] = {{"8-bit", 4048, 8, 4047}, {"24-bit", 4048, 24, 3 * 4048 - 1}, {"1-bit", 32384, 1, 4047}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(c.width, 3, c.bitCount, 0, 0, 0x11);
        BitmapRequest request = bitmap.Whole(false);
        const std::vector<uint8_t> expected = Expected(bitmap, 0, 2, 0, c.lastByte, 0xFF);
        ASSERT_EQ(ERR_NONE, zeroimage(255, &request));
        EXPECT_EQ(expected, PixelsOf(bitmap));
        EXPECT_TRUE(bitmap.GuardsIntact());
    }
}

TEST(Fill, ValueRangeAndLowSixteenBits) {
    const struct {
        const char *name;
        int32_t value;
        int16_t status;
        uint8_t filled;
    } cases[] = {{"zero", 0, ERR_NONE, 0},
                 {"255", 255, ERR_NONE, 255},
                 {"256", 256, ERR_BAD_FILL_VALUE, 0},
                 {"-1", -1, ERR_BAD_FILL_VALUE, 0},
                 {"upper bits ignored", 0x00010005, ERR_NONE, 5},
                 {"upper bits all ones", static_cast<int32_t>(0xFFFF00C8u), ERR_NONE, 200},
                 {"low 16 bits 256", 0x00020100, ERR_BAD_FILL_VALUE, 0},
                 {"low 16 bits negative", 0x0000FFFF, ERR_BAD_FILL_VALUE, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(4, 2, 8, 0, 0, 0x11);
        BitmapRequest request = bitmap.Request(1, 0, 2, 1);
        const std::vector<uint8_t> before = PixelsOf(bitmap);
        EXPECT_EQ(c.status, zeroimage(c.value, &request));
        EXPECT_EQ(c.status == ERR_NONE ? Expected(bitmap, 0, 1, 1, 2, c.filled) : before, PixelsOf(bitmap));
    }
}

TEST(Fill, RefusalsWriteNothing) {
    const struct {
        const char *name;
        int32_t width;
        uint16_t bitCount;
        uint16_t stride;  // 0: the bitmap's own
        uint16_t right;
        uint32_t compression;
        int32_t value;
        int16_t status;
    } cases[] = {
        // Validation first, so its status wins over a bad value.
        {"compressed with a bad value", 8, 8, 0, 7, 1, 300, ERR_COMPRESSED_BITMAP},
        {"4-bit", 8, 4, 0, 7, 0, 1, ERR_UNSUPPORTED_DEPTH},
        {"outside", 8, 8, 0, 8, 0, 1, ERR_BAD_REQUEST},
        // Rows that validation's 16-bit stride check lets past the stride.
        {"24-bit row of 65538 bytes, stride 2", 21846, 24, 2, 1, 0, 1, ERR_BAD_REQUEST},
        {"and a bad value", 21846, 24, 2, 1, 0, 300, ERR_BAD_REQUEST},
        {"1-bit partial last byte beyond the stride", 100, 1, 12, 99, 0, 1, ERR_BAD_REQUEST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(c.width, 2, c.bitCount, c.stride, 0, 0x11);
        bitmap.header.biCompression = c.compression;
        BitmapRequest request = bitmap.Request(0, 0, c.right, 1, false);
        const std::vector<uint8_t> before = PixelsOf(bitmap);
        EXPECT_EQ(c.status, zeroimage(c.value, &request));
        EXPECT_EQ(before, PixelsOf(bitmap));
        EXPECT_TRUE(bitmap.GuardsIntact());
    }
}

TEST(Fill, OneBitRowEndingInsideTheStrideIsFilled) {
    // The same 1-bit bitmap as the refused one, with a rectangle that ends in byte 11.
    HostBitmap bitmap(100, 2, 1, 12, 0, 0x00);
    BitmapRequest request = bitmap.Request(0, 0, 95, 1, false);
    ASSERT_EQ(ERR_NONE, zeroimage(1, &request));
    EXPECT_EQ(Expected(bitmap, 0, 1, 0, 11, 0xFF), PixelsOf(bitmap));
    EXPECT_TRUE(bitmap.GuardsIntact());
}

TEST(Fill, MissingRequestPixelsOrHeaderAreRefused) {
    EXPECT_EQ(ERR_BAD_REQUEST, zeroimage(0, nullptr));
    HostBitmap bitmap(4, 2, 8, 0, 0, 0x11);
    BitmapRequest request = bitmap.Request(0, 0, 3, 1);
    request.pixels = nullptr;
    EXPECT_EQ(ERR_BAD_REQUEST, zeroimage(0, &request));
    request = bitmap.Request(0, 0, 3, 1);
    request.header = nullptr;
    EXPECT_EQ(ERR_BAD_REQUEST, zeroimage(0, &request));
    EXPECT_EQ(std::vector<uint8_t>(bitmap.PixelBytes(), 0x11), PixelsOf(bitmap));
}

TEST(Fill, OneBitRectangleKeepsEveryOtherPixel) {
    // Only the lowest bit of the value counts at 1 bit per pixel.
    const struct {
        const char *name;
        uint16_t left, right;
        int32_t value;
    } cases[] = {{"value 2 clears", 3, 17, 2}, {"value 3 sets", 3, 17, 3},         {"one pixel", 9, 9, 1},
                 {"within one byte", 1, 6, 0}, {"from a byte boundary", 8, 23, 1}, {"the whole row", 0, 39, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(40, 3, 1, 0, 0, 0xA6);  // 5 bytes a row, stride 8
        std::vector<uint8_t> expected = PixelsOf(bitmap);
        for (uint32_t row = 0; row < 2; ++row) {  // picture rows 0 and 1 are buffer rows 2 and 1
            uint8_t *line = expected.data() + (2 - row) * bitmap.stride;
            for (uint32_t x = c.left; x <= c.right; ++x) SetBit(line, x, (c.value & 1) != 0);
        }
        BitmapRequest request = bitmap.Request(c.left, 0, c.right, 1, false);
        ASSERT_EQ(ERR_NONE, zeroimage(c.value, &request));
        EXPECT_EQ(expected, PixelsOf(bitmap));
        EXPECT_TRUE(bitmap.GuardsIntact());
    }
}

TEST(CopyBits, NamedCases) {
    const struct {
        const char *name;
        std::vector<uint8_t> row;
        size_t at;  // the row byte that holds the run's first bit, passed as dst
        uint16_t start;
        int16_t n;
        uint8_t source;  // every source byte
        std::vector<uint8_t> after;
    } cases[] = {
        {"columns 3 to 4 cleared", {0xFF}, 0, 3, 2, 0x00, {0xE7}},
        {"column 1 set", {0x00}, 0, 1, 1, 0xFF, {0x40}},
        {"columns 6 to 9 set across two bytes", {0x00, 0x00}, 0, 6, 4, 0xFF, {0x03, 0xC0}},
        {"from bit 1, bit 0 kept set", {0xFF}, 0, 1, 7, 0x00, {0x80}},
        {"from bit 1, bit 0 kept clear", {0x00}, 0, 1, 7, 0xFF, {0x7F}},
        {"16 set from a byte boundary", {0x5A, 0x00, 0x00, 0x5A}, 1, 8, 16, 0xFF, {0x5A, 0xFF, 0xFF, 0x5A}},
        {"16 cleared from a byte boundary", {0xA5, 0xFF, 0xFF, 0xA5}, 1, 8, 16, 0x00, {0xA5, 0x00, 0x00, 0xA5}},
        {"start counts only its low 3 bits", {0x00, 0x00}, 0, 8 * 1000 + 2, 3, 0xFF, {0x38, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> row = c.row;
        const std::vector<uint8_t> source((c.n + 7) / 8, c.source);
        CopyBits(row.data() + c.at, source.data(), c.start, c.n);
        EXPECT_EQ(c.after, row);
    }
}

TEST(CopyBits, MatchesABitByBitCopyForEveryStartAndLength) {
    // Exactly sized buffers, so that the sanitizer build catches a byte read or written past them.
    for (uint16_t start = 0; start < 8; ++start) {
        for (int16_t n = 1; n <= 40; ++n) {
            SCOPED_TRACE(testing::Message() << "start " << start << ", n " << n);
            const size_t touched = (start + static_cast<size_t>(n) - 1) / 8 + 1;
            std::vector<uint8_t> source((n + 7) / 8);
            for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(0x9B * (i + 1) + n);
            std::vector<uint8_t> row(touched);
            for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(0x5D * (i + 3) + start);
            std::vector<uint8_t> expected = row;
            for (int16_t b = 0; b < n; ++b) SetBit(expected.data(), start + b, BitAt(source.data(), b));
            CopyBits(row.data(), source.data(), start, n);
            ASSERT_EQ(expected, row);
        }
    }
}
