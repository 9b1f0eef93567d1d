// Request validation: the rectangle, stride, compression and depth checks in their order.
#include <gtest/gtest.h>

#include "host/host.h"

namespace {

uint8_t somePixels[1];  // validation never reads pixels, it only tests the pointer

struct Outcome {
    int16_t status;
    BitmapRequest request;
};

// Fields not passed in, such as the palette, stay zero. The request holds the header by pointer,
// so the header must outlive it; a null header is accepted here, and one test relies on that.
BitmapRequest RequestFor(BITMAPINFOHEADER *header, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                         uint16_t stride) {
    BitmapRequest request{};
    request.pixels = somePixels;
    request.left = left;
    request.top = top;
    request.right = right;
    request.bottom = bottom;
    request.stride = stride;
    request.header = header;
    return request;
}

// Width and height are signed and stored as given, so a row can ask for a negative height or one
// wider than 16 bits. The checks under test then see exactly those values.
BITMAPINFOHEADER Header(int32_t width, int32_t height, uint16_t bitCount, uint32_t compression = 0) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    header.biCompression = compression;
    return header;
}

}  // namespace

TEST(Validation, RectangleStrideCompressionAndDepth) {
    // Limits are probed in pairs, the last accepted value and the first refused one. For 4, 8 and
    // 24 bits the right edge must stay below 4048; for 1 bit the limit is 32384, which is 8 x
    // 4048. The bottom must stay below 32768 even when the bitmap is taller.
    const struct {
        const char *name;
        // A height of -100 has 65436 as its low 16 bits, so a bottom of 0 would fit under it; the
        // top-down row therefore passes only if the sign is checked as well. A width of 65536
        // leaves 0 in its low 16 bits, so even a right edge of 0 is outside.
        int32_t width, height;
        uint16_t bitCount;
        uint32_t compression;
        // Left and top are 0 in all rows. The smallest stride accepted is itself cut to 16 bits:
        // 24 x 21846 / 8 = 65538, which leaves 2, so a stride of 2 passes. For 1 bit and width 100
        // the quotient 12.5 becomes 12.
        uint16_t right, bottom, stride;
        // The two columns differ only for uncompressed 1-bit bitmaps that pass the rectangle and
        // stride checks: the fill takes them, the other validator answers ERR_UNSUPPORTED_DEPTH.
        int16_t request, fill;  // ValidateRequest, ValidateFillRequest
    } cases[] = {
        {"valid 8-bit", 100, 50, 8, 0, 99, 49, 100, ERR_NONE, ERR_NONE},
        {"right at the width", 100, 50, 8, 0, 100, 49, 100, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"bottom at the height", 100, 50, 8, 0, 99, 50, 100, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"8-bit right below the limit", 5000, 10, 8, 0, 4047, 9, 5000, ERR_NONE, ERR_NONE},
        {"8-bit right at the limit", 5000, 10, 8, 0, 4048, 9, 5000, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"24-bit right below the limit", 5000, 10, 24, 0, 4047, 9, 15000, ERR_NONE, ERR_NONE},
        {"24-bit right at the limit", 5000, 10, 24, 0, 4048, 9, 15000, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"1-bit right below its limit", 40000, 10, 1, 0, 32383, 9, 5000, ERR_UNSUPPORTED_DEPTH, ERR_NONE},
        {"1-bit right at its limit", 40000, 10, 1, 0, 32384, 9, 5000, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"4-bit has the 8-bit limit", 5000, 10, 4, 0, 4048, 9, 2500, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"bottom below the row limit", 10, 40000, 8, 0, 9, 32767, 12, ERR_NONE, ERR_NONE},
        {"bottom at the row limit", 10, 40000, 8, 0, 9, 32768, 12, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"top-down bitmap", 100, -100, 8, 0, 0, 0, 100, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"no rows", 100, 0, 8, 0, 0, 0, 100, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        // Width and height bound the corners by their low 16 bits only.
        {"width's low 16 bits", 65536 + 100, 10, 8, 0, 99, 9, 100, ERR_NONE, ERR_NONE},
        {"past the width's low 16 bits", 65536 + 100, 10, 8, 0, 100, 9, 100, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"width 65536", 65536, 10, 8, 0, 0, 9, 65535, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"height's low 16 bits", 10, 65536 + 10, 8, 0, 9, 9, 12, ERR_NONE, ERR_NONE},
        {"past the height's low 16 bits", 10, 65536 + 10, 8, 0, 9, 10, 12, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        // Stride: bits times width over 8, truncated.
        {"8-bit stride exact", 100, 10, 8, 0, 99, 9, 100, ERR_NONE, ERR_NONE},
        {"8-bit stride short", 100, 10, 8, 0, 99, 9, 99, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"24-bit stride exact", 100, 10, 24, 0, 99, 9, 300, ERR_NONE, ERR_NONE},
        {"24-bit stride short", 100, 10, 24, 0, 99, 9, 299, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"1-bit stride truncated", 100, 10, 1, 0, 0, 9, 12, ERR_UNSUPPORTED_DEPTH, ERR_NONE},
        {"1-bit stride short", 100, 10, 1, 0, 0, 9, 11, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"24-bit row past 65535 bytes wraps", 21846, 10, 24, 0, 0, 9, 2, ERR_NONE, ERR_NONE},
        // 3 x 0x2AAAAAAB wraps to -2147483647 as a signed 32-bit product; / 8 truncates to
        // -268435455, whose low 16 bits are 1.
        {"wrapped product's quotient", 0x2AAAAAAB, 10, 3, 0, 0, 9, 0, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"wrapped product's quotient met", 0x2AAAAAAB, 10, 3, 0, 0, 9, 1, ERR_UNSUPPORTED_DEPTH, ERR_UNSUPPORTED_DEPTH},
        // Depth and compression come after every rectangle and stride check; compression wins.
        {"4-bit", 100, 10, 4, 0, 99, 9, 50, ERR_UNSUPPORTED_DEPTH, ERR_UNSUPPORTED_DEPTH},
        {"16-bit", 100, 10, 16, 0, 99, 9, 200, ERR_UNSUPPORTED_DEPTH, ERR_UNSUPPORTED_DEPTH},
        {"32-bit", 100, 10, 32, 0, 99, 9, 400, ERR_UNSUPPORTED_DEPTH, ERR_UNSUPPORTED_DEPTH},
        {"4-bit compressed", 100, 10, 4, 2, 99, 9, 50, ERR_COMPRESSED_BITMAP, ERR_COMPRESSED_BITMAP},
        {"4-bit outside", 100, 10, 4, 0, 100, 9, 50, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"8-bit compressed", 100, 10, 8, 1, 99, 9, 100, ERR_COMPRESSED_BITMAP, ERR_COMPRESSED_BITMAP},
        {"1-bit compressed", 100, 10, 1, 1, 99, 9, 12, ERR_COMPRESSED_BITMAP, ERR_COMPRESSED_BITMAP},
        {"compressed and outside", 100, 10, 8, 1, 100, 9, 100, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
        {"compressed and stride short", 100, 10, 8, 1, 99, 9, 99, ERR_BAD_REQUEST, ERR_BAD_REQUEST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BITMAPINFOHEADER header = Header(c.width, c.height, c.bitCount, c.compression);
        BitmapRequest request = RequestFor(&header, 0, 0, c.right, c.bottom, c.stride);
        EXPECT_EQ(c.request, ValidateRequest(&request));
        // Built anew because a validator may rewrite the corners of the request it is given, and
        // the second must not start from the first one's result.
        request = RequestFor(&header, 0, 0, c.right, c.bottom, c.stride);
        EXPECT_EQ(c.fill, ValidateFillRequest(&request));
    }
}

TEST(Validation, ReversedCornersAreSwappedAndStaySwappedOnFailure) {
    // In each row both pairs are reversed. The bounds are judged after the swap: 150 becomes the
    // right edge and fails against width 100, 70 becomes the bottom and fails against height 50,
    // while 10 and 7 fit.
    const struct {
        const char *name;
        uint16_t left, top, right, bottom;
        int16_t status;
    } cases[] = {{"inside", 10, 7, 5, 3, ERR_NONE},
                 {"right beyond the width", 150, 7, 5, 3, ERR_BAD_REQUEST},
                 {"bottom beyond the height", 10, 70, 5, 3, ERR_BAD_REQUEST}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both validators have the same signature, so one loop covers them and holds them to the
        // same swapping behaviour.
        for (auto validate : {ValidateRequest, ValidateFillRequest}) {
            BITMAPINFOHEADER header = Header(100, 50, 8);
            BitmapRequest request = RequestFor(&header, c.left, c.top, c.right, c.bottom, 100);
            EXPECT_EQ(c.status, validate(&request));
            // Compared crosswise, on failure too: a caller whose request is refused finds it
            // already reordered, with left 5 and right 150 in the second row.
            EXPECT_EQ(c.right, request.left);
            EXPECT_EQ(c.left, request.right);
            EXPECT_EQ(c.bottom, request.top);
            EXPECT_EQ(c.top, request.bottom);
        }
    }
}

TEST(Validation, NullHeaderIsRefusedAndNullPixelsPassUnexamined) {
    for (auto validate : {ValidateRequest, ValidateFillRequest}) {
        // The corners are reversed on purpose: had the validator gone as far as the swap, left
        // would read 5 and top 3.
        BitmapRequest request = RequestFor(nullptr, 10, 7, 5, 3, 100);
        EXPECT_EQ(ERR_BAD_REQUEST, validate(&request));
        EXPECT_EQ(10, request.left);
        EXPECT_EQ(7, request.top);

        // Not even the header is looked at: callers refuse such a request themselves.
        request.pixels = nullptr;
        // The header is still null here, yet the answer changes from ERR_BAD_REQUEST to ERR_NONE,
        // so the pixel pointer is tested before the header. ERR_NONE alone therefore does not tell
        // a caller that either pointer can be used.
        EXPECT_EQ(ERR_NONE, validate(&request));
        // Left 10 and right 5 are still reversed, so on this path ERR_NONE does not promise
        // ordered corners either.
        EXPECT_EQ(10, request.left);
        EXPECT_EQ(5, request.right);
    }
}
