// The LZW encoder of GIF image data: string search in an open-addressing hash table, codes of
// growing width packed from the lowest bit up, 254-byte data sub-blocks, one progress report per row.
#pragma once

#include <cassert>
#include <cstdint>

#include "host/host.h"
#include "storage/storage.h"
#include "writer/pixel_order.h"

constexpr int16_t HASH_SIZE = 5003;  // a prime: a probe with a fixed displacement visits every slot
constexpr int16_t MAX_CODE_WIDTH = 12;
constexpr int16_t MAX_CODES = 4096;  // nextCode never goes beyond it; the code limit at 12 bits
constexpr int32_t EMPTY_KEY = -4;
constexpr int16_t PACKET_LIMIT = 254;  // data bytes per sub-block; only a stream's last one is shorter

// The hash block: HASH_SIZE keys, then HASH_SIZE codes right behind them.
constexpr int32_t HASH_KEYS_BYTES = HASH_SIZE * 4;
constexpr int32_t HASH_BLOCK_BYTES = HASH_KEYS_BYTES + HASH_SIZE * 2;
static_assert(HASH_BLOCK_BYTES == 30018, "keys and codes share one block");

// 8 minus the doublings that take the table size to 65536 or more. With a colour index below 256
// and a code below 4096 the first slot, (c << HASH_SHIFT) ^ ent, then stays below 4096.
constexpr int16_t HashShift(int32_t size) {
    int16_t doublings = 0;
    for (; size < 65536; size *= 2) ++doublings;
    return static_cast<int16_t>(8 - doublings);
}
constexpr int16_t HASH_SHIFT = HashShift(HASH_SIZE);
static_assert(HASH_SHIFT == 4, "first slots stay inside the table");

// Entry k keeps the k bits that wait in the bit buffer.
inline constexpr uint32_t bitMasks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F,
                                          0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF,
                                          0x3FFF, 0x7FFF, 0xFFFF};

struct LzwEncoder {
    int16_t startWidth;    // code width at the start and after every clear code
    BlockHandle channel;   // where the data sub-blocks go
    int16_t codeWidth;     // width of the next code emitted
    int16_t codeLimit;     // largest nextCode the width still serves: 2^codeWidth - 1, 4096 at 12 bits
    int16_t clearCode;
    int16_t endCode;
    int16_t nextCode;      // code of the next new string; at most MAX_CODES
    bool clearPending;     // set by RestartTable; the next PutCode returns the width to startWidth
    BlockHandle hashBlock;
    int32_t *hashKeys;     // HASH_SIZE keys, (c << 12) + ent, or EMPTY_KEY
    uint16_t *hashCodes;   // the code of the string in each slot
    uint32_t bitBuffer;    // bits not yet written, the oldest lowest
    int16_t bitCount;      // bits waiting in bitBuffer: 0 to 7 between codes
    uint8_t packet[256];   // the sub-block being collected
    int16_t packetCount;
};

// Set by LzwEncode at its start for each stream; used by it and the functions below until it
// returns. Nothing in it carries over into the next stream.
extern LzwEncoder lzwEncoder;

// Compresses the pixels that NextPixel draws from source into data sub-blocks on channel, which is
// open for writing just past the minimum code size byte (startWidth - 1). The cursor holds at least
// one pixel, each below 2^(startWidth - 1). ERR_NONE once the last sub-block is written;
// ERR_NO_MEMORY before anything is drawn or written; ERR_CANCELLED when a progress answer asked to
// stop; the channel's code when a write failed or stored fewer bytes than asked. Nothing is
// written after a failure.
template <typename Source>
[[nodiscard]] int16_t LzwEncode(int16_t startWidth, BlockHandle channel, Source &&source);

// Appends one code of the current width, writes out whole bytes, applies the width rules and, for
// the end code, writes the remaining bits and the last sub-block. The channel's code after a write
// that failed.
[[nodiscard]] int16_t PutCode(int16_t code);
// Empties the hash table, resets nextCode and emits the clear code, in the current width.
[[nodiscard]] int16_t RestartTable();
// Sets the first count keys to EMPTY_KEY; the codes are left alone.
void EmptyHashTable(int16_t count);
void PacketStart();
[[nodiscard]] int16_t PacketByte(uint8_t byte);
// Writes the collected bytes, if any, as one sub-block: its length byte, then the data.
[[nodiscard]] int16_t PacketFlush();

// One channel write of count bytes: ERR_NONE, or the channel's code when the write failed or
// stored fewer bytes than asked.
[[nodiscard]] int16_t WriteBytes(BlockHandle channel, const void *bytes, uint16_t count);

// The cold parts of LzwEncode, out of line: the start (allocation and reset), the end (the block
// given back) and the progress report after a completed row, true when the host asks to stop.
[[nodiscard]] int16_t LzwEncodeStart(int16_t startWidth, BlockHandle channel);
void LzwEncodeEnd();
[[nodiscard]] bool ReportRowDone(uint16_t row, uint16_t height);

// The fields of lzwEncoder that every code changes. The per-pixel loop works on a local copy: a
// store into the hash tables may alias any global of its type, so global fields would be reloaded
// and stored again at every pixel. The copy goes back into the record before any out-of-line call
// that reads it (RestartTable; PacketByteTo hands PacketFlush its packet count) and at the end.
struct CodeRegisters {
    uint32_t bitBuffer;
    int16_t bitCount;
    int16_t codeWidth;
    int16_t codeLimit;
    int16_t nextCode;
    int16_t packetCount;
};

