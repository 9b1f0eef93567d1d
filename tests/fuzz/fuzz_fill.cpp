// zeroimage with random 1-, 8- and 24-bit headers, rectangles, strides and values: the bitmap lies
// between guard zones and must afterwards equal a plain per-pixel fill of the rectangle, or be
// untouched when the request is refused.
#include <algorithm>
#include <cstring>

#include "storage/storage.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fault_platform.h"

namespace {

constexpr size_t MAX_PIXEL_BYTES = 1 << 17;  // keeps an execution well under a millisecond

uint32_t MinimalRowBytes(uint32_t bits, uint32_t width) {
    return static_cast<uint32_t>((static_cast<uint64_t>(bits) * width + 7) / 8);
}

// The reference: each pixel of the rectangle set on its own, picture row r at buffer row
// biHeight - 1 - r.
void ReferenceFill(std::vector<uint8_t> &pixels, const BITMAPINFOHEADER &header, const BitmapRequest &request,
                   uint8_t value) {
    for (uint32_t row = request.top; row <= request.bottom; ++row) {
        uint8_t *line =
            pixels.data() + static_cast<size_t>(header.biHeight - 1 - static_cast<int32_t>(row)) * request.stride;
        for (uint32_t x = request.left; x <= request.right; ++x) {
            if (header.biBitCount == 1) {
                const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
                line[x / 8] = (value & 1) != 0 ? (line[x / 8] | bit) : (line[x / 8] & ~bit);
            } else if (header.biBitCount == 8) {
                line[x] = value;
            } else {
                std::memset(line + 3 * static_cast<size_t>(x), value, 3);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t shape = in.U8();
    static const uint16_t depths[] = {1, 8, 24, 8, 1, 24, 4, 32};
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biPlanes = 1;
    header.biBitCount = (shape & 0x80) != 0 ? in.U16() : depths[shape & 7];
    header.biWidth = (shape & 0x40) != 0 ? static_cast<int32_t>(in.U32()) : static_cast<int32_t>(1 + in.Below(40000));
    header.biCompression = (shape & 0x20) != 0 ? in.U8() : 0;
    const uint8_t heightByte = in.U8();
    header.biHeight = heightByte == 0 ? -static_cast<int32_t>(in.U8()) : heightByte;

    // The stride: the smallest that holds a row, nudged either way so that validation sees both.
    const uint32_t rowBytes =
        header.biWidth > 0 ? MinimalRowBytes(header.biBitCount, static_cast<uint32_t>(header.biWidth)) : 0;
    const int32_t nudge = static_cast<int8_t>(in.U8());
    const int64_t wanted =
        (shape & 0x10) != 0 ? in.U16() : static_cast<int64_t>(std::min<uint32_t>(rowBytes, 65535)) + nudge / 16;
    const auto stride = static_cast<uint16_t>(std::clamp<int64_t>(wanted, 0, 65535));
    size_t rows = header.biHeight > 0 ? static_cast<size_t>(header.biHeight) : 0;
    if (rows * stride > MAX_PIXEL_BYTES) {
        rows = MAX_PIXEL_BYTES / stride;
        header.biHeight = static_cast<int32_t>(rows);
    }

    const uint16_t span = static_cast<uint16_t>(header.biWidth > 0 ? std::min<int32_t>(header.biWidth, 65000) : 64);
    BitmapRequest request{};
    request.left = static_cast<uint16_t>(in.U16() % (span + 8));
    request.right = static_cast<uint16_t>(in.U16() % (span + 8));
    request.top = static_cast<uint16_t>(in.U16() % (rows + 4));
    request.bottom = static_cast<uint16_t>(in.U16() % (rows + 4));
    request.stride = stride;
    const uint8_t valueByte = in.U8();
    const int32_t value = (shape & 0x08) != 0 ? static_cast<int32_t>(in.U32()) : valueByte;
    const bool nullHeader = (shape & 0x07) == 7 && (valueByte & 1) != 0;
    const uint8_t failAt = in.U8() >= 0xF0 ? 1 : 0;

    GuardedBuffer pixels(rows * stride, in.U8());
    // Patterned pixels, so that a fill of the wrong bits or bytes shows.
    for (size_t i = 0; i < pixels.Size(); ++i) pixels.Data()[i] = static_cast<uint8_t>(pixels.Data()[i] + i * 37);
    const std::vector<uint8_t> before = pixels.Copy();
    request.pixels = pixels.Data();
    request.header = nullHeader ? nullptr : &header;
    const BitmapRequest asked = request;

    ResetAllocationProbe(failAt);
    const int16_t status = zeroimage(value, &request);
    const AllocationProbe probe = allocationProbe;
    ResetAllocationProbe();

    FUZZ_CHECK(pixels.Intact(), "write outside the bitmap (status %d)", status);
    FUZZ_CHECK(probe.live == 0, "%d allocations not freed", probe.live);
    FUZZ_CHECK(StatusIn(status, {ERR_NONE, ERR_BAD_REQUEST, ERR_COMPRESSED_BITMAP, ERR_UNSUPPORTED_DEPTH,
                                 ERR_BAD_FILL_VALUE, ERR_NO_MEMORY}),
               "unexpected status %d", status);
    if (!nullHeader) {
        FUZZ_CHECK(request.left == std::min(asked.left, asked.right) &&
                       request.right == std::max(asked.left, asked.right) &&
                       request.top == std::min(asked.top, asked.bottom) &&
                       request.bottom == std::max(asked.top, asked.bottom),
                   "rectangle not put in order");
    }

    std::vector<uint8_t> expected = before;
    if (status == ERR_NONE) ReferenceFill(expected, header, request, static_cast<uint8_t>(value));
    FUZZ_CHECK(pixels.Copy() == expected, "bitmap differs from the reference fill (status %d)", status);

    // A request that is plainly valid must be filled: stride holds the whole row, the rectangle lies
    // inside the bitmap and its limits, the value is a byte and memory is there.
    const bool plainlyValid =
        !nullHeader && failAt == 0 && header.biCompression == 0 &&
        (header.biBitCount == 1 || header.biBitCount == 8 || header.biBitCount == 24) && header.biWidth > 0 &&
        header.biWidth <= 65535 && stride >= rowBytes && header.biHeight > 0 && request.right < header.biWidth &&
        request.right < (header.biBitCount == 1 ? 32384 : 4048) && request.bottom < header.biHeight &&
        static_cast<int16_t>(value) >= 0 && static_cast<int16_t>(value) <= 255;
    if (plainlyValid) FUZZ_CHECK(status == ERR_NONE, "valid request refused with %d", status);
    return 0;
}
