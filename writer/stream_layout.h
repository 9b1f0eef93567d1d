// The layout of a written GIF stream: a GIF87a header, a logical screen with a global colour table,
// one non-interlaced image covering the screen, its LZW data, the terminator and the trailer.
#pragma once

#include <cstdint>

#include "storage/storage.h"

// The global colour table as the file holds it: red, green and blue of each entry in turn.
struct WriterPalette {
    uint8_t rgb[3 * 256];
};

// Set completely by EncodeRequest at the start of every write; read by WriteStreamHead.
extern thread_local WriterPalette writerPalette;

// Everything up to and including the LZW minimum code size: header, screen descriptor, 2^bitsPerPixel
// colour table entries, image descriptor, in one channel write. The channel's code when it failed
// or fell short.
[[nodiscard]] int16_t WriteStreamHead(BlockHandle channel, uint16_t width, uint16_t height, uint16_t background,
                                      uint16_t bitsPerPixel);
// The block terminator and the trailer.
[[nodiscard]] int16_t WriteStreamTail(BlockHandle channel);

// The minimum code size for a depth of 1 to 8 bits: the format knows no size below 2.
constexpr int16_t MinimumCodeSize(uint16_t bitsPerPixel) {
    return static_cast<int16_t>(bitsPerPixel > 1 ? bitsPerPixel : 2);
}

// One complete stream on a channel open for writing at the start of an empty file, from the source
// (pixel_order.h). width and height are at least 1; bitsPerPixel is 1 to 8 and every pixel below
// 2^bitsPerPixel. ERR_NONE once the trailer is written; otherwise the first failure's status, after
// which nothing more is written.
[[nodiscard]] int16_t WriteGifStream(BlockHandle channel, uint16_t width, uint16_t height, uint16_t background,
                                     uint16_t bitsPerPixel);
