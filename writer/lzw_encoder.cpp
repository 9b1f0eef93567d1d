// The LZW encoder: the per-pixel string search, the code output, the sub-block packer, the table
// restart and the progress report after each row.
//
// Where a string lands in the slot table decides the bytes in one way only: a probe that stops on the
// slot of the string with key 0 (index 0 after code 0) stores the new string there, and the key-0
// string is not found again. Every other string once stored is always found (the slots its probe
// passed were taken when it was stored, and stay taken until the restart). So a direct dictionary
// that holds exactly the strings the slot table would find, and forgets the key-0 string when a new
// string lands on its slot, writes the same codes with one load and one test a pixel. Large images
// search through it from their first restart on; the slot table then only records where new strings
// land, and only while the key-0 string may be replaced.
#include "writer/lzw_encoder.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "storage/progress.h"
#include "writer/byte_sink.h"
#include "writer/pixel_order.h"

namespace {

// Entry k keeps the k bits that wait in the bit buffer.
inline constexpr uint32_t bitMasks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
                                          0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// Each LzwEncode keeps its encoder on its own stack and hands it to the functions here: nothing
// carries over into the next stream, no other call or thread sees it, and the per-pixel loop reaches
// its packet at a fixed offset from the stack pointer.
struct LzwEncoder {
    int16_t startWidth;   // code width at the start and after every clear code
    BlockHandle channel;  // where the data sub-blocks go
    int16_t codeWidth;    // width of the next code emitted
    int16_t codeLimit;    // largest nextCode the width still serves: 2^codeWidth - 1, 4096 at 12 bits
    int16_t clearCode;
    int16_t endCode;
    int16_t nextCode;   // code of the next new string; at most MAX_CODES
    bool clearPending;  // set by RestartTable; the next PutCode returns the width to startWidth
    BlockHandle hashBlock;
    int32_t *hashKeys;     // HASH_SIZE keys, (c << 12) + ent, or EMPTY_KEY
    uint16_t *hashCodes;   // the code of the string in each slot
    bool switchAtRestart;  // the slot table's search hands over to the dictionary at the next restart
    void *dictionary;      // the direct dictionary's scratch memory; null while the slot table searches
    uint16_t *entries;     // its entries, behind where each added code is entered (see Entry)
    uint32_t readyCodes;   // the entries of the codes below it have been cleared in this call
    uint32_t bitBuffer;    // bits not yet written, the oldest lowest
    int16_t bitCount;      // bits waiting in bitBuffer: 0 to 7 between codes
    uint8_t packet[256];   // the sub-block being collected
    int16_t packetCount;
};

constexpr int32_t EMPTY_KEYS[4] = {EMPTY_KEY, EMPTY_KEY, EMPTY_KEY, EMPTY_KEY};

// Not a status: the slot table's search ends with it at the first restart of a large image, so that
// the direct dictionary searches from the empty table on.
constexpr int16_t SWITCH_SEARCH = 1;

// Writes the collected bytes, if any, as one sub-block: its length byte, then the data.
[[nodiscard]] int16_t PacketFlush(LzwEncoder &encoder);
// With 254 or 255 bytes collected: the first 254 go out as a sub-block, a 255th starts the next.
[[nodiscard]] int16_t FlushFullPacket(LzwEncoder &encoder);
// Empties the hash table, resets nextCode and emits the clear code, in the current width.
[[nodiscard]] int16_t RestartTable(LzwEncoder &encoder);
// One code of the current width, with the width rules and, after the end code, the last bits and the
// last sub-block.
[[nodiscard]] int16_t PutCode(LzwEncoder &encoder, int16_t code);
// Sets the first count keys to EMPTY_KEY; the codes are left alone.
void EmptyHashTable(LzwEncoder &encoder, int16_t count);
void PacketStart(LzwEncoder &encoder);
[[nodiscard]] int16_t PacketByte(LzwEncoder &encoder, uint8_t byte);

// The fields of lzwEncoder that every code changes. The per-pixel loop works on a local copy: a
// store into the hash tables may alias any global of its type, so global fields would be reloaded
// and stored again at every pixel. The copy goes back into the record before any out-of-line call
// that reads it (RestartTable; PutCodeBits hands FlushFullPacket its packet count) and at the end.
// Held 32 bits wide, so that the loop spends no instructions on widening them.
struct CodeRegisters {
    uint32_t bitBuffer;
    uint32_t bitCount;
    uint32_t codeWidth;
    uint32_t codeLimit;
    uint32_t nextCode;
    uint32_t packetCount;
};

// Every field is non-negative while a stream is being encoded.
inline CodeRegisters LoadCodeRegisters(const LzwEncoder &encoder) {
    return CodeRegisters{encoder.bitBuffer,
                         static_cast<uint32_t>(encoder.bitCount),
                         static_cast<uint32_t>(encoder.codeWidth),
                         static_cast<uint32_t>(encoder.codeLimit),
                         static_cast<uint32_t>(encoder.nextCode),
                         static_cast<uint32_t>(encoder.packetCount)};
}

inline void StoreCodeRegisters(LzwEncoder &encoder, const CodeRegisters &r) {
    encoder.bitBuffer = r.bitBuffer;
    encoder.bitCount = static_cast<int16_t>(r.bitCount);
    encoder.codeWidth = static_cast<int16_t>(r.codeWidth);
    encoder.codeLimit = static_cast<int16_t>(r.codeLimit);
    encoder.nextCode = static_cast<int16_t>(r.nextCode);
    encoder.packetCount = static_cast<int16_t>(r.packetCount);
}

// The bits of one code into the buffer and whole bytes into the packet: PutCode without its width
// rules and its end-code flush. Between codes the bits above bitCount are zero (each code is below
// 2^codeWidth), so the waiting bits need no mask; at most 7 + 12 bits wait, so one code completes at
// most two bytes. Both candidate bytes are stored and the count advanced by the whole ones: with at
// most 253 bytes collected both fit the packet, and a byte stored past the count is stored again
// before it counts.
[[nodiscard]] inline int16_t PutCodeBits(LzwEncoder &encoder, CodeRegisters &r, uint32_t code) {
    assert(r.bitCount <= 7 && (r.bitBuffer & ~bitMasks[r.bitCount]) == 0);
    assert(code >> r.codeWidth == 0 && r.packetCount < static_cast<uint32_t>(PACKET_LIMIT));
    const uint32_t bits = r.bitBuffer | (code << r.bitCount);
    const uint32_t count = r.bitCount + r.codeWidth;
    uint8_t *const at = encoder.packet + r.packetCount;
    at[0] = static_cast<uint8_t>(bits);
    at[1] = static_cast<uint8_t>(bits >> 8);
    const uint32_t whole = count >> 3;
    r.bitBuffer = bits >> (whole * 8);
    r.bitCount = count & 7;
    r.packetCount += whole;
    if (__builtin_expect(r.packetCount < static_cast<uint32_t>(PACKET_LIMIT), 1)) return ERR_NONE;
    encoder.packetCount = static_cast<int16_t>(r.packetCount);
    const int16_t status = FlushFullPacket(encoder);
    r.packetCount = static_cast<uint32_t>(encoder.packetCount);
    return status;
}

// The width grows after the code emitted while nextCode exceeds the limit; at 12 bits the limit is
// 4096, which nextCode never exceeds, so the width never reaches 13.
inline void GrowCodeWidth(CodeRegisters &r) {
    if (r.nextCode <= r.codeLimit) return;
    ++r.codeWidth;
    r.codeLimit = r.codeWidth == MAX_CODE_WIDTH ? MAX_CODES : (1u << r.codeWidth) - 1;
}

// One string search per pixel through the slot table, and what follows a string that is not found:
// its code emitted, then the new string stored or the table restarted. Inlined twice into
// EncodePixels, so its fields become the loop's registers.
struct SlotSearch {
    int32_t *keys;  // the hash block's body: the codes follow the keys
    CodeRegisters r;
    uint32_t string;  // the code of the string matched so far

