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
// so that no code is ever made of older bytes in the buffer. reader is the thread's codeReader.
[[gnu::noinline]] bool FillCodeBuffer(BlockHandle channel, CodeReader &reader, int32_t bits) {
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

// The entry of a string output at offset at; held, with no flags.
inline uint64_t OutputAt(uint32_t at, uint32_t length) { return uint64_t{at} << POSITION_SHIFT | length; }
inline uint32_t PositionOf(uint64_t entry) { return static_cast<uint32_t>(entry >> POSITION_SHIFT); }

// The previous string followed by first takes the next free slot, while there is one; its entry
// is the previous one plus one.
void AssignSlot(LzwDecoder &d, uint32_t first) {
    if (d.nextCode >= MAX_CODES) return;
    const uint32_t slot = d.nextCode;
    d.prefixTable[slot] = d.prevCode;
    d.suffixTable[slot] = static_cast<uint8_t>(first);
    d.strings[slot] = d.prevString + 1;
    ++d.nextCode;
    if (d.nextCode >= d.widthLimit && d.widthLimit < MAX_CODES) {
        ++d.codeWidth;
        d.widthLimit = static_cast<uint16_t>(2 * d.widthLimit);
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
    AssignSlot(d, d.firstChar);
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

    const uint32_t at = d.written;
    assert(at + 1 + stacked <= WINDOW_BYTES - COPY_PIECE);
    uint8_t *const out = d.window + at;
    out[0] = static_cast<uint8_t>(result);
    const uint8_t *const stack = d.pixelStack;
    for (uint32_t i = 0; i < stacked; ++i) out[1 + i] = stack[stacked - 1 - i];
    d.written = at + 1 + stacked;

    if (restart && static_cast<uint32_t>(result) < d.clearCode) {
        // A root: the next slot is made from the string output here.
        d.prevString = OutputAt(at, 1);
    } else if (result == ERR_BAD_GIF) {
        // The previous code stays the previous one, but its string is no longer followed by the
        // next string's first index.
        d.prevString |= STRING_LOST;
    } else {
        // The code's output is not its slot's string, or its slot has no string.
        d.prevString = NO_STRING;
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

// Cold: the string of slot code, which the window no longer holds, output at offset at. Its prefix
// chain is fixed and ends at a root after length - 1 steps; each slot on it stands for a prefix of
// the string, and the walk stops at the first one the window holds (a root at the latest) and
// copies the rest from there. Every slot it passes is held here from now on.
[[gnu::noinline]] void WalkString(LzwDecoder &d, uint32_t code, uint32_t length, uint32_t at) {
    const uint16_t *const prefix = d.prefixTable;
    const uint8_t *const suffix = d.suffixTable;
    uint8_t *const dst = d.window + at;
    d.strings[code] = OutputAt(at, length);
    for (uint32_t i = length - 1;; --i) {
        dst[i] = suffix[code];
        code = prefix[code];
        // Slot code's string is the first i indices now.
        const uint64_t entry = d.strings[code];
        if ((entry & STRING_LOST) == 0) {
            // The copy's pieces end before dst + i + COPY_PIECE; what they write from dst + i on is
            // put back.
            uint8_t tail[COPY_PIECE];
            std::memcpy(tail, dst + i, COPY_PIECE);
            CopyString(dst, d.window + PositionOf(entry), i);
            std::memcpy(dst + i, tail, COPY_PIECE);
            return;
        }
        d.strings[code] = OutputAt(at, i);
    }
}

constexpr uint32_t REACHED = 0;  // CopyCodes and CopyFullTable: see below
constexpr uint32_t SLOW = 1;
constexpr uint32_t EXHAUSTED = 2;

// Whether the next code's bits are in hand, after a fill when fewer than codeWidth + 1 unread bits
// are left; false once the data are exhausted. bitPos and bitLimit are the copy loops' locals.
[[gnu::always_inline]] inline bool HaveCode(BlockHandle channel, CodeReader &reader, int32_t &bitPos, int32_t &bitLimit,
                                            uint32_t codeWidth) {
    if (bitPos + static_cast<int32_t>(codeWidth) < bitLimit) return true;
    reader.bitPos = static_cast<int16_t>(bitPos);
    const bool filled = FillCodeBuffer(channel, reader, static_cast<int32_t>(codeWidth));
    bitPos = reader.bitPos;
    bitLimit = reader.bitLimit;
    return filled;
}

// The common case: reads codes and copies their strings into the window until the output reaches
// stop, the data are exhausted, a code needs the slow step (left in *slowCode, its bits consumed)
// or the table is full. Answers which of these ended it, REACHED for the last. stop leaves
// WINDOW_ROOM behind it in the window. Every string is copied, whatever its length, so that the
// loop does not branch on it. The working fields are locals, written back once: a store to the
// window may alias any field. Every code makes a slot, when the table was full already the spare
// one, so that the table's state is tested only where the code width may change.
[[gnu::always_inline]] inline uint32_t CopyCodes(BlockHandle channel, LzwDecoder &d, CodeReader &reader, uint32_t stop,
                                                 uint32_t *slowCode) {
    uint16_t *const prefix = d.prefixTable;
    uint8_t *const suffix = d.suffixTable;
    const uint8_t *const buffer = reader.codeBuffer;
    int32_t bitPos = reader.bitPos;
    int32_t bitLimit = reader.bitLimit;
    uint32_t codeWidth = d.codeWidth;
    uint32_t codeMask = (1u << codeWidth) - 1;
    uint32_t nextCode = d.nextCode;
    uint32_t widthLimit = d.widthLimit;
    uint32_t prevCode = d.prevCode;
    uint32_t prevFirst = d.firstChar & 0xFF;
    uint64_t prevString = d.prevString;
    uint32_t written = d.written;
    uint32_t outcome = REACHED;
    while (written < stop) {
        if (!HaveCode(channel, reader, bitPos, bitLimit, codeWidth)) {
            outcome = EXHAUSTED;
            break;
        }
        uint32_t word;
        std::memcpy(&word, buffer + (bitPos >> 3), sizeof word);
        const uint32_t code = (word >> (bitPos & 7)) & codeMask;
        bitPos += static_cast<int32_t>(codeWidth);

        uint8_t *const out = d.window + written;
        uint32_t length;
        uint32_t first;
        if (code < nextCode) {
            const uint64_t string = d.strings[code];
            length = static_cast<uint32_t>(string);
            if (length <= MAX_CODES) {
                const uint8_t *const src = d.window + PositionOf(string);
                first = src[0];
                CopyString(out, src, length);
            } else {
                if ((string & NO_STRING) != 0) {
                    // The clear and end codes, and slots only the prefix walk may expand.
                    *slowCode = code;
                    outcome = SLOW;
                    break;
                }
                length &= STRING_LENGTH_MASK;
                WalkString(d, code, length, written);
                first = out[0];
            }
            prefix[nextCode] = static_cast<uint16_t>(prevCode);
            suffix[nextCode] = static_cast<uint8_t>(first);
            d.strings[nextCode] = prevString + 1;
        } else {
            // The code equal to the next free slot, after a string with an entry: the previous
            // string followed by its own first index. Larger codes take the slow step.
            if (code != nextCode || (prevString & NO_STRING) != 0) {
                *slowCode = code;
                outcome = SLOW;
                break;
            }
            first = prevFirst;
            const uint64_t string = prevString + 1;
            length = static_cast<uint32_t>(string) & STRING_LENGTH_MASK;
            prefix[code] = static_cast<uint16_t>(prevCode);
            suffix[code] = static_cast<uint8_t>(first);
            d.strings[code] = string;
            if ((string & STRING_LOST) == 0) {
                // The previous string ends where this one begins.
                CopyString(out, d.window + PositionOf(string), length - 1);
                out[length - 1] = static_cast<uint8_t>(first);
            } else {
                WalkString(d, code, length, written);
            }
        }
        prevString = OutputAt(written, length);
        prevFirst = first;
        prevCode = code;
        written += length;
        if (++nextCode >= widthLimit) {
            if (widthLimit < MAX_CODES) {
                ++codeWidth;
                codeMask = 2 * codeMask + 1;
                widthLimit *= 2;
            } else {
                nextCode = MAX_CODES;
                break;
            }
        }
    }
    reader.bitPos = static_cast<int16_t>(bitPos);
    reader.bitLimit = static_cast<int16_t>(bitLimit);
    d.codeWidth = static_cast<uint16_t>(codeWidth);
    d.nextCode = static_cast<uint16_t>(nextCode);
    d.widthLimit = static_cast<uint16_t>(widthLimit);
    d.prevCode = static_cast<uint16_t>(prevCode);
    d.firstChar = static_cast<uint16_t>(prevFirst);
    d.prevString = prevString;
    d.written = written;
    return outcome;
}

// CopyCodes for a full table, which makes no slots: while the table is full every code is below
// nextCode and 12 bits wide, and only a clear code (a slow step) ends the state.
[[gnu::always_inline]] inline uint32_t CopyFullTable(BlockHandle channel, LzwDecoder &d, CodeReader &reader,
                                                     uint32_t stop, uint32_t *slowCode) {
    assert(d.nextCode == MAX_CODES && d.codeWidth == MAX_CODE_WIDTH);
    const uint8_t *const buffer = reader.codeBuffer;
    int32_t bitPos = reader.bitPos;
    int32_t bitLimit = reader.bitLimit;
    uint32_t prevCode = d.prevCode;
    const uint32_t begun = d.written;
    uint32_t written = begun;
    uint32_t lastLength = 0;  // of the last string output
    uint32_t outcome = REACHED;
    while (written < stop) {
        if (!HaveCode(channel, reader, bitPos, bitLimit, MAX_CODE_WIDTH)) {
            outcome = EXHAUSTED;
            break;
        }
        uint32_t word;
        std::memcpy(&word, buffer + (bitPos >> 3), sizeof word);
        const uint32_t code = (word >> (bitPos & 7)) & (MAX_CODES - 1);
        bitPos += MAX_CODE_WIDTH;

        uint8_t *const out = d.window + written;
        const uint64_t string = d.strings[code];
        uint32_t length = static_cast<uint32_t>(string);
        if (length <= MAX_CODES) {
            CopyString(out, d.window + PositionOf(string), length);
        } else {
            if ((string & NO_STRING) != 0) {
                *slowCode = code;
                outcome = SLOW;
                break;
            }
            length &= STRING_LENGTH_MASK;
            WalkString(d, code, length, written);
        }
        prevCode = code;
        lastLength = length;
        written += length;
    }
    reader.bitPos = static_cast<int16_t>(bitPos);
    reader.bitLimit = static_cast<int16_t>(bitLimit);
    if (written != begun) {
        const uint32_t last = written - lastLength;
        d.prevCode = static_cast<uint16_t>(prevCode);
        d.prevString = OutputAt(last, lastLength);
        d.firstChar = d.window[last];
        d.written = written;
    }
    return outcome;
}

// The offset up to which the window takes output before it must make room.
constexpr uint32_t WINDOW_LIMIT = WINDOW_BYTES - WINDOW_ROOM;

// Cold: makes room in a full window once everything in it has been handed out. Its last
// WINDOW_KEEP indices move to its front, where later codes may still copy them from, and the
// entries of the strings they hold move with them; the strings left behind are lost.
[[gnu::noinline]] void MakeRoom(LzwDecoder &d) {
    assert(d.delivered == d.written && d.written >= WINDOW_KEEP);
    const uint32_t keepFrom = d.written - WINDOW_KEEP;
    std::memmove(d.window, d.window + keepFrom, WINDOW_KEEP);
    const auto moved = [keepFrom](uint64_t entry) {
        return PositionOf(entry) >= keepFrom ? entry - (uint64_t{keepFrom} << POSITION_SHIFT) : entry | STRING_LOST;
    };
    // Roots lie in the root area, which does not move; slots from nextCode on are made anew before
    // any code reads them.
    const uint32_t slots = d.nextCode;
    for (uint32_t slot = d.clearCode + 2u; slot < slots; ++slot) d.strings[slot] = moved(d.strings[slot]);
    d.prevString = moved(d.prevString);
    d.written = WINDOW_KEEP;
    d.delivered = WINDOW_KEEP;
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
    if (reader.bitPos + bits >= reader.bitLimit && !FillCodeBuffer(channel, reader, bits)) return -1;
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
    CodeReader &reader = *Opaque(&codeReader);
    FillBytes(reader.codeBuffer, 0, CODE_BUFFER_BYTES);
    reader.fillBytes = CARRIED_BYTES;
    d.firstCall = true;
    d.endReported = false;
    PrepareTables();
    // The root area, the roots' entries and the clear and end slots' are never written by the
    // decoding, so they hold until a start for another code size; assigned slots' entries are
    // written as they are assigned.
    if (!d.rootsReady) {
        for (uint32_t index = 0; index < 256; ++index) d.window[WINDOW_BYTES + index] = static_cast<uint8_t>(index);
        d.rootsReady = true;
    }
    const uint32_t clearCode = d.clearCode;
    if (d.entriesFor != clearCode) {
        uint64_t *const strings = d.strings;
        for (uint32_t slot = 0; slot < clearCode; ++slot) strings[slot] = OutputAt(WINDOW_BYTES + (slot & 0xFF), 1);
        strings[clearCode] = NO_STRING;
        strings[clearCode + 1] = NO_STRING;
        d.entriesFor = static_cast<uint16_t>(clearCode);
    }
    d.prevString = NO_STRING;
    d.written = 0;
    d.delivered = 0;
    return 0;
}

int16_t LzwDecodeNext(BlockHandle channel) {
    LzwDecoder &d = *Opaque(&lzwDecoder);
    if (d.delivered != d.written) return d.window[d.delivered++];
    if (d.written >= WINDOW_LIMIT) MakeRoom(d);
    int32_t result;
    if (d.firstCall || d.endReported) {
        result = SlowStep(channel, false, 0);
    } else {
        uint32_t code = 0;
        const uint32_t outcome = CopyCodes(channel, d, *Opaque(&codeReader), d.written + 1, &code);
        if (outcome == REACHED) return d.window[d.delivered++];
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
        const uint32_t pending = d.written - d.delivered;
        if (pending != 0) {
            const uint32_t n = pending < count - done ? pending : count - done;
            CopyBytes(pixels + done, d.window + d.delivered, n);
            d.delivered += n;
            done += n;
        }
        // -1 only once the data are exhausted, and from then on for ever.
        if (done == count || exhausted) return done;
        if (d.written >= WINDOW_LIMIT) MakeRoom(d);
        int32_t result;
        if (d.firstCall || d.endReported) {
            result = SlowStep(channel, false, 0);
        } else {
            // The codes the indices up to the caller's last need, no further, as far as the window
            // takes them.
            const uint64_t wanted = count - done + ahead;
            const uint32_t room = WINDOW_LIMIT - d.written;
            const uint32_t stop = room > wanted ? d.written + static_cast<uint32_t>(wanted) : WINDOW_LIMIT;
            uint32_t code = 0;
            CodeReader &reader = *Opaque(&codeReader);
            const uint32_t outcome = d.nextCode >= MAX_CODES ? CopyFullTable(channel, d, reader, stop, &code)
                                                             : CopyCodes(channel, d, reader, stop, &code);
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
