// The bytes around the image data of a written stream. No buffering here: the channel sees one
// write per field of the layout.
#include "writer/stream_layout.h"

#include <cassert>

#include "writer/byte_sink.h"
#include "writer/lzw_encoder.h"
#include "writer/pixel_order.h"

namespace {

constexpr uint8_t SIGNATURE[6] = {'G', 'I', 'F', '8', '7', 'a'};
constexpr uint8_t IMAGE_SEPARATOR = 0x2C;
constexpr uint8_t TRAILER = 0x3B;

}  // namespace

// Set by EncodeRequest for every write, all 768 entries; read by WriteStreamHead. Each thread's own.
thread_local WriterPalette writerPalette;

int16_t WriteStreamHead(BlockHandle channel, uint16_t width, uint16_t height, uint16_t background,
                        uint16_t bitsPerPixel) {
    assert(bitsPerPixel >= 1 && bitsPerPixel <= 8);
    const auto sizeBits = static_cast<uint8_t>(bitsPerPixel - 1);
    // Global table present, colour resolution and table size both bitsPerPixel - 1, not sorted.
    const auto screenFields = static_cast<uint8_t>(0x80 | (sizeBits << 4) | sizeBits);
    const uint8_t screenTail[3] = {screenFields, static_cast<uint8_t>(background), 0 /* aspect ratio */};

    int16_t status = WriteBytes(channel, SIGNATURE, sizeof SIGNATURE);
    if (status != ERR_NONE) return status;
    status = PutLE16(width, channel);
    if (status != ERR_NONE) return status;
    status = PutLE16(height, channel);
    if (status != ERR_NONE) return status;
    for (const uint8_t byte : screenTail) {
        status = PutByte(byte, channel);
        if (status != ERR_NONE) return status;
    }
    const auto entries = static_cast<uint16_t>(1u << bitsPerPixel);
    const WriterPalette &palette = *Opaque(&writerPalette);
    for (uint16_t i = 0; i < entries; ++i) {
        const uint8_t rgb[3] = {static_cast<uint8_t>(palette.red[i]), static_cast<uint8_t>(palette.green[i]),
                                static_cast<uint8_t>(palette.blue[i])};
        for (const uint8_t byte : rgb) {
            status = PutByte(byte, channel);
            if (status != ERR_NONE) return status;
        }
    }
    status = PutByte(IMAGE_SEPARATOR, channel);
    if (status != ERR_NONE) return status;
    // The image covers the whole screen from its top-left corner.
    const uint16_t words[4] = {0, 0, pixelCursor.width, pixelCursor.height};
    for (const uint16_t word : words) {
        status = PutLE16(word, channel);
        if (status != ERR_NONE) return status;
    }
    status = PutByte(0x00, channel);  // no local table, not interlaced, not sorted
    if (status != ERR_NONE) return status;
    return PutByte(static_cast<uint8_t>(MinimumCodeSize(bitsPerPixel)), channel);
}

int16_t WriteStreamTail(BlockHandle channel) {
    const int16_t status = PutByte(0x00, channel);  // block terminator
    if (status != ERR_NONE) return status;
    return PutByte(TRAILER, channel);
}

int16_t WriteGifStream(BlockHandle channel, uint16_t width, uint16_t height, uint16_t background,
                       uint16_t bitsPerPixel) {
    StartPixelCursor(width, height);
    int16_t status = WriteStreamHead(channel, width, height, background, bitsPerPixel);
    if (status != ERR_NONE) return status;
    status = LzwEncode(static_cast<int16_t>(MinimumCodeSize(bitsPerPixel) + 1), channel);
    if (status != ERR_NONE) return status;
    return WriteStreamTail(channel);
}
