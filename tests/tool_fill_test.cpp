// fill through the tool: zeroimage on 1-, 8- and 24-bit BMP files, and what it refuses.
#include <gtest/gtest.h>

#include "giffilter/status.h"
#include "tests/support/files.h"
#include "tests/support/tool.h"

namespace {

// Rows of bytes that differ everywhere, so that any byte the fill should not touch shows.
TestImage NoisyImage(int width, int height, int bitCount) {
    TestImage image;
    image.width = width;
    image.height = height;
    image.bitCount = bitCount;
    image.rows.resize(image.RowBytes() * height);
    // 37 is odd, so the byte values repeat only after 256 steps: the first three are 11, 48 and
    // 85. A row or byte written to the wrong place therefore shows up in the comparison.
    for (size_t i = 0; i < image.rows.size(); ++i) image.rows[i] = static_cast<uint8_t>(i * 37 + 11);
    // A 24-bit image has no palette and a 1-bit image has two entries. Any other depth gets 256,
    // so a caller asking for 4 bits has to cut the palette down itself.
    const int entries = bitCount == 24 ? 0 : (bitCount == 1 ? 2 : 256);
    for (int i = 0; i < entries; ++i)
        image.palette.push_back(Rgb{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3), 9});
    return image;
}

// The image with its rectangle set to value, as a fill of that depth must leave it.
TestImage Filled(TestImage image, int left, int top, int right, int bottom, int value) {
    // Both ends are inclusive: columns 2 to 9 are eight columns. The corners must arrive in order,
    // since a left greater than right, or a top greater than bottom, would change nothing. The
    // image is a parameter by value, so the caller's copy stays as it was.
    for (int y = top; y <= bottom; ++y) {
        uint8_t *row = image.rows.data() + image.RowBytes() * y;
        for (int x = left; x <= right; ++x) {
            if (image.bitCount == 8) {
                row[x] = static_cast<uint8_t>(value);
            } else if (image.bitCount == 24) {
                // All three bytes take the same value, so a fill makes a grey and the channel
                // order does not matter.
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<uint8_t>(value);
            } else {
                // The leftmost pixel is the highest bit of its byte: x = 3 gives byte 0 and mask
                // 0x10, x = 8 gives byte 1 and mask 0x80.
                const auto bit = static_cast<uint8_t>(0x80 >> (x % 8));
                // Only the masked bit changes, so neighbours in the same byte survive. With value
                // 3 the low bit is 1, and columns 6 to 9 set 0x03 in the first byte and 0xC0 in
                // the second.
                row[x / 8] = static_cast<uint8_t>((value & 1) != 0 ? row[x / 8] | bit : row[x / 8] & ~bit);
            }
        }
    }
    return image;
}

}  // namespace

TEST(ToolFill, SetsExactlyTheRectangleAtEachDepth) {
    TempDir dir;
    const struct {
        const char *name;
        int bitCount;
        // The text handed to the tool, kept apart from the sorted bounds that follow: "9,5,2,1"
        // must act as columns 2 to 9 and rows 1 to 5.
        std::string rect;
        int left, top, right, bottom;
        int value;
    } cases[] = {
        {"8 bits", 8, "2,1,9,5", 2, 1, 9, 5, 7},
        {"8 bits, corners reversed", 8, "9,5,2,1", 2, 1, 9, 5, 200},
        {"24 bits: a grey", 24, "0,3,12,3", 0, 3, 12, 3, 128},
        {"1 bit across a byte boundary", 1, "3,0,12,6", 3, 0, 12, 6, 0},
        {"1 bit: only the lowest bit counts", 1, "6,2,9,4", 6, 2, 9, 4, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A width of 13 fills no whole number of bytes at 1 bit and no multiple of four bytes at
        // any of these depths, so each BMP row carries padding. Column 12 is the last one, which
        // two of the cases reach.
        const TestImage image = NoisyImage(13, 7, c.bitCount);
        WriteFileBytes(dir.File("in.bmp"), BmpBytes(image));
        const ToolResult result =
            RunTool({"fill", dir.File("in.bmp"), dir.File("out.bmp"), std::to_string(c.value), "--rect", c.rect});
        // Fatal, because the cases share one folder: after a failed run, the out.bmp read below
        // could be the previous case's.
        ASSERT_EQ(0, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos,
                  result.out.find("columns " + std::to_string(c.left) + " to " + std::to_string(c.right) + ", rows " +
                                  std::to_string(c.top) + " to " + std::to_string(c.bottom)))
            << result.out;
        TestImage out;
        ASSERT_TRUE(ReadBmp(dir.File("out.bmp"), &out));
        const TestImage expected = Filled(image, c.left, c.top, c.right, c.bottom, c.value);
        EXPECT_EQ(c.bitCount, out.bitCount);
        // Compares the whole picture, so a byte changed outside the rectangle fails as surely as
        // one missed inside it.
        EXPECT_EQ(expected.rows, out.rows);
        EXPECT_EQ(expected.palette, out.palette);
    }
}

TEST(ToolFill, RefusalsWriteNoOutput) {
    TempDir dir;
    WriteFileBytes(dir.File("in.bmp"), BmpBytes(NoisyImage(13, 7, 8)));
    TestImage fourBit = NoisyImage(13, 7, 4);
    // NoisyImage gives 256 entries at this depth, while four bits can index only 16.
    fourBit.palette.resize(16);
    WriteFileBytes(dir.File("four.bmp"), BmpBytes(fourBit));
    const struct {
        const char *name;
        std::string in;
        std::string value;
        std::string rect;
        // 1 for a value or rectangle that is refused, 2 for an input that cannot be used. At 13 x
        // 7 the last column is 12 and the last row is 6, so column 13 and row 7 are each one too
        // far.
        int exitCode;
        std::string message;
    } cases[] = {
        {"a value above 255", "in.bmp", "300", "0,0,3,3", 1,
         "in.bmp: " + StatusMeaning(ERR_BAD_FILL_VALUE) + " " + StatusTag(ERR_BAD_FILL_VALUE)},
        {"a negative value", "in.bmp", "-1", "0,0,3,3", 1,
         "in.bmp: " + StatusMeaning(ERR_BAD_FILL_VALUE) + " " + StatusTag(ERR_BAD_FILL_VALUE)},
        {"a rectangle past the bitmap's right edge", "in.bmp", "5", "0,0,13,3", 1,
         "in.bmp: --rect 0,0,13,3 reaches past the image's right edge: the image is 13 x 7 pixels (columns 0 to 12, "
         "rows 0 to 6)"},
        {"a rectangle past the bitmap's bottom edge, corners reversed", "in.bmp", "5", "3,7,0,0", 1,
         "in.bmp: --rect 3,7,0,0 reaches past the image's bottom edge"},
        {"a 4-bit bitmap", "four.bmp", "5", "0,0,3,3", 2, "a 4-bit BMP; fill takes 1-, 8- or 24-bit BMPs"},
        {"a missing input", "none.bmp", "5", "0,0,3,3", 2, "none.bmp: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult result = RunTool({"fill", dir.File(c.in), dir.File("out.bmp"), c.value, "--rect", c.rect});
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
        // No case may create this file, so the shared folder needs no clearing between cases.
        EXPECT_FALSE(FileExists(dir.File("out.bmp")));
    }
}
