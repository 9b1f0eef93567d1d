// Where the writer's pixels come from and in which order: the rectangle of the host's bottom-up
// bitmap, left to right within a row, rows from the top, counted down so that the encoder learns
// where the image ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "giffilter/exports.h"
#include "storage/storage.h"

// Returned once every pixel has been delivered; pixel values are 0 to 255, so never mistaken for one.
constexpr uint16_t END_OF_PIXELS = 0xFFFF;

struct SourceBitmap {
    BitmapRequest request;  // the validated request; its pixels, corners and stride are read
    int32_t bitmapHeight;   // the header's whole biHeight, positive after validation
};

// Set by CaptureSource at the start of every write; read through RequestRow until the stream is
// written. Each thread's own.
extern thread_local SourceBitmap sourceBitmap;

// Takes the validated 8-bit request as the source of the pixels.
void CaptureSource(const BitmapRequest *request);

// The rectangle's row y, counted from its top: the address of its pixel in the rectangle's left
// column, with the rest of the row behind it. y is at most bottom - top.
inline const uint8_t *RequestRow(uint16_t y) {
    const SourceBitmap &source = *Opaque(&sourceBitmap);
    const BitmapRequest &request = source.request;
    const uint32_t row = static_cast<uint32_t>(request.top) + y;
    // row <= bottom < biHeight, so the buffer row is not negative; biHeight may exceed 16 bits and
    // stride 32767, so the offset is formed unsigned and wide.
    const auto bufferRow = static_cast<uint64_t>(source.bitmapHeight - 1 - static_cast<int32_t>(row));
    const uint64_t offset = static_cast<uint64_t>(request.stride) * bufferRow + request.left;
    return request.pixels + static_cast<size_t>(offset);
}

struct PixelCursor {
    uint16_t width;      // pixels per row, at least 1
    uint16_t height;     // rows, at least 1
    uint32_t remaining;  // pixels still to deliver; width x height fits, at most 4048 x 32768
    uint16_t column;     // of the next pixel; 0 right after the last pixel of a row
    uint16_t row;        // of the next pixel; equals height once the image is exhausted
};

// Started by WriteGifStream for every stream; advanced by NextPixel, and a row at a time by the
// encoder's row walk (MoveCursorTo); read by the encoder for its progress reports. Each thread's own.
extern thread_local PixelCursor pixelCursor;

void StartPixelCursor(uint16_t width, uint16_t height);

// Moves the cursor past the pixels of its row before column (at most the width), as a pixel at a
// time would; true when that completed the row.
inline bool MoveCursorTo(PixelCursor &cursor, uint32_t column) {
    cursor.remaining -= column - cursor.column;
    if (column != cursor.width) {
        cursor.column = static_cast<uint16_t>(column);
        return false;
    }
    cursor.column = 0;
    ++cursor.row;
    return true;
}

// The next pixel of the source in order, or END_OF_PIXELS without reading once the image is
// exhausted.
[[nodiscard]] uint16_t NextPixel();