    // The code of slot i, found from the keys' address: one register serves both tables.
    uint16_t &Code(uint32_t i) const {
        return reinterpret_cast<uint16_t *>(reinterpret_cast<uint8_t *>(keys) + HASH_KEYS_BYTES)[i];
    }

    [[gnu::always_inline]] int16_t Step(LzwEncoder &encoder, uint32_t c) {
        assert(c < static_cast<uint32_t>(encoder.clearCode));
        const auto key = static_cast<int32_t>((c << 12) + string);
        // Below 4096, so inside the table; unsigned, so that it indexes without a sign extension.
        uint32_t i = (c << HASH_SHIFT) ^ string;
        if (keys[i] == key) {
            string = Code(i);
            return ERR_NONE;
        }
        if (keys[i] >= 0) {
            // A key of 0 (index 0 after code 0) counts as taken here but ends the probe below, and
            // the new string then replaces it: it is merely not found again.
            // The displacement is HASH_SIZE - first (1 for a first slot of 0), so each step adds
            // first, or HASH_SIZE - 1, modulo HASH_SIZE: one add and one compare. i and the step
            // are below HASH_SIZE, so one subtraction brings the sum back into the table.
            const uint32_t step = i != 0 ? i : HASH_SIZE - 1;
            do {
                i += step;
                if (i >= static_cast<uint32_t>(HASH_SIZE)) i -= HASH_SIZE;
                if (keys[i] == key) {
                    string = Code(i);
                    return ERR_NONE;
                }
            } while (keys[i] > 0);
        }
        // PutCode runs before nextCode rises: its width decision sees the strings stored so far.
        int16_t status = PutCodeBits(encoder, r, string);
        if (status != ERR_NONE) return status;
        // No clear is pending here: RestartTable consumes its own flag in the PutCode it makes.
        GrowCodeWidth(r);
        if (r.nextCode < static_cast<uint32_t>(MAX_CODES)) {
            Code(i) = static_cast<uint16_t>(r.nextCode++);
            keys[i] = key;
        } else {
            StoreCodeRegisters(encoder, r);
            status = RestartTable(encoder);
            r = LoadCodeRegisters(encoder);
            if (status != ERR_NONE) return status;
            string = c;
            return encoder.switchAtRestart ? SWITCH_SEARCH : ERR_NONE;
        }
        string = c;
        return ERR_NONE;
    }
};

// The direct dictionary, in one scratch buffer: where each added code's string is entered, then an
// entry for every code and index. Entry (string, c) holds the code of the string of code string followed by index c,
// or 0: no added string has code 0. The entries of 2^GROUP_BITS neighbouring indices of one string
// sit side by side, and each such group of indices has a plane of its own, so that an image of few
// colours keeps to a small part of the dictionary and one of many finds the entries of similar
// colours near each other.
constexpr uint32_t GROUP_BITS = DICTIONARY_GROUP_BITS;
constexpr uint32_t GROUP_MASK = (1u << GROUP_BITS) - 1;
constexpr uint32_t PLANE_SHIFT = MAX_CODE_WIDTH + GROUP_BITS;
// Codes whose entries are cleared together, when the first of them is given out.
constexpr uint32_t READY_BATCH = 128;

inline uint32_t Entry(uint32_t string, uint32_t c) {
    return ((c >> GROUP_BITS) << PLANE_SHIFT) | (string << GROUP_BITS) | (c & GROUP_MASK);
}
inline uint32_t StringOf(uint32_t entry) { return (entry >> GROUP_BITS) & (MAX_CODES - 1); }
inline uint32_t IndexOf(uint32_t entry) { return ((entry >> PLANE_SHIFT) << GROUP_BITS) | (entry & GROUP_MASK); }

// Each added code's entry, right before the entries.
inline uint32_t *EntryOf(uint16_t *entries) { return reinterpret_cast<uint32_t *>(entries) - MAX_CODES; }

// Entries are cleared when first needed, so that an image pays for the codes it uses rather than
// for the whole dictionary: the roots' at the switch, then READY_BATCH codes' at a time as codes are
// first given out. A restart clears only the entries its strings took, so the entries of every code
// below readyCodes are 0 at each table start.
[[gnu::noinline]] void ReadyCodes(LzwEncoder &encoder, uint32_t first, uint32_t count) {
    const uint32_t planes = DictionaryPlanes(encoder.startWidth);
    for (uint32_t plane = 0; plane < planes; ++plane) {
        FillBytes(encoder.entries + (plane << PLANE_SHIFT) + (first << GROUP_BITS), 0,
                  (count * static_cast<uint32_t>(sizeof(uint16_t))) << GROUP_BITS);
    }
    encoder.readyCodes = first + count;
}

// Stores the key of the string of code string followed by c, which the slot table does not hold,
// where the slot table's search for it would have stopped: in its first slot when that is empty,
// else in the first slot of the probe that is empty or holds key 0, whose string is then forgotten by
// the dictionary too.
[[gnu::always_inline]] inline void Land(int32_t *keys, uint16_t *entries, uint32_t string, uint32_t c) {
    const uint32_t key = (c << MAX_CODE_WIDTH) + string;
    uint32_t i = (c << HASH_SHIFT) ^ string;
    if (keys[i] >= 0) {
        const uint32_t step = i != 0 ? i : HASH_SIZE - 1;
        do {
            i += step;
            if (i >= static_cast<uint32_t>(HASH_SIZE)) i -= HASH_SIZE;
        } while (keys[i] > 0);
        if (keys[i] == 0) entries[Entry(0, 0)] = 0;
    }
    keys[i] = static_cast<int32_t>(key);
}

// Where strings land matters only while the key-0 string may be replaced, so the slot table is left
// alone until that string is added. Then the table is built from the codes added since the restart,
// in their order, up to and with lastCode, the key-0 string's: each lands where it landed when it was
// added, since none before it found key 0 on its probe.
[[gnu::noinline]] void StartLanding(LzwEncoder &encoder, uint32_t lastCode) {
    EmptyHashTable(encoder, HASH_SIZE);
    const uint32_t *const entryOf = EntryOf(encoder.entries);
    for (uint32_t code = static_cast<uint32_t>(encoder.clearCode) + 2; code <= lastCode; ++code) {
        Land(encoder.hashKeys, encoder.entries, StringOf(entryOf[code]), IndexOf(entryOf[code]));
    }
}

// RestartTable for the dictionary's search: the entries of the full table's strings cleared, the
// slot table left to StartLanding.
[[gnu::noinline, nodiscard]] int16_t RestartDirect(LzwEncoder &encoder) {
    uint16_t *const entries = encoder.entries;
    const uint32_t *const entryOf = EntryOf(entries);
    for (uint32_t code = static_cast<uint32_t>(encoder.clearCode) + 2; code < MAX_CODES; ++code) {
        entries[entryOf[code]] = 0;
    }
    encoder.nextCode = static_cast<int16_t>(encoder.clearCode + 2);
    encoder.clearPending = true;
    return PutCode(encoder, encoder.clearCode);
}

// One string search per pixel through the direct dictionary: one load and one test, which the slot
// table's search needs only for the strings in their first slot.
struct DirectSearch {
    int32_t *keys;
    uint16_t *entries;
    CodeRegisters r;
    uint32_t string;
    bool landing;  // the key-0 string was added since the restart: new strings land in the slot table

