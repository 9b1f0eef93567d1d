// The LZW decoder of GIF image data: the code reader over data sub-blocks, the string table and the
// output stack that hands each string out one colour index at a time.
#include "reader/lzw_decoder.h"

#include <cassert>
#include <cstring>

#include "storage/storage.h"

// Set by LzwDecodeStart for each image; read and advanced only by the decoding calls.
thread_local LzwDecoder lzwDecoder;
// Reset by the start call; read and advanced by ReadCode and the decoding paths. fillBytes starts
// at 2 so that the carried pair of a first fill lies inside the buffer even before any start call.
thread_local CodeReader codeReader = {{}, 0, 0, 2, false};

namespace {

constexpr uint16_t CARRIED_BYTES = 2;
constexpr uint16_t STACK_BYTES = DECODER_TABLE_BYTES;
constexpr uint16_t DRAIN_BYTES = 260;
// A string that runs past the end of a row is assembled in the upper part of pixelStack, clear of
// the indices it leaves at the bottom: chunked strings are at most 4094 indices (a root and the
// 4093 slots of code size 0), 4096 with the last chunk's padding, so 4100 + 4096 stays within the
// 8196 bytes.
constexpr uint32_t SCRATCH_OFFSET = 4100;
constexpr uint32_t LONGEST_STRING = 4094;

// Cold: the code reader's fill. Moves the last two bytes of the previous fill to the front and reads
// the next sub-block behind them; a one-byte sub-block that still cannot complete the code is
// followed by further fills until it can or the data end. Once the terminator (or the end of the
// file) has been read, nothing more is: true only while the code lies whole in the bits that came,
// so that no code is ever made of older bytes in the buffer.
[[gnu::noinline]] bool FillCodeBuffer(BlockHandle channel, int32_t bits) {
    CodeReader &reader = *Opaque(&codeReader);
    if (reader.dataEnded) return reader.bitPos + bits <= reader.bitLimit;
    uint8_t *buffer = reader.codeBuffer;
    // Each round reads a sub-block, and the file ends: the loop is bounded.
    for (;;) {
        buffer[0] = buffer[reader.fillBytes - 2];
        buffer[1] = buffer[reader.fillBytes - 1];
        const int16_t n = ReadSubBlock(channel, buffer + CARRIED_BYTES);
        reader.bitPos = static_cast<int16_t>(reader.bitPos + 16 - reader.bitLimit);
        reader.fillBytes = static_cast<int16_t>(n + CARRIED_BYTES);
        reader.bitLimit = static_cast<int16_t>(8 * (n + CARRIED_BYTES));
        if (n == 0) {
            // The bits left are those of the carried pair; bytes 2 and up hold no data now.
            reader.dataEnded = true;
            return reader.bitPos + bits <= reader.bitLimit;
        }
        if (reader.bitPos + bits <= reader.bitLimit) return true;
    }
}

// The bits bits from bitPos upward, from one 4-byte load (bitPos & 7 plus 12 bits fit in 32). The
// load stays inside codeBuffer: bitPos is below bitLimit (at most 8 x 257) or, after the
// terminator's fill, at most 16.
inline uint32_t PeekBits(const uint8_t *buffer, int32_t bitPos, uint32_t bits) {
    uint32_t word;
    std::memcpy(&word, buffer + (bitPos >> 3), sizeof word);
    return (word >> (bitPos & 7)) & ((1u << bits) - 1);
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "code bits and chunk tails are read as little-endian words");

// Slots below clearCode stand for their own colour index; every other slot gets prefix 0, suffix 0.
[[gnu::noinline]] void ResetTables() {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    FillBytes(d.prefixTable, 0, MAX_CODES * sizeof(uint16_t));
    uint8_t *const suffix = d.suffixTable;
    const uint32_t clearCode = d.clearCode;
    for (uint32_t slot = 0; slot < clearCode; ++slot) suffix[slot] = static_cast<uint8_t>(slot);
    FillBytes(suffix + clearCode, 0, MAX_CODES - clearCode);
}

// Reads codes until one is not a clear code (clear codes change nothing more) and takes it as the
// start of a new string; returned unchanged, -1 included.
int16_t FirstCodeAfterClear(BlockHandle channel) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    int16_t code;
    // Every ReadCode consumes bits or answers -1, which is never clearCode: bounded by the data.
    do {
        code = ReadCode(channel, static_cast<int16_t>(d.codeWidth));
    } while (code >= 0 && static_cast<uint16_t>(code) == d.clearCode);
    d.firstChar = static_cast<uint16_t>(code);
    d.prevCode = static_cast<uint16_t>(code);
    return code;
}

