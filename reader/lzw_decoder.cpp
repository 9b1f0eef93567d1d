// The LZW decoder of GIF image data: the code reader over data sub-blocks, the string table, and the
// window of output from which strings are copied and handed out.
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
constexpr uint32_t STACK_BYTES = DECODER_TABLE_BYTES;
constexpr uint16_t DRAIN_BYTES = 260;
constexpr uint32_t COPY_PIECE = 32;
// Half a piece: a vector type, which the compiler keeps in a register (on targets without vectors it
// makes words of it).
typedef uint8_t Piece __attribute__((vector_size(COPY_PIECE / 2)));
static_assert(WINDOW_BYTES >= WINDOW_KEEP + 2 * WINDOW_ROOM, "a full window frees room for one output at least");
static_assert(WINDOW_ROOM >= 1 + STACK_BYTES + COPY_PIECE, "the longest output fits behind the window's limit");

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
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "code bits are read as little-endian words");

// Whether the window still holds the output at position.
inline bool Held(uint64_t position, uint64_t windowStart) { return static_cast<int64_t>(position - windowStart) >= 0; }

// The tables as a start leaves them: slots below clearCode stand for their own colour index, the
// clear and end slots have prefix 0 and suffix 0. So has every slot from nextCode on, after a start
// and after every clear code, without being written: the prefix walk takes a slot at or above
// nextCode for prefix 0 and suffix 0, and slots are assigned in order from clearCode + 2.
void PrepareTables() {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    uint8_t *const suffix = d.suffixTable;
    const uint32_t clearCode = d.clearCode;
    for (uint32_t slot = 0; slot < clearCode; ++slot) suffix[slot] = static_cast<uint8_t>(slot);
    for (uint32_t slot = clearCode; slot < clearCode + 2; ++slot) {
        d.prefixTable[slot] = 0;
        suffix[slot] = 0;
    }
}

inline uint32_t LengthOf(uint64_t entry) { return static_cast<uint32_t>(entry >> STRING_LENGTH_SHIFT); }

// The entry of the slot made from the previous string's entry and the first index of the string
// that follows it; 0 when the previous slot has no length.
inline uint64_t GrownString(uint64_t prevString, uint32_t first) {
    const uint32_t length = LengthOf(prevString);
    const uint64_t added = length < SHORT_STRING ? static_cast<uint64_t>(first & 0xFF) << (8 * length) : 0;
    return length != 0 ? (prevString + (uint64_t{1} << STRING_LENGTH_SHIFT)) | added : 0;
}

// The previous string followed by first takes the next free slot, while there is one. Its string
// lies where the previous string began, followed by the current one.
inline void AssignSlot(uint16_t *prefix, uint8_t *suffix, uint64_t *strings, uint64_t *positions, uint32_t &nextCode,
                       uint32_t &codeWidth, uint32_t &widthLimit, uint32_t prevCode, uint32_t first,
                       uint64_t prevString, uint64_t prevPosition) {
    if (nextCode >= MAX_CODES) return;
    const uint32_t slot = nextCode;
    prefix[slot] = static_cast<uint16_t>(prevCode);
    suffix[slot] = static_cast<uint8_t>(first);
    strings[slot] = GrownString(prevString, first);
    positions[slot] = prevPosition;
    ++nextCode;
    if (nextCode >= widthLimit && widthLimit < MAX_CODES) {
        ++codeWidth;
        widthLimit *= 2;
    }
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

// A clear code in mid-stream returns the table to its state after the start: the slots from
// clearCode + 2 on are free again.
int16_t ClearCodePath(BlockHandle channel) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    d.codeWidth = static_cast<uint16_t>(d.minCodeSize + 1);
    d.nextCode = static_cast<uint16_t>(d.clearCode + 2);
    d.widthLimit = static_cast<uint16_t>(2 * d.clearCode);
    return FirstCodeAfterClear(channel);
}

// The end code. The image data are read to their terminator, so the channel stands past them.
int16_t EndCodePath(BlockHandle channel) {
    Opaque(&lzwDecoder)->endReported = true;
    if (!Opaque(&codeReader)->dataEnded) {
        uint8_t scratch[DRAIN_BYTES];
        while (ReadSubBlock(channel, scratch) != 0) {
        }
    }
    return ERR_BAD_GIF;
}

