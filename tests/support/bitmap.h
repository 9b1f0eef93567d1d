// A host's 8-, 1- or 24-bit bitmap for tests: header, bottom-up pixel rows and palette, with guard
// bytes around the pixels and palette so that any write outside them shows.
#pragma once

#include <cstdint>
#include <vector>

#include "giffilter/exports.h"

class HostBitmap {
public:
    static constexpr uint8_t GUARD = 0xA5;
    static constexpr size_t GUARD_BYTES = 64;

    // stride 0: the smallest stride the header allows, rounded up to 4 bytes as hosts do.
    HostBitmap(int32_t width, int32_t height, uint16_t bitCount = 8, uint16_t stride = 0, size_t paletteEntries = 256,
               uint8_t fill = 0xCC);

    // A request for the rectangle, with the palette (or none) and this bitmap's header.
    BitmapRequest Request(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, bool withPalette = true);
    BitmapRequest Whole(bool withPalette = true);

    // Byte x of picture row r (rows counted from the top; stored bottom-up).
    uint8_t &At(uint32_t x, uint32_t row);
    uint8_t *Row(uint32_t row);
    // The picture's rows top first, width bytes each (8-bit bitmaps).
    std::vector<uint8_t> TopDownIndices() const;

    BITMAPINFOHEADER header{};
    uint16_t stride;
    std::vector<RGBQUAD> Palette() const;
    RGBQUAD *PaletteData() { return reinterpret_cast<RGBQUAD *>(paletteBytes_.data() + GUARD_BYTES); }
    uint8_t *Pixels() { return pixelBytes_.data() + GUARD_BYTES; }
    const std::vector<uint8_t> &PixelBytesWithGuards() const { return pixelBytes_; }
    size_t PixelBytes() const { return pixelBytes_.size() - 2 * GUARD_BYTES; }
    bool GuardsIntact() const;

private:
    std::vector<uint8_t> pixelBytes_;
    std::vector<uint8_t> paletteBytes_;
    size_t paletteEntries_;
};
