// The bytes around the image data of a written stream: the head (header, screen, colour table,
// image descriptor and code size) laid out in memory and written in one channel write, and the
// tail in another.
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

namespace {

constexpr uint32_t HEAD_FIXED_BYTES = 6 + 7 + 10 + 1;  // signature, screen, descriptor, code size

uint8_t *PutLE16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    return out + 2;
}

}  // namespace

int16_t WriteStreamHead(BlockHandle channel, uint16_t width, uint16_t height, uint16_t background,
                        uint16_t bitsPerPixel) {
    assert(bitsPerPixel >= 1 && bitsPerPixel <= 8);
    const auto sizeBits = static_cast<uint8_t>(bitsPerPixel - 1);
    const auto entries = static_cast<uint16_t>(1u << bitsPerPixel);
    uint8_t head[HEAD_FIXED_BYTES + 3 * 256];
    uint8_t *out = head;
    for (const uint8_t byte : SIGNATURE) *out++ = byte;
    out = PutLE16(out, width);
    out = PutLE16(out, height);
    // Global table present, colour resolution and table size both bitsPerPixel - 1, not sorted.
    *out++ = static_cast<uint8_t>(0x80 | (sizeBits << 4) | sizeBits);
    *out++ = static_cast<uint8_t>(background);
    *out++ = 0;  // aspect ratio
    out = static_cast<uint8_t *>(CopyBytes(out, Opaque(&writerPalette)->rgb, 3u * entries)) + 3u * entries;
    *out++ = IMAGE_SEPARATOR;
    // The image covers the whole screen from its top-left corner.
    out = PutLE16(out, 0);
    out = PutLE16(out, 0);
    out = PutLE16(out, pixelCursor.width);
    out = PutLE16(out, pixelCursor.height);
    *out++ = 0x00;  // no local table, not interlaced, not sorted
    *out++ = static_cast<uint8_t>(MinimumCodeSize(bitsPerPixel));
    return WriteBytes(channel, head, static_cast<uint16_t>(out - head));
}

int16_t WriteStreamTail(BlockHandle channel) {
    static constexpr uint8_t TAIL[2] = {0x00 /* block terminator */, TRAILER};
    return WriteBytes(channel, TAIL, sizeof TAIL);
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