// The prefix walk of one code read, for every table a stream can build: the first index of its
// string, with the rest left on the stack, last index deepest (*stacked of them); or ERR_BAD_GIF
// for a chain that loops, with what was pushed before the loop showed.
int32_t WalkCode(uint32_t code, uint32_t *stacked) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    const uint32_t inCode = code;
    uint8_t *const stack = d.pixelStack;
    uint32_t top = 0;
    // A code at or above the next free slot: the previous string followed by its own first index.
    if (code >= d.nextCode) {
        stack[top++] = static_cast<uint8_t>(d.firstChar);
        code = d.prevCode;
    }
    // Codes are at most 12 bits and prefixes are earlier codes, so every slot index is below
    // MAX_CODES; the stack bound stops chains that loop through two or more slots.
    while (code >= d.clearCode) {
        if (top >= STACK_BYTES) {
            *stacked = top;
            return ERR_BAD_GIF;
        }
        const bool assigned = code < d.nextCode;
        stack[top++] = assigned ? d.suffixTable[code] : 0;
        const uint32_t prefix = assigned ? d.prefixTable[code] : 0;
        if (prefix == code) {
            *stacked = top;
            return ERR_BAD_GIF;
        }
        code = prefix;
    }
    // Slots below clearCode are never reassigned and stand for their own index.
    d.firstChar = static_cast<uint16_t>(code & 0xFF);
    uint32_t nextCode = d.nextCode;
    uint32_t codeWidth = d.codeWidth;
    uint32_t widthLimit = d.widthLimit;
    AssignSlot(d.prefixTable, d.suffixTable, d.strings, d.positions, nextCode, codeWidth, widthLimit, d.prevCode,
               d.firstChar, d.prevString, d.prevPosition);
    d.nextCode = static_cast<uint16_t>(nextCode);
    d.codeWidth = static_cast<uint16_t>(codeWidth);
    d.widthLimit = static_cast<uint16_t>(widthLimit);
    d.prevCode = static_cast<uint16_t>(inCode);
    *stacked = top;
    return d.firstChar;
}

// Cold: one decoding step as the one-index-a-call steps take it, for what the copy loop leaves
// alone: the first code after a start (haveCode false; also every step once the end code was
// answered), a clear or end code, and codes only the prefix walk may expand. Its output goes to
// the window: the result's low byte, then the indices the stack holds, in the order the calls would
// hand them out. Returns the result, -1 (and outputs nothing) once the data are exhausted.
[[gnu::noinline]] int32_t SlowStep(BlockHandle channel, bool haveCode, uint32_t code) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    uint32_t stacked = 0;
    int32_t result;
    bool restart = false;  // the first code of a string table: a root's index stands for itself
    if (!haveCode) {
        if (d.endReported) return -1;
        d.firstCall = false;
        result = FirstCodeAfterClear(channel);
        restart = true;
    } else if (code == d.clearCode) {
        result = ClearCodePath(channel);
        restart = true;
    } else if (code == d.endCode) {
        result = EndCodePath(channel);
    } else {
        result = WalkCode(code, &stacked);
    }
    if (result == -1) return -1;

    const uint64_t at = d.written;
    assert(at - d.windowStart + 1 + stacked <= WINDOW_BYTES - COPY_PIECE);
    uint8_t *const out = d.window + (at - d.windowStart);
    out[0] = static_cast<uint8_t>(result);
    const uint8_t *const stack = d.pixelStack;
    for (uint32_t i = 0; i < stacked; ++i) out[1 + i] = stack[stacked - 1 - i];
    d.written = at + 1 + stacked;

    if (restart && static_cast<uint32_t>(result) < d.clearCode) {
        // A root: the next slot is made from a string the window holds here.
        d.prevString = d.strings[result];
        d.prevPosition = at;
    } else if (result == ERR_BAD_GIF) {
        // The previous code stays the previous one, but its string is no longer followed by the
        // next string's first index.
        d.prevPosition = NOT_HELD;
    } else {
        // The code's output is not its slot's string, or its slot has no length.
        d.prevString = 0;
        d.prevPosition = NOT_HELD;
    }
    return result;
}

