// Inside the write pipeline: the captured request and the pixel source the encoder draws from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/exports.h"
#include "storage/storage.h"

struct SourceBitmap {
    BitmapRequest request;  // the validated request; RequestPixel reads its pixels, corners and stride
    int32_t bitmapHeight;   // the header's whole biHeight, positive after validation
};

// Set completely by EncodeRequest at the start of every write; read by RequestPixel until the
// stream is written. Zero at load.
extern thread_local SourceBitmap sourceBitmap;

// Captures the validated 8-bit request and its palette, then writes the stream on the open channel.
[[nodiscard]] int16_t EncodeRequest(BlockHandle channel, const BitmapRequest *request);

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

// The colour index at column x and row y of the rectangle, counted from its top-left corner; 0 for
// a position outside it.
inline uint16_t RequestPixel(uint16_t x, uint16_t y) {
    const BitmapRequest &request = sourceBitmap.request;
    const uint32_t column = static_cast<uint32_t>(request.left) + x;
    const uint32_t row = static_cast<uint32_t>(request.top) + y;
    if (column > request.right || row > request.bottom) return 0;
    return RequestRow(y)[x];
}