    [[gnu::always_inline]] int16_t Step(LzwEncoder &encoder, uint32_t c) {
        assert(c < static_cast<uint32_t>(encoder.clearCode) && string < encoder.readyCodes);
        const uint32_t entry = Entry(string, c);
        const uint32_t code = entries[entry];
        if (code != 0) {
            string = code;
            return ERR_NONE;
        }
        int16_t status = PutCodeBits(encoder, r, string);
        if (status != ERR_NONE) return status;
        GrowCodeWidth(r);
        if (r.nextCode < static_cast<uint32_t>(MAX_CODES)) {
            entries[entry] = static_cast<uint16_t>(r.nextCode);
            EntryOf(entries)[r.nextCode] = entry;
            if (r.nextCode >= encoder.readyCodes) {
                ReadyCodes(encoder, r.nextCode, std::min(READY_BATCH, MAX_CODES - r.nextCode));
            }
            if (landing) {
                Land(keys, entries, string, c);
            } else if (entry == Entry(0, 0)) {
                StartLanding(encoder, r.nextCode);
                landing = true;
            }
            ++r.nextCode;
        } else {
            StoreCodeRegisters(encoder, r);
            status = RestartDirect(encoder);
            r = LoadCodeRegisters(encoder);
            landing = false;
            if (status != ERR_NONE) return status;
        }
        string = c;
        return ERR_NONE;
    }
};

// The cold parts, out of line so that the per-pixel loop stays small. The start of a stream: the
// hash block allocated and locked, the code state reset.
[[gnu::noinline, nodiscard]] int16_t LzwEncodeStart(LzwEncoder &encoder, int16_t startWidth, BlockHandle channel) {
    encoder.startWidth = startWidth;
    encoder.channel = channel;
    encoder.hashBlock = BlockAlloc(HASH_BLOCK_BYTES);
    if (encoder.hashBlock == nullptr) return ERR_NO_MEMORY;
    auto *body = static_cast<uint8_t *>(BlockLock(encoder.hashBlock));
    if (body == nullptr) {
        BlockFree(encoder.hashBlock);
        encoder.hashBlock = nullptr;
        return ERR_NO_MEMORY;
    }
    // The body follows the block's 4-byte length, so the keys are 4-byte aligned and the codes,
    // 20012 bytes on, 2-byte aligned.
    encoder.hashKeys = reinterpret_cast<int32_t *>(body);
    encoder.hashCodes = reinterpret_cast<uint16_t *>(body + HASH_KEYS_BYTES);
    encoder.codeWidth = startWidth;
    encoder.clearPending = false;
    encoder.codeLimit = static_cast<int16_t>((1 << startWidth) - 1);
    encoder.clearCode = static_cast<int16_t>(1 << (startWidth - 1));
    encoder.endCode = static_cast<int16_t>(encoder.clearCode + 1);
    encoder.nextCode = static_cast<int16_t>(encoder.clearCode + 2);
    encoder.bitBuffer = 0;
    encoder.bitCount = 0;
    PacketStart(encoder);
    // A large image that fills the table is searched through the dictionary from its first restart
    // on; a smaller one would not repay the clearing of the dictionary's entries.
    encoder.switchAtRestart = pixelCursor.remaining >= DIRECT_SEARCH_PIXELS;
    encoder.dictionary = nullptr;
    encoder.entries = nullptr;
    return ERR_NONE;
}

// The dictionary's memory at the switch, with the roots' entries cleared (and those of the clear and
// end codes, which no search reads); false when it cannot be had, and the slot table, which writes
// the same bytes, goes on searching.
[[gnu::noinline, nodiscard]] bool StartDictionary(LzwEncoder &encoder) {
    encoder.dictionary = ScratchAlloc(DictionaryBytes(encoder.startWidth));
    if (encoder.dictionary == nullptr) return false;
    encoder.entries = reinterpret_cast<uint16_t *>(static_cast<uint32_t *>(encoder.dictionary) + MAX_CODES);
    ReadyCodes(encoder, 0, static_cast<uint32_t>(encoder.clearCode) + 2);
    return true;
}

// After a successful start, on every way out: the hash block and the dictionary given back.
[[gnu::noinline]] void LzwEncodeEnd(LzwEncoder &encoder) {
    BlockUnlock(encoder.hashBlock);
    BlockFree(encoder.hashBlock);
    encoder.hashBlock = nullptr;
    encoder.hashKeys = nullptr;
    encoder.hashCodes = nullptr;
    ScratchFree(encoder.dictionary);
    encoder.dictionary = nullptr;
    encoder.entries = nullptr;
}

// The report after a completed row; true when the host asks to stop.
[[gnu::noinline, nodiscard]] bool ReportRowDone(uint16_t row, uint16_t height) {
    // row <= height, so the share is 0 to 100; any answer but the cancel one is not kept.
    const auto percent = static_cast<int16_t>(static_cast<uint32_t>(row) * 100 / height);
    return IsCancelAnswer(ProgressRelay(percent));
}

[[nodiscard]] int16_t PutCode(LzwEncoder &encoder, int16_t code) {
    CodeRegisters r = LoadCodeRegisters(encoder);
    const int16_t status = PutCodeBits(encoder, r, static_cast<uint16_t>(code));
    if (encoder.clearPending) {
        r.codeWidth = static_cast<uint32_t>(encoder.startWidth);
        r.codeLimit = (1u << encoder.startWidth) - 1;
        encoder.clearPending = false;
    } else {
        GrowCodeWidth(r);
    }
    StoreCodeRegisters(encoder, r);
    if (status != ERR_NONE || code != encoder.endCode) return status;
    // At most 7 bits wait; the last byte is padded with zero bits.
    if (encoder.bitCount > 0) {
        const uint8_t last = static_cast<uint8_t>(encoder.bitBuffer);
        encoder.bitBuffer = 0;
        encoder.bitCount = 0;
        const int16_t lastStatus = PacketByte(encoder, last);
        if (lastStatus != ERR_NONE) return lastStatus;
    }
    return PacketFlush(encoder);
}

[[gnu::noinline]] int16_t RestartTable(LzwEncoder &encoder) {
    EmptyHashTable(encoder, HASH_SIZE);
    encoder.nextCode = static_cast<int16_t>(encoder.clearCode + 2);
    encoder.clearPending = true;
    // Out in the current width (12 bits, the table being full); PutCode then returns to startWidth.
    return PutCode(encoder, encoder.clearCode);
}

void EmptyHashTable(LzwEncoder &encoder, int16_t count) {
    // Four keys a copy, which compiles to one 16-byte store: the table is emptied at the start and
    // at every restart, about once per 3800 codes.
    int32_t *const keys = encoder.hashKeys;
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) CopyBytes(keys + i, EMPTY_KEYS, sizeof EMPTY_KEYS);
    for (; i < count; ++i) keys[i] = EMPTY_KEY;
}