// Cold: the first decoding call after a start, and every call once the end code was answered.
[[gnu::noinline]] int16_t FirstCodePath(BlockHandle channel) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    if (d.endReported) return -1;
    d.firstCall = false;
    return FirstCodeAfterClear(channel);
}

// Cold: a clear code in mid-stream returns the table to its state after the start.
[[gnu::noinline]] int16_t ClearCodePath(BlockHandle channel) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    ResetTables();
    d.codeWidth = static_cast<uint16_t>(d.minCodeSize + 1);
    d.nextCode = static_cast<uint16_t>(d.clearCode + 2);
    d.widthLimit = static_cast<uint16_t>(2 * d.clearCode);
    d.stackTop = 0;
    return FirstCodeAfterClear(channel);
}

// Cold: the end code. The image data are read to their terminator, so the channel stands past them.
[[gnu::noinline]] int16_t EndCodePath(BlockHandle channel) {
    Opaque(&lzwDecoder)->endReported = true;
    if (!Opaque(&codeReader)->dataEnded) {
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
    StringChunk *chunks;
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
    LzwDecoder &d = *Opaque(&lzwDecoder);
    r.prefix = d.prefixTable;
    r.suffix = d.suffixTable;
    r.stack = d.pixelStack;
    r.chunks = Opaque(d.chunks);
    r.buffer = Opaque(codeReader.codeBuffer);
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
    LzwDecoder &d = *Opaque(&lzwDecoder);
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

// The previous string followed by firstChar takes the next free slot, while there is one. Its chunk
// entry is made from the previous slot's when that one is fixed (assigned before, or a root);
// otherwise the new slot is left to the prefix walk.
[[gnu::always_inline]] inline void AssignSlot(uint16_t *prefix, uint8_t *suffix, StringChunk *chunks,
                                              uint32_t &nextCode, uint32_t &codeWidth, uint32_t &widthLimit,
                                              uint32_t prevCode, uint32_t firstChar) {
    if (nextCode >= MAX_CODES) return;
    const uint32_t slot = nextCode;
    prefix[slot] = static_cast<uint16_t>(prevCode);
    suffix[slot] = static_cast<uint8_t>(firstChar);
    StringChunk made = {firstChar & 0xFF, static_cast<uint16_t>(prevCode), 0};
    if (prevCode < slot) {
        const StringChunk from = chunks[prevCode];
        if (from.length != 0) {
            // A full last chunk starts a new one headed by prevCode; otherwise the index joins it.
            // In arithmetic, not branches: which of the two it is follows the data.
            const uint32_t used = from.length % CHUNK_INDICES;
            const uint32_t keep = 0u - ((used + CHUNK_INDICES - 1) / CHUNK_INDICES);  // all ones when used
            made.tail = (from.tail & keep) | (firstChar & 0xFF) << (8 * used);
            made.head = static_cast<uint16_t>((from.head & keep) | (prevCode & ~keep));
            made.length = static_cast<uint16_t>(from.length + 1);
        }
    }
    chunks[slot] = made;
    ++nextCode;
    if (nextCode >= widthLimit && widthLimit < MAX_CODES) {
        ++codeWidth;
        widthLimit *= 2;
    }
}

[[gnu::always_inline]] inline void AssignSlot(Registers &r, uint32_t firstChar) {
    AssignSlot(r.prefix, r.suffix, r.chunks, r.nextCode, r.codeWidth, r.widthLimit, r.prevCode, firstChar);
}

// The expansion of one code that has been read, with the stack empty: the first index of its string
// (the rest waits on the stack, last index deepest), or what the clear-code and end-code paths
// answer. Walks the prefix chain, so it is exact for every table a stream can build.
[[gnu::always_inline]] inline int32_t ExpandCode(BlockHandle channel, Registers &r, uint32_t code) {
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

    AssignSlot(r, r.firstChar);
    r.prevCode = inCode;
    // The string's first index is handed out at once rather than pushed and popped.
    r.stackTop = top;
    return static_cast<int32_t>(r.firstChar);
}

// One decoding call with the stack empty: reads one code and expands it, or takes the first-code
// path.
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
    const uint32_t code = PeekBits(r.buffer, r.bitPos, r.codeWidth);
    r.bitPos += static_cast<int32_t>(r.codeWidth);
    return ExpandCode(channel, r, code);
}

// Cold: a decoding call through the globals, for the row loop's first code and its end.
[[gnu::noinline]] int32_t DecodeCodeCold(BlockHandle channel) {
    Registers r;
    Load(r);
    const int32_t result = DecodeCode(channel, r);
    Store(r);
    return result;
}

// Cold: the prefix walk for a code the row loop has read but does not take as chunks.
[[gnu::noinline]] int32_t ExpandCodeCold(BlockHandle channel, uint32_t code) {
    Registers r;
    Load(r);
    const int32_t result = ExpandCode(channel, r, code);
    Store(r);
    return result;
}

// The slot's string is fixed and in chunks: a root, or assigned from such a slot.
inline bool IsChunked(const StringChunk *chunks, uint32_t slot, uint32_t nextCode) {
    return slot < nextCode && chunks[slot].length != 0;
}

// Bytes that writing a string of length indices as chunks touches: its last chunk is stored whole.
inline uint32_t RoundUpToChunk(uint32_t length) { return (length + CHUNK_INDICES - 1) & ~(CHUNK_INDICES - 1); }

// Writes the chunked string to out[0 .. RoundUpToChunk(length)), last chunk first; the bytes past
// length are zeros that the next string overwrites. Returns the string's first index. Strings of up
// to two chunks, most of those of photographs, are written without a branch on their length: a
// one-chunk string writes its head's chunk into a sink (every head is a valid slot).
[[gnu::always_inline]] inline uint32_t WriteChunks(const StringChunk *chunks, StringChunk chunk, uint8_t *out) {
    const uint32_t at = (chunk.length - 1u) & ~(CHUNK_INDICES - 1);
    std::memcpy(out + at, &chunk.tail, CHUNK_INDICES);
    const StringChunk second = chunks[chunk.head];
    uint32_t sink;
    uint8_t *const secondAt = at != 0 ? out + at - CHUNK_INDICES : reinterpret_cast<uint8_t *>(&sink);
    std::memcpy(secondAt, &second.tail, CHUNK_INDICES);
    uint32_t tail = at != 0 ? second.tail : chunk.tail;
    if (at > CHUNK_INDICES) {
        uint32_t rest = at - CHUNK_INDICES;
        uint32_t head = second.head;
        // Each step goes to a slot whose string is exactly rest indices long; roots end the chain.
        do {
            rest -= CHUNK_INDICES;
            tail = chunks[head].tail;
            head = chunks[head].head;
            std::memcpy(out + rest, &tail, CHUNK_INDICES);
        } while (rest != 0);
    }
    return tail & 0xFF;
}

// Cold, once a row at most: a chunked string that does not fit in the room left. It is assembled in
// the stack's upper part; its first room indices go to out, and the rest go on the stack as the
// prefix walk would leave them, last index deepest. Returns the new stack top.
[[gnu::noinline]] uint32_t WriteAcrossRowEnd(const StringChunk *chunks, StringChunk chunk, uint8_t *out, uint32_t room,
                                             uint8_t *stack, uint8_t *first) {
    assert(chunk.length <= LONGEST_STRING);
    uint8_t *const string = stack + SCRATCH_OFFSET;
    *first = static_cast<uint8_t>(WriteChunks(chunks, chunk, string));
    const uint32_t length = chunk.length;
    const uint32_t taken = length < room ? length : room;
    CopyBytes(out, string, taken);
    uint32_t top = 0;
    for (uint32_t i = length; i > taken;) stack[top++] = string[--i];
    return top;
}

constexpr uint32_t NEEDS_PREFIX_WALK = 0;  // TakeChunkedCodes: see below
constexpr uint32_t STOPPED = 1;
constexpr uint32_t EXHAUSTED = 2;

// The row loop's common case, on locals only (the records are the thread's, and each access to one
// is a call to find it): reads codes and writes chunked strings into the row
// until the row is full, a string crosses its end, the data are exhausted, or a code needs the
// prefix walk (left in *walkCode, its bits consumed). Answers which of these ended it.
[[gnu::always_inline]] inline uint32_t TakeChunkedCodes(BlockHandle channel, Registers &r, uint8_t *pixels,
                                                        uint32_t count, uint32_t &done, uint32_t *walkCode) {
    StringChunk *const chunks = r.chunks;
    uint16_t *const prefix = r.prefix;
    uint8_t *const suffix = r.suffix;
    const uint8_t *const buffer = r.buffer;
    int32_t bitPos = r.bitPos;
    int32_t bitLimit = r.bitLimit;
    uint32_t codeWidth = r.codeWidth;
    uint32_t nextCode = r.nextCode;
    uint32_t widthLimit = r.widthLimit;
    uint32_t prevCode = r.prevCode;
    uint32_t firstChar = r.firstChar;
    uint32_t stackTop = 0;
    uint32_t outcome = STOPPED;
    // A string that leaves indices on the stack fills the row, so the row's end is the one test.
    while (done < count) {
        // A fill also when exactly codeWidth unread bits are left.
        if (bitPos + static_cast<int32_t>(codeWidth) >= bitLimit) {
            codeReader.bitPos = static_cast<int16_t>(bitPos);
            const bool filled = FillCodeBuffer(channel, static_cast<int32_t>(codeWidth));
            bitPos = codeReader.bitPos;
            bitLimit = codeReader.bitLimit;
            if (!filled) {
                outcome = EXHAUSTED;
                break;
            }
        }
        const uint32_t code = PeekBits(buffer, bitPos, codeWidth);
        bitPos += static_cast<int32_t>(codeWidth);

        // The code equal to the next free slot, after a chunked string: its slot is the previous
        // string followed by that string's first index, so it is assigned first and then written
        // like any other. Larger codes, and everything unchunked, take the prefix walk.
        const bool early = code >= nextCode;
        if (early) {
            if (code != nextCode || !IsChunked(chunks, prevCode, nextCode)) {
                *walkCode = code;
                outcome = NEEDS_PREFIX_WALK;
                break;
            }
            AssignSlot(prefix, suffix, chunks, nextCode, codeWidth, widthLimit, prevCode, firstChar);
        }
        const StringChunk chunk = chunks[code];
        if (chunk.length == 0) {
            // The clear and end codes, and slots left to the prefix walk.
            *walkCode = code;
            outcome = NEEDS_PREFIX_WALK;
            break;
        }
        const uint32_t room = count - done;
        if (room >= RoundUpToChunk(chunk.length)) {
            firstChar = WriteChunks(chunks, chunk, pixels + done);
            done += chunk.length;
        } else {
            uint8_t first;
            stackTop = WriteAcrossRowEnd(chunks, chunk, pixels + done, room, r.stack, &first);
            firstChar = first;
            done += chunk.length < room ? chunk.length : room;
            assert(stackTop == 0 || done == count);
        }
        if (!early) AssignSlot(prefix, suffix, chunks, nextCode, codeWidth, widthLimit, prevCode, firstChar);
        prevCode = code;
    }
    r.bitPos = bitPos;
    r.bitLimit = bitLimit;
    r.codeWidth = codeWidth;
    r.nextCode = nextCode;
    r.widthLimit = widthLimit;
    r.prevCode = prevCode;
    r.firstChar = firstChar;
    r.stackTop = stackTop;
    return outcome;
}

}  // namespace