// Copies length indices (1 to 4096) from src to dst in pieces of COPY_PIECE bytes, each read
// before it is written, so that the pieces may run up to COPY_PIECE - 1 bytes past both ends: src's
// end may meet dst. dst lies length or more past src, so every byte below dst + length comes from
// below dst, which the copy does not write.
[[gnu::always_inline]] inline void CopyString(uint8_t *dst, const uint8_t *src, uint32_t length) {
    uint32_t done = 0;
    do {
        Piece low;
        Piece high;
        std::memcpy(&low, src + done, sizeof low);
        std::memcpy(&high, src + done + sizeof low, sizeof high);
        std::memcpy(dst + done, &low, sizeof low);
        std::memcpy(dst + done + sizeof low, &high, sizeof high);
        done += COPY_PIECE;
    } while (done < length);
}

// Cold: the long string of a slot with a length that the window no longer holds. Its prefix chain
// is fixed and ends at a root after length - 1 steps; each slot on it stands for a prefix of the
// string, and the walk stops at the first one whose string is short or the window holds, and
// takes the rest from there.
[[gnu::noinline]] void WalkString(const uint16_t *prefix, const uint8_t *suffix, const uint64_t *strings,
                                  uint64_t *positions, const uint8_t *window, uint64_t windowStart, uint32_t code,
                                  uint32_t length, uint8_t *dst, uint64_t at) {
    for (uint32_t i = length - 1;; --i) {
        dst[i] = suffix[code];
        code = prefix[code];
        // Slot code's string is the first i indices now.
        if (i <= SHORT_STRING) {
            const uint64_t entry = strings[code];
            std::memcpy(dst, &entry, i);
            return;
        }
        const uint64_t position = positions[code];
        // Its string is output here now.
        positions[code] = at;
        if (Held(position, windowStart)) {
            // The copy's pieces end before dst + i + COPY_PIECE; what they write from dst + i on is
            // put back.
            uint8_t tail[COPY_PIECE];
            std::memcpy(tail, dst + i, COPY_PIECE);
            CopyString(dst, window + (position - windowStart), i);
            std::memcpy(dst + i, tail, COPY_PIECE);
            return;
        }
    }
}

// The decoder's working fields as locals: the stores to the window may alias any global, so the
// loop keeps these in registers and writes them back once.
struct Registers {
    uint16_t *prefix;
    uint8_t *suffix;
    uint64_t *strings;
    uint64_t *positions;
    uint8_t *window;
    CodeReader *reader;
    const uint8_t *buffer;
    uint32_t codeWidth;
    uint32_t nextCode;
    uint32_t widthLimit;
    uint32_t prevCode;
    uint32_t firstChar;
    uint64_t prevString;
    uint64_t prevPosition;
    uint64_t windowStart;
    uint64_t written;
    int32_t bitPos;
    int32_t bitLimit;
};

[[gnu::always_inline]] inline void Load(LzwDecoder &d, Registers &r) {
    r.prefix = d.prefixTable;
    r.suffix = d.suffixTable;
    r.strings = d.strings;
    r.positions = d.positions;
    r.window = d.window;
    r.reader = Opaque(&codeReader);
    r.buffer = r.reader->codeBuffer;
    r.codeWidth = d.codeWidth;
    r.nextCode = d.nextCode;
    r.widthLimit = d.widthLimit;
    r.prevCode = d.prevCode;
    r.firstChar = d.firstChar;
    r.prevString = d.prevString;
    r.prevPosition = d.prevPosition;
    r.windowStart = d.windowStart;
    r.written = d.written;
    r.bitPos = r.reader->bitPos;
    r.bitLimit = r.reader->bitLimit;
}

[[gnu::always_inline]] inline void Store(LzwDecoder &d, const Registers &r) {
    d.codeWidth = static_cast<uint16_t>(r.codeWidth);
    d.nextCode = static_cast<uint16_t>(r.nextCode);
    d.widthLimit = static_cast<uint16_t>(r.widthLimit);
    d.prevCode = static_cast<uint16_t>(r.prevCode);
    d.firstChar = static_cast<uint16_t>(r.firstChar);
    d.prevString = r.prevString;
    d.prevPosition = r.prevPosition;
    d.written = r.written;
    r.reader->bitPos = static_cast<int16_t>(r.bitPos);
    r.reader->bitLimit = static_cast<int16_t>(r.bitLimit);
}

constexpr uint32_t REACHED = 0;  // CopyCodes: see below
constexpr uint32_t SLOW = 1;
constexpr uint32_t EXHAUSTED = 2;