[[gnu::noinline]] int16_t FlushFullPacket(LzwEncoder &encoder) {
    assert(encoder.packetCount == PACKET_LIMIT || encoder.packetCount == PACKET_LIMIT + 1);
    const bool spare = encoder.packetCount > PACKET_LIMIT;
    encoder.packetCount = PACKET_LIMIT;
    const int16_t status = PacketFlush(encoder);
    if (status != ERR_NONE) return status;
    if (spare) {
        encoder.packet[0] = encoder.packet[PACKET_LIMIT];
        encoder.packetCount = 1;
    }
    return ERR_NONE;
}

void PacketStart(LzwEncoder &encoder) { encoder.packetCount = 0; }

int16_t PacketByte(LzwEncoder &encoder, uint8_t byte) {
    encoder.packet[encoder.packetCount] = byte;
    ++encoder.packetCount;
    return encoder.packetCount < PACKET_LIMIT ? ERR_NONE : PacketFlush(encoder);
}

[[gnu::noinline]] int16_t PacketFlush(LzwEncoder &encoder) {
    if (encoder.packetCount <= 0) return ERR_NONE;
    // The length byte and the data in one channel write.
    uint8_t block[1 + sizeof encoder.packet];
    block[0] = static_cast<uint8_t>(encoder.packetCount);
    std::memcpy(block + 1, encoder.packet, static_cast<size_t>(encoder.packetCount));
    const int16_t status = WriteBytes(encoder.channel, block, static_cast<uint16_t>(1 + encoder.packetCount));
    if (status != ERR_NONE) return status;
    encoder.packetCount = 0;
    return ERR_NONE;
}

