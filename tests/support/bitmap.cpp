// Host bitmaps with guard zones for tests.
#include "tests/support/bitmap.h"

#include <algorithm>

// Builds a bitmap in memory as a host would hold it, and the requests that point into it. The
// constructor lays pixels and palette out in two buffers, each between two runs of guard bytes,
// and Pixels and PaletteData point just past the leading run. A request carries raw pointers to
// these buffers and to the header, so the bitmap must outlive it. Callers count rows from the top,
// and the row methods turn that into the stored order.
HostBitmap::HostBitmap(int32_t width, int32_t height, uint16_t bitCount, uint16_t strideBytes, size_t paletteEntries,
                       uint8_t fill)
    : paletteEntries_(paletteEntries) {
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    // Bits round up to whole bytes, then to a multiple of 4: a width of 10 takes 30 bytes and
    // stride 32 at 24 bits, but 2 bytes and stride 4 at 1 bit.
    const uint32_t rowBytes = (static_cast<uint32_t>(width) * bitCount + 7) / 8;
    stride = strideBytes != 0 ? strideBytes : static_cast<uint16_t>((rowBytes + 3) & ~3u);
    // A height of zero or less leaves just the two guard runs, while the header keeps the height
    // as given.
    const size_t rows = height > 0 ? static_cast<size_t>(height) : 0;
    pixelBytes_.assign(rows * stride + 2 * GUARD_BYTES, fill);
    std::fill_n(pixelBytes_.begin(), GUARD_BYTES, GUARD);
    std::fill_n(pixelBytes_.end() - GUARD_BYTES, GUARD_BYTES, GUARD);
    paletteBytes_.assign(paletteEntries * 4 + 2 * GUARD_BYTES, 0x77);
    std::fill_n(paletteBytes_.begin(), GUARD_BYTES, GUARD);
    std::fill_n(paletteBytes_.end() - GUARD_BYTES, GUARD_BYTES, GUARD);
}

BitmapRequest HostBitmap::Request(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, bool withPalette) {
    BitmapRequest request{};
    request.pixels = Pixels();
    request.left = left;
    request.top = top;
    request.right = right;
    request.bottom = bottom;
    request.stride = stride;
    request.palette = withPalette ? PaletteData() : nullptr;
    request.header = &header;
    return request;
}

BitmapRequest HostBitmap::Whole(bool withPalette) {
    // The right and bottom edges are inclusive: a 10 x 5 bitmap gives 9 and 4. Both sides must be
    // at least 1, or the subtraction wraps.
    return Request(0, 0, static_cast<uint16_t>(header.biWidth - 1), static_cast<uint16_t>(header.biHeight - 1),
                   withPalette);
}

uint8_t *HostBitmap::Row(uint32_t row) {
    // With height 5 and stride 12, row 0 starts at offset 48 and row 4 at 0. The row must be below
    // the height; nothing checks it.
    return Pixels() + static_cast<size_t>(header.biHeight - 1 - static_cast<int32_t>(row)) * stride;
}

uint8_t &HostBitmap::At(uint32_t x, uint32_t row) { return Row(row)[x]; }

std::vector<uint8_t> HostBitmap::TopDownIndices() const {
    std::vector<uint8_t> out;
    const uint8_t *pixels = pixelBytes_.data() + GUARD_BYTES;
    for (int32_t row = 0; row < header.biHeight; ++row) {
        const uint8_t *line = pixels + static_cast<size_t>(header.biHeight - 1 - row) * stride;
        // Copies the width and not the stride, so padding bytes stay out of comparisons.
        out.insert(out.end(), line, line + header.biWidth);
    }
    return out;
}

std::vector<RGBQUAD> HostBitmap::Palette() const {
    std::vector<RGBQUAD> out(paletteEntries_);
    std::copy_n(paletteBytes_.data() + GUARD_BYTES, paletteEntries_ * 4, reinterpret_cast<uint8_t *>(out.data()));
    return out;
}

bool HostBitmap::GuardsIntact() const {
    auto intact = [](const std::vector<uint8_t> &bytes) {
        return std::all_of(bytes.begin(), bytes.begin() + GUARD_BYTES, [](uint8_t b) { return b == GUARD; }) &&
               std::all_of(bytes.end() - GUARD_BYTES, bytes.end(), [](uint8_t b) { return b == GUARD; });
    };
    return intact(pixelBytes_) && intact(paletteBytes_);
}
