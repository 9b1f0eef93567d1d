// The rectangle fill behind zeroimage: byte rows at 8 and 24 bits, masked bit runs at 1 bit.
#include "host/fill.h"

#include "host/host.h"
#include "storage/storage.h"

namespace {

// Entry s keeps the s bits before a run that begins at bit s of its first byte (bit 0 highest).
constexpr uint8_t KeepLeftMask[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
// Entry e keeps the 7 - e bits after a run whose last bit is bit e of its last byte.
constexpr uint8_t KeepRightMask[8] = {0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};

}  // namespace

void CopyBits(uint8_t *dst, const uint8_t *src, uint16_t start, int16_t n) {
    const unsigned s = start % 8;
    const unsigned last = s + static_cast<unsigned>(n) - 1;
    const unsigned e = last % 8;
    const unsigned lastByte = last / 8;
    // Taken before any byte is written, so it survives when the first and last byte coincide.
    const uint8_t keep = dst[lastByte] & KeepRightMask[e];
    dst[0] &= KeepLeftMask[s];
    int k = n;
    unsigned i = 0;
    unsigned j = 0;
    for (;;) {
        dst[i] |= static_cast<uint8_t>(src[j] >> s);
        k += static_cast<int>(s) - 8;
        if (k <= 0) break;
        ++i;
        dst[i] = static_cast<uint8_t>(src[j] << (8 - s));
        k -= static_cast<int>(s);
        if (k <= 0) break;
        ++j;
    }
    dst[lastByte] = static_cast<uint8_t>((dst[lastByte] & ~KeepRightMask[e]) | keep);
}

int16_t FillRectangle(int16_t value, BitmapRequest *request) {
    const int16_t status = ValidateFillRequest(request);
    if (status != ERR_NONE) return status;
    // Validation bounds the rectangle by a 16-bit stride check only; refuse rows it lets past. A
    // rectangle failure, so it is reported ahead of the value, as validation's are.
    if (!RectangleFitsStride(request)) return ERR_BAD_REQUEST;
    if (value < 0 || value > 255) return ERR_BAD_FILL_VALUE;

    const BITMAPINFOHEADER *header = request->header;
    const uint32_t rows = static_cast<uint32_t>(request->bottom - request->top) + 1;
    const uint32_t columns = static_cast<uint32_t>(request->right - request->left) + 1;
    const uint32_t bits = header->biBitCount;
    const size_t stride = request->stride;
    // biHeight > bottom >= top after validation, so the row index is not negative.
    const uint64_t firstRow = static_cast<uint64_t>(header->biHeight) - request->top - 1;
    uint8_t *const columnStart = request->pixels + (bits * request->left) / 8;
    // The next row of the picture lies stride bytes lower in the buffer.
    auto rowAt = [&](uint32_t row) { return columnStart + static_cast<size_t>((firstRow - row) * stride); };

    if (bits >= 8) {
        const uint32_t count = (bits / 8) * columns;
        for (uint32_t row = 0; row < rows; ++row) FillBytes(rowAt(row), value, count);
        return ERR_NONE;
    }

    const uint32_t n = (columns + 7) / 8;
    auto *scratch = static_cast<uint8_t *>(ScratchAlloc(n + 4));
    if (scratch == nullptr) return ERR_NO_MEMORY;
    FillBytes(scratch, (value & 1) != 0 ? 0xFF : 0x00, n);
    for (uint32_t row = 0; row < rows; ++row) {
        CopyBits(rowAt(row), scratch, request->left, static_cast<int16_t>(columns));
    }
    ScratchFree(scratch);
    return ERR_NONE;
}
