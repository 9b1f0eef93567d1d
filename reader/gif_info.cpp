// The signature test and the image information reader: header, screen descriptor and the first
// image descriptor, found by seeks and 256-byte chunks without decoding anything.
#include "reader/reader.h"

#include "storage/storage.h"

namespace {

constexpr uint16_t CHUNK = 256;
constexpr int32_t SCREEN_END = 13;  // header and logical screen descriptor
constexpr uint8_t IMAGE_SEPARATOR = 0x2C;
constexpr uint8_t EXTENSION_INTRODUCER = 0x21;
constexpr int32_t DESCRIPTOR_BYTES = 10;  // separator, position, size and flags
// Scan positions stay below this, so that a chunk, a descriptor and its largest local table past
// any of them still have a signed 32-bit offset.
constexpr int32_t SCAN_LIMIT = INT32_MAX - 4 * CHUNK - 1024;
constexpr int32_t MAX_SUB_BLOCK = 256;  // a length byte and up to 255 data bytes
constexpr uint16_t SKIP_CHUNK_BYTES = 4096;

// The number the three version characters begin with, as a decimal string-to-integer conversion.
int16_t VersionNumber(const uint8_t *version) {
    int i = 0;
    while (i < 3 && (version[i] == ' ' || (version[i] >= '\t' && version[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < 3 && (version[i] == '+' || version[i] == '-')) {
        negative = version[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < 3 && version[i] >= '0' && version[i] <= '9'; ++i) value = value * 10 + (version[i] - '0');
    return static_cast<int16_t>(negative ? -value : value);
}

// Reads CHUNK bytes at pos; the count delivered, or 0 at the end of the file or on a failure.
int32_t ReadChunkAt(BlockHandle channel, int32_t pos, uint8_t *chunk) {
    ChannelSeek(channel, pos, 0);
    const int16_t n = ChannelRead(channel, chunk, CHUNK);
    return n > 0 ? n : 0;
}

}  // namespace

bool IsGifSignature(const uint8_t *bytes, int32_t count) {
    if (count < 6) return false;
    return bytes[0] == 'G' && bytes[1] == 'I' && bytes[2] == 'F' && bytes[3] == '8' && bytes[5] == 'a';
}

int32_t SkipSubBlocks(BlockHandle channel, int32_t offset) {
    // The length bytes are taken from chunks of the file: one read for many sub-blocks. Each step
    // moves forward by at least one byte, and the file ends: the loop is bounded.
    uint8_t chunk[SKIP_CHUNK_BYTES];
    // 64 bits: a chunk that starts near the largest offset ends past it.
    int64_t chunkStart = 0;
    int64_t chunkEnd = 0;  // nothing read yet
    for (;;) {
        if (offset < chunkStart || offset >= chunkEnd) {
            ChannelSeek(channel, offset, 0);
            const int16_t n = ChannelRead(channel, chunk, SKIP_CHUNK_BYTES);
            if (n <= 0) return -1;
            chunkStart = offset;
            chunkEnd = static_cast<int64_t>(offset) + n;
        }
        const uint8_t length = chunk[offset - chunkStart];
        if (offset > INT32_MAX - MAX_SUB_BLOCK) return -1;  // past what a 32-bit offset can address
        offset += 1 + length;
        if (length == 0) return offset;
    }
}

int32_t FindImageDescriptor(BlockHandle channel, int32_t start) {
    uint8_t chunk[CHUNK];
    int32_t pos = start;
    int32_t n = ReadChunkAt(channel, pos, chunk);
    while (n > 0) {
        if (pos > SCAN_LIMIT) return -1;  // offsets are signed 32-bit
        int32_t i = 0;
        for (; i < n; ++i) {
            if (chunk[i] == IMAGE_SEPARATOR) return pos + i;
            if (chunk[i] == EXTENSION_INTRODUCER) break;
        }
        if (i < n) {
            // The label at e + 1 is passed over whatever it is; the chain is stepped by lengths.
            const int32_t next = SkipSubBlocks(channel, pos + i + 2);
            if (next == -1) return -1;
            pos = next;
        } else {
            pos += n;
        }
        n = ReadChunkAt(channel, pos, chunk);
    }
    return -1;
}

int16_t ReadGifInfo(BlockHandle channel, GifStreamInfo *info) {
    if (ChannelOpen(channel, OPEN_READ) < 0) return ERR_OPEN_SOURCE;
    *info = GifStreamInfo{};

    int16_t status = ERR_BAD_GIF;
    uint8_t buffer[CHUNK];
    const int16_t headerBytes = ChannelRead(channel, buffer, CHUNK);
    if (headerBytes >= SCREEN_END && buffer[0] == 'G' && buffer[1] == 'I' && buffer[2] == 'F') {
        info->version = VersionNumber(buffer + 3);
        const uint8_t flags = buffer[10];
        info->colorResolution = static_cast<uint16_t>(((flags >> 4) & 7) + 1);
        info->colorTableBits = static_cast<uint16_t>((flags & 7) + 1);
        info->background = buffer[11];
        if ((flags & 0x80) != 0) {
            info->colorTableOffset = SCREEN_END;
            info->colorTableBytes = static_cast<int16_t>(3 << info->colorTableBits);
        }

        const int32_t d = FindImageDescriptor(channel, SCREEN_END + info->colorTableBytes);
        if (d != -1) {
            ChannelSeek(channel, d, 0);
            // A file that ends inside the descriptor, its local table or before the code size byte
            // is refused: no field is taken from bytes the file did not supply.
            if (ChannelRead(channel, buffer, CHUNK) >= DESCRIPTOR_BYTES) {
                const uint8_t imageFlags = buffer[9];
                info->width = ReadLE16(buffer + 5);
                info->height = ReadLE16(buffer + 7);
                info->interlaced = (imageFlags >> 6) & 1;
                int32_t p = d + DESCRIPTOR_BYTES;
                if ((imageFlags & 0x80) != 0) {
                    info->colorTableBits = static_cast<uint16_t>((imageFlags & 7) + 1);
                    info->colorTableOffset = p;
                    info->colorTableBytes = static_cast<int16_t>(3 << info->colorTableBits);
                    p += info->colorTableBytes;
                }
                uint8_t codeSize;
                ChannelSeek(channel, p, 0);
                if (ChannelRead(channel, &codeSize, 1) == 1) {
                    info->minCodeSize = static_cast<int8_t>(codeSize);
                    info->bitsPerPixel = 8;
                    status = ERR_NONE;
                }
            }
            if (status != ERR_NONE) {
                // Nothing half-gathered survives a refusal.
                info->width = info->height = info->interlaced = 0;
            }
        }
    }
    ChannelClose(channel);
    return status;
}
