// The LZW decoder of GIF image data: the code reader over data sub-blocks, the string table and the
// output stack that hands each string out one colour index at a time.
#include "reader/lzw_decoder.h"

#include <cassert>

#include "storage/storage.h"

// Set by the start call of LzwDecode for each image; read and advanced only by the decoding calls.
LzwDecoder lzwDecoder;
// Reset by the start call; read and advanced by ReadCode and the decoding paths. fillBytes starts
// at 2 so that the carried pair of a first fill lies inside the buffer even before any start call.
CodeReader codeReader = {{}, 0, 0, 2, false};

namespace {

constexpr uint16_t CARRIED_BYTES = 2;
constexpr uint16_t STACK_BYTES = DECODER_TABLE_BYTES;
constexpr uint16_t DRAIN_BYTES = 260;

// Cold: the code reader's fill. Moves the last two bytes of the previous fill to the front and reads
// the next sub-block behind them; a one-byte sub-block that still cannot complete the code is
// followed by further fills until it can or the terminator arrives. False, with nothing changed,
// when the terminator has been met and no bits are left.
[[gnu::noinline]] bool FillCodeBuffer(BlockHandle channel, int32_t bits) {
    CodeReader &reader = codeReader;
    if (reader.dataEnded && reader.bitPos >= reader.bitLimit) return false;
    uint8_t *buffer = reader.codeBuffer;
    // Each round reads a sub-block, and the file ends: the loop is bounded.
    for (;;) {
        buffer[0] = buffer[reader.fillBytes - 2];
        buffer[1] = buffer[reader.fillBytes - 1];
        const int16_t n = ReadSubBlock(channel, buffer + CARRIED_BYTES);
        // The terminator leaves bytes 2 and up as they were: a code it cuts short is completed from
        // the start of the last non-empty sub-block.
        if (n == 0) reader.dataEnded = true;
        reader.bitPos = static_cast<int16_t>(reader.bitPos + 16 - reader.bitLimit);
        reader.fillBytes = static_cast<int16_t>(n + CARRIED_BYTES);
        reader.bitLimit = static_cast<int16_t>(8 * (n + CARRIED_BYTES));
        if (n == 0 || reader.bitPos + bits <= reader.bitLimit) return true;
    }
}

// The bits bits from bitPos upward. bitPos + 23 stays inside codeBuffer: bitPos is below bitLimit
// (at most 8 x 257) or, after the terminator's fill, at most 16.
inline uint32_t PeekBits(const uint8_t *buffer, int32_t bitPos, uint32_t bits) {
    const uint8_t *p = buffer + (bitPos >> 3);
    const uint32_t word = p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
    return (word >> (bitPos & 7)) & ((1u << bits) - 1);
}

// Slots below clearCode stand for their own colour index; every other slot gets prefix 0, suffix 0.
[[gnu::noinline]] void ResetTables() {
    LzwDecoder &d = lzwDecoder;
    FillBytes(d.prefixTable, 0, MAX_CODES * sizeof(uint16_t));
    for (uint32_t slot = 0; slot < d.clearCode; ++slot) d.suffixTable[slot] = static_cast<uint8_t>(slot);
    FillBytes(d.suffixTable + d.clearCode, 0, MAX_CODES - d.clearCode);
}

// Reads codes until one is not a clear code (clear codes change nothing more) and takes it as the
// start of a new string; returned unchanged, -1 included.
int16_t FirstCodeAfterClear(BlockHandle channel) {
    LzwDecoder &d = lzwDecoder;
    int16_t code;
    // Every ReadCode consumes bits or answers -1, which is never clearCode: bounded by the data.
    do {
        code = ReadCode(channel, static_cast<int16_t>(d.codeWidth), 0);
    } while (code >= 0 && static_cast<uint16_t>(code) == d.clearCode);
    d.firstChar = static_cast<uint16_t>(code);
    d.prevCode = static_cast<uint16_t>(code);
    return code;
}

// Cold: the first decoding call after a start, and every call once the end code was answered.
[[gnu::noinline]] int16_t FirstCodePath(BlockHandle channel) {
    LzwDecoder &d = lzwDecoder;
    if (d.endReported) return -1;
    d.firstCall = false;
    return FirstCodeAfterClear(channel);
}

// Cold: a clear code in mid-stream returns the table to its state after the start.
[[gnu::noinline]] int16_t ClearCodePath(BlockHandle channel) {
    LzwDecoder &d = lzwDecoder;
    ResetTables();
    d.codeWidth = static_cast<uint16_t>(d.minCodeSize + 1);
    d.nextCode = static_cast<uint16_t>(d.clearCode + 2);
    d.widthLimit = static_cast<uint16_t>(2 * d.clearCode);
    d.stackTop = 0;
    return FirstCodeAfterClear(channel);
}

// Cold: the end code. The image data are read to their terminator, so the channel stands past them.
[[gnu::noinline]] int16_t EndCodePath(BlockHandle channel) {
    lzwDecoder.endReported = true;
    if (!lastSubBlockEmpty) {
        uint8_t scratch[DRAIN_BYTES];
        while (ReadSubBlock(channel, scratch) != 0) {
        }
    }
    return ERR_BAD_GIF;
}

// The decoder's working fields as locals: the pixel stores of the row loop may alias any global, so
// the loop keeps these in registers and writes them back once.
struct Registers {
    uint16_t *prefix;
    uint8_t *suffix;
    uint8_t *stack;
    const uint8_t *buffer;
    uint32_t clearCode;
    uint32_t endCode;
    uint32_t codeWidth;
    uint32_t nextCode;
    uint32_t widthLimit;
    uint32_t prevCode;
    uint32_t firstChar;
    uint32_t stackTop;
    int32_t bitPos;
    int32_t bitLimit;
    bool slowPath;  // firstCall or endReported
};

[[gnu::always_inline]] inline void Load(Registers &r) {
    const LzwDecoder &d = lzwDecoder;
    r.prefix = d.prefixTable;
    r.suffix = d.suffixTable;
    r.stack = d.pixelStack;
    r.buffer = codeReader.codeBuffer;
    r.clearCode = d.clearCode;
    r.endCode = d.endCode;
    r.codeWidth = d.codeWidth;
    r.nextCode = d.nextCode;
    r.widthLimit = d.widthLimit;
    r.prevCode = d.prevCode;
    r.firstChar = d.firstChar;
    r.stackTop = d.stackTop;
    r.bitPos = codeReader.bitPos;
    r.bitLimit = codeReader.bitLimit;
    r.slowPath = d.firstCall || d.endReported;
}

[[gnu::always_inline]] inline void Store(const Registers &r) {
    LzwDecoder &d = lzwDecoder;
    d.codeWidth = static_cast<uint16_t>(r.codeWidth);
    d.nextCode = static_cast<uint16_t>(r.nextCode);
    d.widthLimit = static_cast<uint16_t>(r.widthLimit);
    d.prevCode = static_cast<uint16_t>(r.prevCode);
    d.firstChar = static_cast<uint16_t>(r.firstChar);
    d.stackTop = static_cast<uint16_t>(r.stackTop);
    codeReader.bitPos = static_cast<int16_t>(r.bitPos);
    codeReader.bitLimit = static_cast<int16_t>(r.bitLimit);
}

// A cold path works on the globals: write the locals back, run it, read them again.
template <typename Path>
inline int32_t RunCold(BlockHandle channel, Registers &r, Path path) {
    Store(r);
    const int32_t result = path(channel);
    Load(r);
    return result;
}

// One decoding call with the stack empty: reads one code and expands it. The result is the first
// index of the code's string (the rest waits on the stack, last index deepest), or what the
// first-code, clear-code and end-code paths answer.
[[gnu::always_inline]] inline int32_t DecodeCode(BlockHandle channel, Registers &r) {
    if (r.slowPath) return RunCold(channel, r, FirstCodePath);

    // A fill also when exactly codeWidth unread bits are left.
    if (r.bitPos + static_cast<int32_t>(r.codeWidth) >= r.bitLimit) {
        codeReader.bitPos = static_cast<int16_t>(r.bitPos);
        const bool filled = FillCodeBuffer(channel, static_cast<int32_t>(r.codeWidth));
        r.bitPos = codeReader.bitPos;
        r.bitLimit = codeReader.bitLimit;
        if (!filled) return -1;
    }
    uint32_t code = PeekBits(r.buffer, r.bitPos, r.codeWidth);
    r.bitPos += static_cast<int32_t>(r.codeWidth);

    if (code == r.clearCode) return RunCold(channel, r, ClearCodePath);
    if (code == r.endCode) return RunCold(channel, r, EndCodePath);

    const uint32_t inCode = code;
    uint8_t *const stack = r.stack;
    uint32_t top = r.stackTop;
    assert(top == 0);
    // A code at or above the next free slot: the previous string followed by its own first index.
    if (code >= r.nextCode) {
        stack[top++] = static_cast<uint8_t>(r.firstChar);
        code = r.prevCode;
    }
    // Codes are at most 12 bits and prefixes are earlier codes, so every slot index is below
    // MAX_CODES; the stack bound stops chains that loop through two or more slots.
    while (code >= r.clearCode) {
        if (top >= STACK_BYTES) {
            r.stackTop = top;
            return ERR_BAD_GIF;
        }
        stack[top++] = r.suffix[code];
        const uint32_t prefix = r.prefix[code];
        if (prefix == code) {
            r.stackTop = top;
            return ERR_BAD_GIF;
        }
        code = prefix;
    }
    // Slots below clearCode are never reassigned and stand for their own index.
    r.firstChar = code & 0xFF;

    if (r.nextCode < MAX_CODES) {
        r.prefix[r.nextCode] = static_cast<uint16_t>(r.prevCode);
        r.suffix[r.nextCode] = static_cast<uint8_t>(r.firstChar);
        ++r.nextCode;
        if (r.nextCode >= r.widthLimit && r.widthLimit < MAX_CODES) {
            ++r.codeWidth;
            r.widthLimit *= 2;
        }
    }
    r.prevCode = inCode;
    // The string's first index is handed out at once rather than pushed and popped.
    r.stackTop = top;
    return static_cast<int32_t>(r.firstChar);
}

}  // namespace

