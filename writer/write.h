// Inside the write pipeline: the captured request and the pixel source the encoder draws from.
#pragma once

#include <cstdint>

#include "host/exports.h"

struct SourceBitmap {
    BitmapRequest request;  // the validated request; RequestPixel reads its pixels, corners and stride
    int32_t bitmapHeight;   // the header's whole biHeight, positive after validation
};

// Set completely by EncodeRequest at the start of every write; read by RequestPixel until the
// stream is written. Zero at load.
extern SourceBitmap sourceBitmap;

// Captures the validated 8-bit request and its palette, then writes the stream on the open channel.
[[nodiscard]] int16_t EncodeRequest(BlockHandle channel, const BitmapRequest *request);

// The colour index at column x and row y of the rectangle, counted from its top-left corner; 0 for
// a position outside it.
uint16_t RequestPixel(uint16_t x, uint16_t y);