// The common case, on locals only (the records are the thread's, and each access to one is a call
// to find it): reads codes and copies their strings into the window until the output reaches stop,
// the data are exhausted, or a code needs the slow step (left in *slowCode, its bits consumed).
// Answers which of these ended it. stop leaves WINDOW_ROOM behind it in the window.
[[gnu::always_inline]] inline uint32_t CopyCodes(BlockHandle channel, Registers &r, uint64_t stop, uint32_t *slowCode) {
    uint64_t *const strings = r.strings;
    uint64_t *const positions = r.positions;
    uint16_t *const prefix = r.prefix;
    uint8_t *const suffix = r.suffix;
    uint8_t *const window = r.window;
    CodeReader *const reader = r.reader;
    const uint8_t *const buffer = r.buffer;
    const uint64_t windowStart = r.windowStart;
    int32_t bitPos = r.bitPos;
    int32_t bitLimit = r.bitLimit;
    uint32_t codeWidth = r.codeWidth;
    uint32_t nextCode = r.nextCode;
    uint32_t widthLimit = r.widthLimit;
    uint32_t prevCode = r.prevCode;
    uint32_t firstChar = r.firstChar;
    uint64_t prevString = r.prevString;
    uint64_t prevPosition = r.prevPosition;
    uint64_t written = r.written;
    uint32_t outcome = REACHED;
    while (written < stop) {
        // A fill also when exactly codeWidth unread bits are left.
        if (bitPos + static_cast<int32_t>(codeWidth) >= bitLimit) {
            reader->bitPos = static_cast<int16_t>(bitPos);
            const bool filled = FillCodeBuffer(channel, static_cast<int32_t>(codeWidth));
            bitPos = reader->bitPos;
            bitLimit = reader->bitLimit;
            if (!filled) {
                outcome = EXHAUSTED;
                break;
            }
        }
        const uint32_t code = PeekBits(buffer, bitPos, codeWidth);
        bitPos += static_cast<int32_t>(codeWidth);

        uint8_t *const out = window + (written - windowStart);
        uint64_t string;
        uint32_t length;
        if (code >= nextCode) {
            // The code equal to the next free slot, after a string with a length: the previous
            // string followed by its own first index. Larger codes take the slow step.
            if (code != nextCode || prevString == 0) {
                *slowCode = code;
                outcome = SLOW;
                break;
            }
            AssignSlot(prefix, suffix, strings, positions, nextCode, codeWidth, widthLimit, prevCode, firstChar,
                       prevString, prevPosition);
            string = strings[code];
            length = LengthOf(string);
            if (length <= SHORT_STRING) {
                std::memcpy(out, &string, sizeof string);
            } else if (Held(prevPosition, windowStart)) {
                // The previous string ends where this one begins.
                CopyString(out, window + (prevPosition - windowStart), length - 1);
                out[length - 1] = static_cast<uint8_t>(firstChar);
            } else {
                WalkString(prefix, suffix, strings, positions, window, windowStart, code, length, out, written);
            }
        } else {
            string = strings[code];
            length = LengthOf(string);
            if (length == 0) {
                // The clear and end codes, and slots only the prefix walk may expand.
                *slowCode = code;
                outcome = SLOW;
                break;
            }
            if (length <= SHORT_STRING) {
                // Its indices and the zeros behind them; the zeros are overwritten by what follows.
                std::memcpy(out, &string, sizeof string);
            } else {
                const uint64_t position = positions[code];
                if (Held(position, windowStart)) {
                    CopyString(out, window + (position - windowStart), length);
                } else {
                    WalkString(prefix, suffix, strings, positions, window, windowStart, code, length, out, written);
                }
            }
            AssignSlot(prefix, suffix, strings, positions, nextCode, codeWidth, widthLimit, prevCode,
                       static_cast<uint32_t>(string & 0xFF), prevString, prevPosition);
        }
        if (length > SHORT_STRING) {
            // The string is output here now, and so is its prefix's string: this keeps the long
            // strings in use, and those they grew from, inside the window.
            positions[prefix[code]] = written;
            positions[code] = written;
        }
        prevPosition = written;
        prevString = string;
        firstChar = static_cast<uint32_t>(string & 0xFF);
        prevCode = code;
        written += length;
    }
    r.bitPos = bitPos;
    r.bitLimit = bitLimit;
    r.codeWidth = codeWidth;
    r.nextCode = nextCode;
    r.widthLimit = widthLimit;
    r.prevCode = prevCode;
    r.firstChar = firstChar;
    r.prevString = prevString;
    r.prevPosition = prevPosition;
    r.written = written;
    return outcome;
}

