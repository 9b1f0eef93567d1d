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

// What each slot's string is, so that a code's string is copied from where the window holds it
// instead of walking its prefix chain. Every string is an earlier one plus one index, and a new
// slot's string is the previous code's string followed by the first index of the code that made
// the slot: the output at the previous string's start. A slot's entry holds the window offset of
// its string in its top 32 bits and its length in the bits below POSITION_SHIFT, with two flags
// above the length: STRING_LOST, the window no longer holds the string, so its prefix chain is walked
// to the first slot on it that is held; and NO_STRING, a slot that only the prefix walk may
// expand: the clear and end codes, and any slot whose chain passes through a slot that was not
// yet assigned when it was made, or through such a slot, since such a chain can still change or
// loop. The slot made from an entry is that entry plus one: one index longer, where the previous
// string began, with its flags. The prefix chain of a slot without NO_STRING is fixed, and ends at a
// root, whose string lies in the window's root area for good.
constexpr uint32_t POSITION_SHIFT = 32;
constexpr uint32_t STRING_LENGTH_MASK = 0xFFFF;
constexpr uint64_t STRING_LOST = uint64_t{1} << 29;
constexpr uint64_t NO_STRING = uint64_t{1} << 30;  // a table makes fewer than 4096 slots: no carry reaches it

// The decoder's own output, the source of the copies: the host's bitmap may be written by its
// progress function, rows outside the rectangle are never placed, and interlaced rows are placed
// out of order, so no earlier output is read back from where it went. Indices are output at the
// window's front and handed out from there; when it is full, its last WINDOW_KEEP indices move to
// its front. Behind the window's WINDOW_BYTES lies the root area: index r at offset WINDOW_BYTES + r.
constexpr uint32_t WINDOW_BYTES = 131072;
constexpr uint32_t WINDOW_KEEP = 32768;
constexpr uint32_t ROOT_AREA_BYTES = 320;  // 256 indices and a copy's 32-byte piece past the last
// Room behind the last index output for the next output: a prefix walk's result and the 8196
// indices it can leave on the stack, and the bytes a copy in 32-byte pieces writes past a string.
constexpr uint32_t WINDOW_ROOM = 8256;

// The string table and the window. Set by LzwDecodeStart for each image; read and advanced only by
// LzwDecodeNext and LzwDecodeRow. The three table addresses are set by the read pipeline and
// stay valid from the start call to the image's last decoding call. strings mirrors the prefix and
// suffix tables for slots below nextCode; entries at or above it are stale. The output of the
// decoding calls is the window's indices from offset delivered (the next one handed out) up to
// written, in order: what the stack of one-index-a-call decoding would hold is output at once.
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
    bool endReported;     // the end code was answered; every later decoding call gives -1
    bool rootsReady;      // the root area holds its indices
    uint16_t entriesFor;  // the clearCode whose root, clear and end entries strings holds; 0 for none
    // The previous code's string, from which the next slot is made: an entry for where its output
    // begins; STRING_LOST when something else was output after it (a broken stream's indices).
    uint64_t prevString;
    uint32_t written;    // the offset just past the last index output
    uint32_t delivered;  // the offset of the next index handed out
    uint16_t *prefixTable;
    uint8_t *suffixTable;
    uint8_t *pixelStack;  // the prefix walk's stack
    // One slot more than a table has: the copy loop that makes slots makes one for every code, and
    // when it meets a full table it makes it here, where nothing reads it (the prefix and suffix
    // tables have room too).
    alignas(64) uint64_t strings[MAX_CODES + 1];  // 32 KiB
    alignas(64) uint8_t window[WINDOW_BYTES + ROOT_AREA_BYTES];
};
static_assert(DECODER_TABLE_BYTES >= 2 * (MAX_CODES + 1), "the prefix table has room for the spare slot");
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