template <typename Search>
Search MakeSearch(LzwEncoder &encoder, uint32_t ent);
template <>
SlotSearch MakeSearch<SlotSearch>(LzwEncoder &encoder, uint32_t ent) {
    assert(reinterpret_cast<uint8_t *>(encoder.hashCodes) ==
           reinterpret_cast<uint8_t *>(encoder.hashKeys) + HASH_KEYS_BYTES);
    return SlotSearch{encoder.hashKeys, LoadCodeRegisters(encoder), ent};
}
template <>
DirectSearch MakeSearch<DirectSearch>(LzwEncoder &encoder, uint32_t ent) {
    // Started at a restart: the table holds no key-0 string yet.
    return DirectSearch{encoder.hashKeys, encoder.entries, LoadCodeRegisters(encoder), ent, false};
}

// Step 8 of LzwEncode: one string search per pixel after the first. ent holds the first pixel on
// entry and the string still to emit on return. The walk goes row by row through the source's rows and
// moves the cursor once per row, leaving it where NextPixel would have: each row's last pixel is
// drawn, the cursor moved past it and the row reported before that pixel is searched, so the
// reports, their percentages and the point of a cancellation are those of the pixel-by-pixel walk.
template <typename Search>
[[gnu::noinline, nodiscard]] int16_t EncodePixels(LzwEncoder &encoder, uint32_t &ent) {
    Search search = MakeSearch<Search>(encoder, ent);
    // The cursor is read and moved once per row, in a copy on the stack: the record is the thread's,
    // and holding its address would take a register from the search. It goes back at every exit.
    PixelCursor cursor = pixelCursor;
    int16_t status = ERR_NONE;
    while (cursor.remaining != 0) {
        // A started cursor counts whole rows after the current one, so every segment ends its row;
        // the count is still honoured, as NextPixel honours it.
        const uint32_t rowLeft = static_cast<uint32_t>(cursor.width) - cursor.column;
        const uint32_t last = cursor.column + (cursor.remaining < rowLeft ? cursor.remaining : rowLeft) - 1;
        const uint8_t *const pixels = RequestRow(cursor.row);
        uint32_t x = cursor.column;
        for (; x != last; ++x) {
            status = search.Step(encoder, pixels[x]);
            if (status != ERR_NONE) break;
        }
        if (status != ERR_NONE) {
            // The pixel at x was drawn: the cursor stands after it, inside the row.
            (void)MoveCursorTo(cursor, x + 1);
            break;
        }
        const uint32_t c = pixels[last];
        if (MoveCursorTo(cursor, last + 1) && ReportRowDone(cursor.row, cursor.height)) {
            status = ERR_CANCELLED;
            break;
        }
        status = search.Step(encoder, c);
        if (status != ERR_NONE) break;
    }
    pixelCursor = cursor;
    StoreCodeRegisters(encoder, search.r);
    ent = search.string;
    return status;
}