// The position up to which the window takes output before it must make room.
inline uint64_t WindowLimit(const LzwDecoder &d) { return d.windowStart + WINDOW_BYTES - WINDOW_ROOM; }

// Cold: makes room in a full window once everything in it has been handed out. Its last
// WINDOW_KEEP indices move to its front, where later codes may still copy them from.
[[gnu::noinline]] void MakeRoom(LzwDecoder &d) {
    assert(d.delivered == d.written);
    const uint64_t keepFrom = d.written - WINDOW_KEEP;
    std::memmove(d.window, d.window + (keepFrom - d.windowStart), WINDOW_KEEP);
    d.windowStart = keepFrom;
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
    PrepareTables();
    // Roots and the clear and end slots are never assigned, so their entries hold until a start for
    // another code size; assigned slots' entries are written as they are assigned.
    const uint32_t clearCode = d.clearCode;
    if (d.entriesFor != clearCode) {
        uint64_t *const strings = d.strings;
        for (uint32_t slot = 0; slot < clearCode; ++slot) {
            strings[slot] = uint64_t{1} << STRING_LENGTH_SHIFT | (slot & 0xFF);
        }
        strings[clearCode] = 0;
        strings[clearCode + 1] = 0;
        d.entriesFor = static_cast<uint16_t>(clearCode);
    }
    d.prevString = 0;
    d.prevPosition = NOT_HELD;
    d.windowStart = 0;
    d.written = 0;
    d.delivered = 0;
    return 0;
}

int16_t LzwDecodeNext(BlockHandle channel) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    if (d.delivered != d.written) return d.window[d.delivered++ - d.windowStart];
    if (d.written >= WindowLimit(d)) MakeRoom(d);
    int32_t result;
    if (d.firstCall || d.endReported) {
        result = SlowStep(channel, false, 0);
    } else {
        Registers r;
        Load(d, r);
        uint32_t code = 0;
        const uint32_t outcome = CopyCodes(channel, r, d.written + 1, &code);
        Store(d, r);
        if (outcome == REACHED) return d.window[d.delivered++ - d.windowStart];
        if (outcome == EXHAUSTED) return -1;
        result = SlowStep(channel, true, code);
    }
    // The result itself is this call's answer; the indices output behind it come next.
    if (result != -1) ++d.delivered;
    return static_cast<int16_t>(result);
}

uint32_t LzwDecodeRow(BlockHandle channel, uint8_t *pixels, uint32_t count, uint64_t ahead, bool *broken) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    uint32_t done = 0;
    bool exhausted = false;
    for (;;) {
        const uint64_t pending = d.written - d.delivered;
        if (pending != 0) {
            const uint32_t n = pending < count - done ? static_cast<uint32_t>(pending) : count - done;
            CopyBytes(pixels + done, d.window + (d.delivered - d.windowStart), n);
            d.delivered += n;
            done += n;
        }
        // -1 only once the data are exhausted, and from then on for ever.
        if (done == count || exhausted) return done;
        if (d.written >= WindowLimit(d)) MakeRoom(d);
        int32_t result;
        if (d.firstCall || d.endReported) {
            result = SlowStep(channel, false, 0);
        } else {
            Registers r;
            Load(d, r);
            // The codes the indices up to the caller's last need, no further, as far as the window
            // takes them.
            const uint64_t limit = WindowLimit(d);
            const uint64_t wanted = count - done + ahead;
            const uint64_t stop = limit - d.written > wanted ? d.written + wanted : limit;
            uint32_t code = 0;
            const uint32_t outcome = CopyCodes(channel, r, stop, &code);
            Store(d, r);
            if (outcome == REACHED) continue;
            if (outcome == EXHAUSTED) {
                exhausted = true;
                continue;
            }
            result = SlowStep(channel, true, code);
        }
        if (result == -1) exhausted = true;
        if (result == ERR_BAD_GIF) *broken = true;
    }
}
