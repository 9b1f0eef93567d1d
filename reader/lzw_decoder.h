// Reader-internal: the data sub-block reader and the LZW decoder with its code reader. The read
// pipeline and the palette import call these; nothing outside reader/ (and its tests) does.
#pragma once

#include <cstdint>

#include "giffilter/exports.h"
#include "storage/gif_limits.h"

constexpr int16_t MAX_MIN_CODE_SIZE = 11;  // 12 would index past the tables
constexpr int32_t DECODER_TABLE_BYTES = 8196;
constexpr uint16_t SUB_BLOCK_BYTES = 255;
constexpr uint16_t CODE_BUFFER_BYTES = 280;  // carried pair + one sub-block, with slack for 3-byte loads

// Reads one data sub-block into dest (room for 255 bytes) and returns the number of its bytes the
// file delivered: its length, or fewer when the file ends inside it, so that the data end with the
// bytes that are there. At the end of the file it answers 0, like a terminator, on every call.
[[nodiscard]] int16_t ReadSubBlock(BlockHandle channel, uint8_t *dest);

// A slot's string in chunks of up to 4 indices, so that a row can take a whole string at once
// instead of one prefix step per index. tail holds the string's last (length - 1) % 4 + 1 indices,
// the first of them in the low byte and zeros above the last; head is the slot whose string is
// everything before that chunk (unused when the string fits in one chunk). length 0 marks a slot
// that only the prefix walk may expand: the clear and end codes, and any slot whose chain passes
// through a slot that was not yet assigned when it was made, since such a chain can still change.
struct StringChunk {
    uint32_t tail;
    uint16_t head;
    uint16_t length;
};
constexpr uint32_t CHUNK_INDICES = 4;

// The string table and output stack. Set by the start call of LzwDecode; read and advanced only by
// LzwDecode's decoding calls and LzwDecodeRow. The three table addresses are set by the read
// pipeline and stay valid from the start call to the image's last decoding call. chunks mirrors
// the prefix and suffix tables for slots below nextCode; entries at or above it are stale.
struct LzwDecoder {
    int16_t minCodeSize;
    uint16_t clearCode;
    uint16_t endCode;
    uint16_t codeWidth;
    uint16_t nextCode;
    uint16_t widthLimit;
    uint16_t prevCode;
    uint16_t firstChar;  // only its low byte is ever pushed or stored
    bool firstCall;
    bool endReported;   // the end code was answered; every later decoding call gives -1
    uint16_t stackTop;  // indices waiting in pixelStack
    uint16_t *prefixTable;
    uint8_t *suffixTable;
    uint8_t *pixelStack;
    alignas(64) StringChunk chunks[MAX_CODES];  // 32 KiB, fixed: part of the module's data
};
extern thread_local LzwDecoder lzwDecoder;

// The bits in hand, and whether the image data have ended. Reset by ResetCodeReader (through
// LzwDecodeStart); read and advanced by ReadCode and the decoding paths. bitPos counts from bit 0 of codeBuffer[0], least significant bit first.
struct CodeReader {
    uint8_t codeBuffer[CODE_BUFFER_BYTES];  // [0..1] the carried pair, [2..] the sub-block read last
    int16_t bitPos;
    int16_t bitLimit;   // 8 x (2 + length of the sub-block read last); 0 after a reset
    int16_t fillBytes;  // 2 + length of the sub-block read last
    bool dataEnded;     // the terminator, or the end of the file, has been read since the last reset;
                        // the end code's drain then has nothing left to read
};
extern thread_local CodeReader codeReader;

// Begins a new code stream for minCodeSize (0 to 11) and returns 0, reading nothing; larger sizes
// are refused with ERR_BAD_GIF before the tables are touched.
[[nodiscard]] int16_t LzwDecodeStart(int16_t minCodeSize);

// The next colour index: the raw code after a start or a clear code, -1 once the data are exhausted
// (for ever), ERR_BAD_GIF at the end code (then -1) and when the table proves broken.
[[nodiscard]] int16_t LzwDecodeNext(BlockHandle channel);

// The low bytes of the next count decoding results into pixels, exactly as count calls of
// LzwDecodeNext would give them, stopping early once the decoder is exhausted; nothing is written at or
// past pixels[count], and a string the row cannot hold leaves the rest on the stack as those calls
// would. Returns the number of pixels stored; when it is less than count, every later result is -1.
// Sets *broken when a stored pixel is the low byte of ERR_BAD_GIF (the end code, or a broken
// table), and leaves it alone otherwise, so that a caller tests it once for many rows.
[[nodiscard]] uint32_t LzwDecodeRow(BlockHandle channel, uint8_t *pixels, uint32_t count, bool *broken);

// Clears the bit position, the limit and the end of the data, for a new code stream.
void ResetCodeReader();
// The next code of bits bits (1 to 12), or -1 when the data are exhausted: the data have ended and
// fewer than bits of their bits are left.
[[nodiscard]] int16_t ReadCode(BlockHandle channel, int16_t bits);