// Gives the encoder's memory back however the encoding ends, also when the thread ends inside the
// host's progress function, which unwinds the stack through the encoder.
class EncoderMemory {
public:
    explicit EncoderMemory(LzwEncoder &encoder) : encoder_(encoder) {}
    ~EncoderMemory() { LzwEncodeEnd(encoder_); }
    EncoderMemory(const EncoderMemory &) = delete;
    EncoderMemory &operator=(const EncoderMemory &) = delete;

private:
    LzwEncoder &encoder_;
};

}  // namespace

int16_t LzwEncode(int16_t startWidth, BlockHandle channel) {
    LzwEncoder encoder;
    int16_t status = LzwEncodeStart(encoder, startWidth, channel);
    if (status != ERR_NONE) return status;
    const EncoderMemory memory(encoder);
    // The first pixel is drawn before anything is written; the stream begins with a clear code.
    uint32_t ent = NextPixel();
    assert(ent != END_OF_PIXELS);
    EmptyHashTable(encoder, HASH_SIZE);
    status = PutCode(encoder, encoder.clearCode);
    if (status == ERR_NONE) status = EncodePixels<SlotSearch>(encoder, ent);
    // At the first restart of a large image; ent is the pixel that begins the first string after the
    // clear code.
    if (status == SWITCH_SEARCH) {
        encoder.switchAtRestart = false;
        status = StartDictionary(encoder) ? EncodePixels<DirectSearch>(encoder, ent)
                                          : EncodePixels<SlotSearch>(encoder, ent);
    }
    assert(status <= ERR_NONE);
    if (status == ERR_NONE) status = PutCode(encoder, static_cast<int16_t>(ent));
    if (status == ERR_NONE) status = PutCode(encoder, encoder.endCode);
    return status;
}