inline CodeRegisters LoadCodeRegisters() {
    return CodeRegisters{lzwEncoder.bitBuffer, lzwEncoder.bitCount,  lzwEncoder.codeWidth,
                         lzwEncoder.codeLimit, lzwEncoder.nextCode, lzwEncoder.packetCount};
}

inline void StoreCodeRegisters(const CodeRegisters &r) {
    lzwEncoder.bitBuffer = r.bitBuffer;
    lzwEncoder.bitCount = r.bitCount;
    lzwEncoder.codeWidth = r.codeWidth;
    lzwEncoder.codeLimit = r.codeLimit;
    lzwEncoder.nextCode = r.nextCode;
    lzwEncoder.packetCount = r.packetCount;
}

// PacketByte on a packet count held wherever the caller keeps it.
[[nodiscard]] inline int16_t PacketByteTo(int16_t &packetCount, uint8_t byte) {
    lzwEncoder.packet[packetCount] = byte;
    if (++packetCount < PACKET_LIMIT) return ERR_NONE;
    lzwEncoder.packetCount = packetCount;
    const int16_t status = PacketFlush();
    packetCount = lzwEncoder.packetCount;
    return status;
}

// The bits of one code into the buffer and whole bytes into the packet: PutCode without its width
// rules and its end-code flush.
[[nodiscard]] inline int16_t PutCodeBits(CodeRegisters &r, uint32_t code) {
    r.bitBuffer = (r.bitBuffer & bitMasks[r.bitCount]) | (code << r.bitCount);
    r.bitCount = static_cast<int16_t>(r.bitCount + r.codeWidth);
    while (r.bitCount >= 8) {
        const int16_t status = PacketByteTo(r.packetCount, static_cast<uint8_t>(r.bitBuffer));
        if (status != ERR_NONE) return status;
        r.bitBuffer >>= 8;
        r.bitCount = static_cast<int16_t>(r.bitCount - 8);
    }
    return ERR_NONE;
}

// The width grows after the code emitted while nextCode exceeds the limit; at 12 bits the limit is
// 4096, which nextCode never exceeds, so the width never reaches 13.
inline void GrowCodeWidth(CodeRegisters &r) {
    if (r.nextCode <= r.codeLimit) return;
    ++r.codeWidth;
    r.codeLimit = r.codeWidth == MAX_CODE_WIDTH ? MAX_CODES : static_cast<int16_t>((1 << r.codeWidth) - 1);
}

// Step 8 of LzwEncode: one string search per pixel after the first. ent holds the first pixel on
// entry and the string still to emit on return.
template <typename Source>
[[nodiscard]] int16_t EncodePixels(uint32_t &ent, Source &source) {
    int32_t *const keys = lzwEncoder.hashKeys;
    uint16_t *const codes = lzwEncoder.hashCodes;
    PixelCursor cursor = pixelCursor;
    CodeRegisters r = LoadCodeRegisters();
    uint32_t string = ent;
    int16_t status = ERR_NONE;
    for (uint16_t c; (c = NextPixel(cursor, source)) != END_OF_PIXELS;) {
        // column 0: c was the last pixel of its row.
        if (cursor.column == 0 && ReportRowDone(cursor.row, cursor.height)) {
            status = ERR_CANCELLED;
            break;
        }
        assert(c < static_cast<uint32_t>(lzwEncoder.clearCode));
        const int32_t key = (static_cast<int32_t>(c) << 12) + static_cast<int32_t>(string);
        int32_t i = (static_cast<int32_t>(c) << HASH_SHIFT) ^ static_cast<int32_t>(string);
        if (keys[i] == key) {
            string = codes[i];
            continue;
        }
        if (keys[i] >= 0) {
            // A key of 0 (index 0 after code 0) counts as taken here but ends the probe below, and
            // the new string then replaces it: it is merely not found again.
            const int32_t d = i == 0 ? 1 : HASH_SIZE - i;
            bool found = false;
            do {
                i -= d;
                if (i < 0) i += HASH_SIZE;
                if (keys[i] == key) {
                    found = true;
                    break;
                }
            } while (keys[i] > 0);
            if (found) {
                string = codes[i];
                continue;
            }
        }
        // PutCode runs before nextCode rises: its width decision sees the strings stored so far.
        status = PutCodeBits(r, string);
        if (status != ERR_NONE) break;
        // No clear is pending here: RestartTable consumes its own flag in the PutCode it makes.
        GrowCodeWidth(r);
        if (r.nextCode < MAX_CODES) {
            codes[i] = static_cast<uint16_t>(r.nextCode++);
            keys[i] = key;
        } else {
            StoreCodeRegisters(r);
            status = RestartTable();
            r = LoadCodeRegisters();
            if (status != ERR_NONE) break;
        }
        string = c;
    }
    StoreCodeRegisters(r);
    pixelCursor = cursor;
    ent = string;
    return status;
}

template <typename Source>
int16_t LzwEncode(int16_t startWidth, BlockHandle channel, Source &&source) {
    int16_t status = LzwEncodeStart(startWidth, channel);
    if (status != ERR_NONE) return status;
    // The first pixel is drawn before anything is written; the stream begins with a clear code.
    uint32_t ent = NextPixel(source);
    assert(ent != END_OF_PIXELS);
    EmptyHashTable(HASH_SIZE);
    status = PutCode(lzwEncoder.clearCode);
    if (status == ERR_NONE) status = EncodePixels(ent, source);
    if (status == ERR_NONE) status = PutCode(static_cast<int16_t>(ent));
    if (status == ERR_NONE) status = PutCode(lzwEncoder.endCode);
    // The one exit after a successful start: the block is given back on every path.
    LzwEncodeEnd();
    return status;
}
