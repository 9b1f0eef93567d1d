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

// What a slot's string is, so that a code's string is stored at once or copied from where it was
// output last instead of walking its prefix chain. Every string is an earlier one plus one index,
// and a new slot's string is the previous code's string followed by the first index of the code
// that made the slot: the output at the previous string's start. A slot's entry holds the string's
// length in its top 16 bits and its first SHORT_STRING indices below them, zeros past its end: a
// short string is all there. Length 0 marks a slot that only the prefix walk may expand: the clear
// and end codes, and any slot whose chain passes through a slot that was not yet assigned when it
// was made, or through such a slot, since such a chain can still change or loop. The prefix chain of
// a slot with a length is fixed, so a long string the window no longer holds can be walked.
constexpr uint32_t SHORT_STRING = 6;
constexpr uint32_t STRING_LENGTH_SHIFT = 48;
constexpr uint64_t NOT_HELD = ~uint64_t{0};  // a position the window never holds

// The decoder's own output, the source of the copies: the host's bitmap may be written by its
// progress function, rows outside the rectangle are never placed, and interlaced rows are placed
// out of order, so no earlier output is read back from where it went. Indices are output here and
// handed out from here; when the window is full, its last WINDOW_KEEP indices move to its front.
constexpr uint32_t WINDOW_BYTES = 65536;
constexpr uint32_t WINDOW_KEEP = 32768;
// Room behind the last index output for the next output: a prefix walk's result and the 8196
// indices it can leave on the stack, and the bytes a copy in 32-byte pieces writes past a string.
constexpr uint32_t WINDOW_ROOM = 8256;

// The string table and the window. Set by LzwDecodeStart for each image; read and advanced only by
// LzwDecodeNext and LzwDecodeRow. The three table addresses are set by the read pipeline and
// stay valid from the start call to the image's last decoding call. strings and positions mirror
// the prefix and suffix tables for slots below nextCode; entries at or above it are stale. The
// output of the decoding calls is the window's indices from position delivered (the next one handed
// out) up to written, in order: what the stack of one-index-a-call decoding would hold is output at
// once. Positions count the indices output since the start call; 64 bits never run out.
struct LzwDecoder {
    int16_t minCodeSize;
    uint16_t clearCode;
    uint16_t endCode;
    uint16_t codeWidth;
    uint16_t nextCode;
    uint16_t widthLimit;
    uint16_t prevCode;
    uint16_t firstChar;  // only its low byte is ever output or stored
    bool firstCall;
    bool endReported;  // the end code was answered; every later decoding call gives -1
    // The previous code's string, from which the next slot is made: its slot's entry when that has a
    // length (else 0), and where it begins in the output, NOT_HELD when something else was output
    // after it (a broken stream's indices).
    uint64_t prevString;
    uint64_t prevPosition;
    uint16_t entriesFor;  // the clearCode whose root, clear and end entries strings holds; 0 for none
    uint16_t *prefixTable;
    uint8_t *suffixTable;
    uint8_t *pixelStack;                      // the prefix walk's stack
    uint64_t windowStart;                     // the position of window[0]
    uint64_t written;                         // the position just past the last index output
    uint64_t delivered;                       // the position of the next index handed out
    alignas(64) uint64_t strings[MAX_CODES];  // 32 KiB
    // Where each slot's long string was output last; it may have left the window, or be NOT_HELD.
    // Apart from strings, so that a store of one after its string is output reaches the next load
    // of it whole.
    alignas(64) uint64_t positions[MAX_CODES];  // 32 KiB
    alignas(64) uint8_t window[WINDOW_BYTES];
};
extern thread_local LzwDecoder lzwDecoder;

// The bits in hand, and whether the image data have ended. Reset by ResetCodeReader (through
// LzwDecodeStart); read and advanced by ReadCode and the decoding paths. bitPos counts from bit 0
// of codeBuffer[0], least significant bit first.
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
// LzwDecodeNext would give them, stopping early once the decoder is exhausted; nothing is written
// at or past pixels[count], and a string the row cannot hold leaves the rest in the window for the
// next call, as those calls would. ahead is the number of results the caller takes after these:
// the codes that make them may be read now, which changes no result (the codes after them, such as
// the end code behind an image's last pixel, are not read). Returns the number of pixels stored;
// when it is less than count, every later result is -1. Sets *broken when a stored pixel is the
// low byte of ERR_BAD_GIF (the end code, or a broken table), and leaves it alone otherwise, so
// that a caller tests it once for many rows.
[[nodiscard]] uint32_t LzwDecodeRow(BlockHandle channel, uint8_t *pixels, uint32_t count, uint64_t ahead, bool *broken);

// Clears the bit position, the limit and the end of the data, for a new code stream.
void ResetCodeReader();
// The next code of bits bits (1 to 12), or -1 when the data are exhausted: the data have ended and
// fewer than bits of their bits are left.
[[nodiscard]] int16_t ReadCode(BlockHandle channel, int16_t bits);