int16_t ReadCode(BlockHandle channel, int16_t bits, int16_t reset) {
    CodeReader &reader = codeReader;
    if (reset != 0) {
        reader.bitPos = 0;
        reader.bitLimit = 0;
        reader.dataEnded = false;
        return 0;
    }
    assert(bits >= 1 && bits <= MAX_CODE_WIDTH);
    if (reader.bitPos + bits >= reader.bitLimit && !FillCodeBuffer(channel, bits)) return -1;
    const uint32_t code = PeekBits(reader.codeBuffer, reader.bitPos, static_cast<uint32_t>(bits));
    reader.bitPos = static_cast<int16_t>(reader.bitPos + bits);
    return static_cast<int16_t>(code);
}

int16_t LzwDecode(BlockHandle channel, int16_t start, int16_t minCodeSize) {
    LzwDecoder &d = lzwDecoder;
    if (start != 0) {
        // Larger sizes would make codes index past the 4096 slots; refused before any table write.
        if (minCodeSize < 0 || minCodeSize > MAX_MIN_CODE_SIZE) return ERR_BAD_GIF;
        d.minCodeSize = minCodeSize;
        d.clearCode = static_cast<uint16_t>(1u << minCodeSize);
        d.endCode = static_cast<uint16_t>(d.clearCode + 1);
        d.codeWidth = static_cast<uint16_t>(minCodeSize + 1);
        d.nextCode = static_cast<uint16_t>(d.clearCode + 2);
        d.widthLimit = static_cast<uint16_t>(2 * d.clearCode);
        (void)ReadCode(channel, 0, 1);
        // Bits an earlier image left behind never become pixels of this one.
        FillBytes(codeReader.codeBuffer, 0, CODE_BUFFER_BYTES);
        codeReader.fillBytes = CARRIED_BYTES;
        d.firstCall = true;
        d.endReported = false;
        ResetTables();
        d.stackTop = 0;
        return 0;
    }
    Registers r;
    Load(r);
    int32_t result;
    if (r.stackTop != 0) {
        result = r.stack[--r.stackTop];
    } else {
        result = DecodeCode(channel, r);
    }
    Store(r);
    return static_cast<int16_t>(result);
}

uint32_t LzwDecodeRow(BlockHandle channel, uint8_t *pixels, uint32_t count) {
    Registers r;
    Load(r);
    uint32_t done = 0;
    while (done < count) {
        if (r.stackTop != 0) {
            // The rest of the current string, first index first.
            const uint8_t *stack = r.stack;
            uint32_t top = r.stackTop;
            const uint32_t end = top < count - done ? done + top : count;
            while (done < end) pixels[done++] = stack[--top];
            r.stackTop = top;
            continue;
        }
        const int32_t result = DecodeCode(channel, r);
        // -1 only once the data are exhausted, and from then on for ever.
        if (result == -1) break;
        pixels[done++] = static_cast<uint8_t>(result);
    }
    Store(r);
    return done;
}