void ResetCodeReader() {
    CodeReader &reader = *Opaque(&codeReader);
    reader.bitPos = 0;
    reader.bitLimit = 0;
    reader.dataEnded = false;
}

int16_t ReadCode(BlockHandle channel, int16_t bits) {
    CodeReader &reader = *Opaque(&codeReader);
    assert(bits >= 1 && bits <= MAX_CODE_WIDTH);
    if (reader.bitPos + bits >= reader.bitLimit && !FillCodeBuffer(channel, bits)) return -1;
    const uint32_t code = PeekBits(reader.codeBuffer, reader.bitPos, static_cast<uint32_t>(bits));
    reader.bitPos = static_cast<int16_t>(reader.bitPos + bits);
    return static_cast<int16_t>(code);
}

int16_t LzwDecodeStart(int16_t minCodeSize) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    // Larger sizes would make codes index past the 4096 slots; refused before any table write.
    if (minCodeSize < 0 || minCodeSize > MAX_MIN_CODE_SIZE) return ERR_BAD_GIF;
    d.minCodeSize = minCodeSize;
    d.clearCode = static_cast<uint16_t>(1u << minCodeSize);
    d.endCode = static_cast<uint16_t>(d.clearCode + 1);
    d.codeWidth = static_cast<uint16_t>(minCodeSize + 1);
    d.nextCode = static_cast<uint16_t>(d.clearCode + 2);
    d.widthLimit = static_cast<uint16_t>(2 * d.clearCode);
    ResetCodeReader();
    // Bits an earlier image left behind never become pixels of this one.
    FillBytes(codeReader.codeBuffer, 0, CODE_BUFFER_BYTES);
    codeReader.fillBytes = CARRIED_BYTES;
    d.firstCall = true;
    d.endReported = false;
    ResetTables();
    // Roots and the clear and end slots are never assigned, so their chunks hold until the
    // next start; assigned slots' chunks are written as they are assigned.
    StringChunk *const chunks = d.chunks;
    const uint32_t clearCode = d.clearCode;
    for (uint32_t slot = 0; slot < clearCode; ++slot) chunks[slot] = {slot & 0xFF, 0, 1};
    d.chunks[d.clearCode] = {0, 0, 0};
    d.chunks[d.endCode] = {0, 0, 0};
    d.stackTop = 0;
    return 0;
}

int16_t LzwDecodeNext(BlockHandle channel) {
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

uint32_t LzwDecodeRow(BlockHandle channel, uint8_t *pixels, uint32_t count, bool *broken) {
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
        int32_t result;
        if (r.slowPath) {
            result = RunCold(channel, r, DecodeCodeCold);
        } else {
            uint32_t code = 0;
            const uint32_t outcome = TakeChunkedCodes(channel, r, pixels, count, done, &code);
            if (outcome == EXHAUSTED) break;
            if (outcome == STOPPED) continue;
            result = RunCold(channel, r, [code](BlockHandle ch) { return ExpandCodeCold(ch, code); });
        }
        if (result < 0) {
            // -1 only once the data are exhausted, and from then on for ever.
            if (result == -1) break;
            *broken = true;
        }
        pixels[done++] = static_cast<uint8_t>(result);
    }
    Store(r);
    return done;
}
