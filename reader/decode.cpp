// The read pipeline behind READBITMAP: validation, the stream walk to the first image, the row loop
// that places decoded rows into the host's bitmap, and the palette.
#include <cassert>

#include "reader/lzw_decoder.h"
#include "reader/palette.h"
#include "reader/reader.h"
#include "storage/progress.h"
#include "storage/storage.h"

namespace {

constexpr uint8_t TRAILER = 0x3B;
constexpr uint8_t IMAGE_SEPARATOR = 0x2C;
constexpr uint8_t EXTENSION_INTRODUCER = 0x21;
constexpr uint8_t LABEL_PLAIN_TEXT = 0x01;
constexpr uint8_t LABEL_GRAPHIC_CONTROL = 0xF9;
constexpr uint8_t LABEL_COMMENT = 0xFE;
constexpr uint8_t LABEL_APPLICATION = 0xFF;
constexpr uint16_t HEADER_BYTES = 6;
constexpr uint16_t SCREEN_BYTES = 7;
constexpr uint16_t DESCRIPTOR_BYTES = 9;  // after the separator
constexpr uint32_t ROW_SLACK = 4;         // zero bytes behind every row in the row buffer
constexpr uint16_t SKIP_CHUNK = 255;
constexpr uint16_t WALK_CHUNK = 4096;  // an extension's sub-blocks are walked in reads of this much

struct InterlacePass {
    uint8_t firstRow;
    uint8_t step;
};
constexpr InterlacePass PASSES[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
constexpr uint32_t PASS_COUNT = sizeof PASSES / sizeof PASSES[0];

// One byte of the stream; false at the end of the file or on a failed read.
[[nodiscard]] bool ReadByte(BlockHandle channel, uint8_t *byte) { return ChannelRead(channel, byte, 1) == 1; }

// Reads and drops count bytes; false when the file delivers fewer.
[[nodiscard]] bool SkipBytes(BlockHandle channel, uint32_t count) {
    uint8_t chunk[SKIP_CHUNK];
    while (count > 0) {
        const uint16_t part = count < SKIP_CHUNK ? static_cast<uint16_t>(count) : SKIP_CHUNK;
        if (ChannelRead(channel, chunk, part) != part) return false;
        count -= part;
    }
    return true;
}

// The three decoder tables, allocated, locked and handed to the decoder; unlocked and freed in the
// order of allocation whatever the outcome.
class DecoderTables {
public:
    DecoderTables() = default;
    ~DecoderTables() {
        lzwDecoder.prefixTable = nullptr;
        lzwDecoder.suffixTable = nullptr;
        lzwDecoder.pixelStack = nullptr;
        for (int i = 0; i < TABLES; ++i) {
            if (bodies_[i] != nullptr) BlockUnlock(blocks_[i]);
            BlockFree(blocks_[i]);
        }
    }
    DecoderTables(const DecoderTables &) = delete;
    DecoderTables &operator=(const DecoderTables &) = delete;

    [[nodiscard]] int16_t Acquire() {
        for (auto &block : blocks_) {
            block = BlockAlloc(DECODER_TABLE_BYTES);
            if (block == nullptr) return ERR_NO_MEMORY;
        }
        for (int i = 0; i < TABLES; ++i) {
            bodies_[i] = BlockLock(blocks_[i]);
            if (bodies_[i] == nullptr) return ERR_NO_MEMORY;
        }
        lzwDecoder.prefixTable = static_cast<uint16_t *>(bodies_[0]);
        lzwDecoder.suffixTable = static_cast<uint8_t *>(bodies_[1]);
        lzwDecoder.pixelStack = static_cast<uint8_t *>(bodies_[2]);
        return ERR_NONE;
    }

private:
    static constexpr int TABLES = 3;
    BlockHandle blocks_[TABLES] = {};
    void *bodies_[TABLES] = {};
};

class RowBuffer {
public:
    explicit RowBuffer(uint32_t bytes) : memory_(static_cast<uint8_t *>(ScratchAlloc(bytes))) {}
    ~RowBuffer() { ScratchFree(memory_); }
    RowBuffer(const RowBuffer &) = delete;
    RowBuffer &operator=(const RowBuffer &) = delete;
    uint8_t *Get() const { return memory_; }

private:
    uint8_t *memory_;
};

// Known labels are consumed to their terminator, or to the end of the file for a cut extension,
// where the channel is left. Any other label is left alone: the walk meets that extension's bytes
// one by one, as possible introducers. The chain is walked by its lengths through chunks of the
// file, and the channel then set just past it: one read for many sub-blocks.
void HandleExtension(BlockHandle channel, uint8_t label) {
    if (label != LABEL_PLAIN_TEXT && label != LABEL_GRAPHIC_CONTROL && label != LABEL_COMMENT &&
        label != LABEL_APPLICATION) {
        return;
    }
    uint8_t chunk[WALK_CHUNK];
    uint32_t next = 0;  // the next length byte, counted from the chunk's start
    for (;;) {
        const int16_t n = ChannelRead(channel, chunk, WALK_CHUNK);
        const uint32_t delivered = n > 0 ? static_cast<uint32_t>(n) : 0;
        while (next < delivered && chunk[next] != 0) next += 1u + chunk[next];
        if (next < delivered) {
            // The terminator: the walk goes on just past it.
            ChannelSeek(channel, static_cast<int32_t>(next + 1) - static_cast<int32_t>(delivered), 1);
            return;
        }
        // The file ended inside the chain: the walk stands at its end, as after reading it all. A
        // short read alone is no end: the rest is asked for again.
        if (delivered == 0) return;
        next -= delivered;
    }
}

// *whole is cleared when a pixel the rows take came back negative: the data ended, or the stream
// proved broken, before the image was complete. The rows are placed all the same.
[[nodiscard]] int16_t DecodeRows(BlockHandle channel, uint16_t width, uint16_t height, bool interlaced, uint16_t cols,
                                 BitmapRequest *request, bool *whole) {
    uint8_t minCodeSize;
    if (!ReadByte(channel, &minCodeSize)) return ERR_BAD_GIF;
    if (LzwDecodeStart(minCodeSize) < 0) return ERR_BAD_GIF;
    if (width == 0 || height == 0) return ERR_NONE;

    // Sums in 32 bits: a 65535-wide row needs 65539 bytes.
    const uint32_t rowBytes = static_cast<uint32_t>(width) + ROW_SLACK;
    RowBuffer row(rowBytes);
    uint8_t *const rowBuffer = row.Get();
    if (rowBuffer == nullptr) return ERR_NO_MEMORY;
    FillBytes(rowBuffer, 0, rowBytes);

    // The copy starts at column left of both row and bitmap and never reads past the row buffer.
    const uint32_t left = request->left;
    const uint32_t copyBytes = left >= rowBytes ? 0 : (cols < rowBytes - left ? cols : rowBytes - left);
    uint8_t *const pixels = request->pixels;
    const uint32_t stride = request->stride;
    const uint32_t top = request->top;
    const uint32_t bottom = request->bottom;

    // When the placed columns begin at 0 and take the whole image row, a placed row is decoded
    // straight into the bitmap: the same bytes land there as through the row buffer, with the
    // buffer's zeros behind the row written as the copy would have taken them.
    const bool direct = left == 0 && copyBytes >= width;

    uint32_t f = 0;
    uint32_t pass = 0;
    // Once the decoder is exhausted it answers -1 for ever, so every later pixel is 255: the row
    // it ran dry in is completed with 255, and from the next row on the buffer holds a row of 255
    // that needs no decoding.
    enum { DECODING, RAN_DRY, ALL_255 } source = DECODING;
    // Set by the decoder in the row that meets an ERR_BAD_GIF answer; tested once, at the end.
    bool broken = false;
    for (uint32_t g = 0;; ++g) {
        // Validation kept the rectangle inside the bitmap and each row inside stride bytes.
        uint8_t *const place = f >= top && f <= bottom ? pixels + static_cast<size_t>(bottom - f) * stride : nullptr;
        bool placed = false;
        // Every row byte below width is overwritten by each row, and the 4 behind stay 0, so the
        // buffer needs no clearing between rows.
        if (source == DECODING) {
            uint8_t *const target = direct && place != nullptr ? place : rowBuffer;
            // The rows after this one take the indices of the codes that follow.
            const uint64_t ahead = static_cast<uint64_t>(height - 1 - g) * width;
            const uint32_t decoded = LzwDecodeRow(channel, target, width, ahead, &broken);
            if (decoded < width) {
                FillBytes(target + decoded, 0xFF, width - decoded);
                source = RAN_DRY;
            }
            if (target != rowBuffer) {
                FillBytes(target + width, 0, copyBytes - width);
                placed = true;
            }
        } else if (source == RAN_DRY) {
            FillBytes(rowBuffer, 0xFF, width);
            source = ALL_255;
        }
        if (place != nullptr && !placed) CopyBytes(place + left, rowBuffer + left, copyBytes);
        if (IsCancelAnswer(ProgressRelay(static_cast<int16_t>(g * 100 / height)))) return ERR_CANCELLED;
        if (!interlaced) {
            ++f;
        } else {
            f += PASSES[pass].step;
            while (f >= height && pass + 1 < PASS_COUNT) {
                ++pass;
                f = PASSES[pass].firstRow;
            }
        }
        if (f >= height) {
            if (broken || source != DECODING) *whole = false;
            return ERR_NONE;
        }
    }
}

[[nodiscard]] int16_t DecodeFirstImage(BlockHandle channel, uint16_t cols, BitmapRequest *request, bool *whole) {
    uint8_t header[HEADER_BYTES] = {};
    (void)ChannelRead(channel, header, HEADER_BYTES);
    if (header[3] != '8' || header[5] != 'a' || (header[4] != '7' && header[4] != '9')) return ERR_BAD_GIF;

    uint8_t screen[SCREEN_BYTES] = {};
    (void)ChannelRead(channel, screen, SCREEN_BYTES);
    // The global table is read past; the palette import reads it again from its offset.
    if ((screen[4] & 0x80) != 0) (void)SkipBytes(channel, 3u << ((screen[4] & 7) + 1));

    // Every step reads a byte, and the file ends: the walk is bounded.
    for (;;) {
        uint8_t introducer;
        if (!ReadByte(channel, &introducer) || introducer == TRAILER) return ERR_BAD_GIF;
        if (introducer == IMAGE_SEPARATOR) break;
        if (introducer == EXTENSION_INTRODUCER) {
            uint8_t label;
            if (!ReadByte(channel, &label)) return ERR_BAD_GIF;
            HandleExtension(channel, label);
        }
    }

    // A file cut inside the descriptor or its local table is refused, as the information reader
    // refuses it: nothing is decoded from bytes the file did not supply.
    uint8_t descriptor[DESCRIPTOR_BYTES];
    if (ChannelRead(channel, descriptor, DESCRIPTOR_BYTES) != DESCRIPTOR_BYTES) return ERR_BAD_GIF;
    const uint16_t width = ReadLE16(descriptor + 4);
    const uint16_t height = ReadLE16(descriptor + 6);
    const uint8_t imageFlags = descriptor[8];

    DecoderTables tables;
    const int16_t status = tables.Acquire();
    if (status != ERR_NONE) return status;
    if ((imageFlags & 0x80) != 0 && !SkipBytes(channel, 3u << ((imageFlags & 7) + 1))) return ERR_BAD_GIF;
    return DecodeRows(channel, width, height, (imageFlags & 0x40) != 0, cols, request, whole);
}

}  // namespace

int16_t ReadGifFile(BlockHandle channel, BitmapRequest *request) {
    // The export validated the request: 8 bits, pixels, and every placed row inside its stride.
    assert(request->pixels != nullptr && request->header->biBitCount == 8);
    GifStreamInfo info;
    int16_t status = ReadGifInfo(channel, &info);
    if (status != ERR_NONE) return status;
    const uint32_t wanted = static_cast<uint32_t>(request->right) - request->left + 1;
    const auto cols = static_cast<uint16_t>(wanted < info.width ? wanted : info.width);

    if (ChannelOpen(channel, OPEN_READ) < 0) return ERR_OPEN_SOURCE;
    bool whole = true;
    {
        // The host's progress function runs inside the walk, and its thread may end there.
        const ClosesChannel closes(channel);
        status = DecodeFirstImage(channel, cols, request, &whole);
    }
    if (status != ERR_NONE) return status;

    const int16_t count =
        request->palette != nullptr ? ImportPalette(channel, info, request->palette, PaletteRoom(request->header)) : 0;
    request->flags = static_cast<uint16_t>(request->flags & ~1u);
    request->paletteCount = count;
    if (count == 0) GreyRamp(request);
    // An image whose data ran out or broke is placed with its fill and gets its palette, so that a
    // host may show what there is; the status says it is not the whole image.
    return whole ? ERR_NONE : ERR_BAD_GIF;
}
