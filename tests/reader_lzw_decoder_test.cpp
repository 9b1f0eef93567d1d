// The LZW decoder on image data byte strings: what each decoding call answers, how the code reader
// crosses sub-blocks, the end code, broken tables and the stack bound, and the strings copied from
// earlier output against a plain prefix walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reader/lzw_decoder.h"
#include "storage/storage.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"

namespace {

constexpr uint8_t MARKER = 0x3B;  // follows the image data in every fixture

// Image data in a file of its own, read through an open channel, with tables of the real size so
// that any write past them shows under the sanitizers.
class DecoderFixture {
public:
    explicit DecoderFixture(const Bytes &data, bool marker = true) : channel_(Path(data, marker)) {
        EXPECT_EQ(ERR_NONE, ChannelOpen(channel_.Handle(), OPEN_READ));
        lzwDecoder.prefixTable = reinterpret_cast<uint16_t *>(prefix_.data());
        lzwDecoder.suffixTable = suffix_.data();
        lzwDecoder.pixelStack = stack_.data();
    }
    ~DecoderFixture() {
        ChannelClose(channel_.Handle());
        lzwDecoder.prefixTable = nullptr;
        lzwDecoder.suffixTable = nullptr;
        lzwDecoder.pixelStack = nullptr;
    }
    BlockHandle Handle() const { return channel_.Handle(); }
    int16_t Start(int16_t minCodeSize) { return LzwDecodeStart(minCodeSize); }
    std::vector<int16_t> Calls(size_t count) {
        std::vector<int16_t> out;
        for (size_t i = 0; i < count; ++i) out.push_back(LzwDecodeNext(Handle()));
        return out;
    }
    // The next byte of the file after what the decoder consumed; -1 at the end.
    int NextFileByte() {
        uint8_t byte;
        return ChannelRead(Handle(), &byte, 1) == 1 ? byte : -1;
    }
    std::vector<uint8_t> prefix_ = std::vector<uint8_t>(DECODER_TABLE_BYTES, 0x5A);
    std::vector<uint8_t> suffix_ = std::vector<uint8_t>(DECODER_TABLE_BYTES, 0x5A);
    std::vector<uint8_t> stack_ = std::vector<uint8_t>(DECODER_TABLE_BYTES, 0x5A);

private:
    std::string Path(const Bytes &data, bool marker) {
        Bytes file = data;
        if (marker) file.push_back(MARKER);
        const std::string path = dir_.File("data.bin");
        WriteFileBytes(path, file);
        return path;
    }
    TempDir dir_;
    Channel channel_;
};

constexpr int16_t BAD = ERR_BAD_GIF;

// The decoding calls as plain steps: the string table walked from each code's slot through its
// prefixes, the string put on a stack and handed out one index a call, codes drawn through the
// module's code reader. An oracle for the copies from earlier output, which must give the same
// answers for every stream, broken ones included.
class ReferenceDecoder {
public:
    ReferenceDecoder(BlockHandle channel, uint8_t minCodeSize)
        : channel_(channel),
          minCodeSize_(minCodeSize),
          clearCode_(1u << minCodeSize),
          prefix_(MAX_CODES),
          suffix_(MAX_CODES),
          stack_(DECODER_TABLE_BYTES) {
        Reset();
    }
    int16_t Next() {
        if (ended_) return -1;
        if (first_) {
            first_ = false;
            return Begin();
        }
        if (top_ != 0) return stack_[--top_];
        const int16_t read = ReadCode(channel_, static_cast<int16_t>(width_));
        if (read < 0) return -1;
        uint32_t code = static_cast<uint32_t>(read);
        if (code == clearCode_) {
            Reset();
            return Begin();
        }
        if (code == clearCode_ + 1) {
            ended_ = true;
            uint8_t scratch[260];
            if (!codeReader.dataEnded) {
                while (ReadSubBlock(channel_, scratch) != 0) {
                }
            }
            return ERR_BAD_GIF;
        }
        const uint32_t inCode = code;
        if (code >= next_) {
            stack_[top_++] = static_cast<uint8_t>(firstChar_);
            code = prevCode_;
        }
        while (code >= clearCode_) {
            if (top_ >= stack_.size()) return ERR_BAD_GIF;
            stack_[top_++] = suffix_[code];
            if (prefix_[code] == code) return ERR_BAD_GIF;
            code = prefix_[code];
        }
        firstChar_ = suffix_[code];
        stack_[top_++] = static_cast<uint8_t>(firstChar_);
        if (next_ < MAX_CODES) {
            prefix_[next_] = static_cast<uint16_t>(prevCode_);
            suffix_[next_] = static_cast<uint8_t>(firstChar_);
            if (++next_ >= widthLimit_ && widthLimit_ < MAX_CODES) {
                ++width_;
                widthLimit_ *= 2;
            }
        }
        prevCode_ = inCode;
        return stack_[--top_];
    }

private:
    void Reset() {
        for (uint32_t slot = 0; slot < MAX_CODES; ++slot) {
            prefix_[slot] = 0;
            suffix_[slot] = slot < clearCode_ ? static_cast<uint8_t>(slot) : 0;
        }
        width_ = minCodeSize_ + 1u;
        next_ = clearCode_ + 2;
        widthLimit_ = 2 * clearCode_;
        top_ = 0;
    }
    // The first code of a table, after a start or a clear code; clear codes in a row are skipped.
    int16_t Begin() {
        int16_t code;
        do {
            code = ReadCode(channel_, static_cast<int16_t>(width_));
        } while (code >= 0 && static_cast<uint32_t>(code) == clearCode_);
        firstChar_ = static_cast<uint16_t>(code);
        prevCode_ = static_cast<uint16_t>(code);
        return code;
    }
    BlockHandle channel_;
    uint32_t minCodeSize_;
    uint32_t clearCode_;
    std::vector<uint16_t> prefix_;
    std::vector<uint8_t> suffix_;
    std::vector<uint8_t> stack_;
    uint32_t top_ = 0;
    uint32_t width_ = 0, next_ = 0, widthLimit_ = 0;
    uint32_t prevCode_ = 0, firstChar_ = 0;
    bool first_ = true, ended_ = false;
};

// The reference's answers for data, up to count calls and before the first -1.
std::vector<int16_t> ReferenceCalls(const Bytes &data, uint8_t minCodeSize, bool marker, size_t count) {
    DecoderFixture fixture(data, marker);
    EXPECT_EQ(0, fixture.Start(minCodeSize));  // resets the code reader the reference reads through
    ReferenceDecoder reference(fixture.Handle(), minCodeSize);
    std::vector<int16_t> out;
    while (out.size() < count) {
        const int16_t result = reference.Next();
        if (result == -1) break;
        out.push_back(result);
    }
    return out;
}

struct DecoderCase {
    const char *name;
    uint8_t minCodeSize;
    Bytes data;
    std::vector<int16_t> results;  // of the decoding calls in order
    int nextByte;                  // the file byte after what was read: MARKER, -1 for a file without
                                   // it that must be at its end, -2 not checked
};

std::vector<DecoderCase> Cases() {
    std::vector<DecoderCase> cases = {
        {"codes 256, 0, 257: the end code drains to the terminator",
         8,
         {0x04, 0x00, 0x01, 0x04, 0x04, 0x00},
         {0, BAD, -1, -1},
         MARKER},
        {"code 258 arrives when it is the next free slot",
         8,
         {0x07, 0x00, 0x01, 0x08, 0x1C, 0x48, 0x30, 0x20, 0x00},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, BAD, -1},
         MARKER},
        {"two clear codes at the start are skipped", 8, {0x05, 0x00, 0x01, 0x16, 0x08, 0x08, 0x00}, {5, BAD}, MARKER},
        {"two clear codes in mid-stream are skipped too",
         8,
         {0x07, 0x00, 0x0F, 0x00, 0x04, 0x38, 0x20, 0x20, 0x00},
         {7, 3, BAD, -1},
         MARKER},
        {"a slot that is its own prefix; the pushed index stays",
         8,
         {0x06, 0x00, 0x03, 0x0C, 0x1C, 0x38, 0x10, 0x00},
         {1, 1, 1, 0, 0, 1, BAD, 0},
         -2},
        {"the end code completed from the carried pair after the terminator",
         8,
         {0x09, 0x00, 0x03, 0x08, 0x18, 0x40, 0xA0, 0x80, 0x81, 0x80, 0x00},
         {1, 2, 3, 4, 5, 6, BAD, -1, -1},
         MARKER},
        // The terminator leaves 6 bits, too few for a code: none is made of older buffer bytes.
        {"no end code: exhausted once the bits left make no code",
         8,
         {0x03, 0x00, 0x0B, 0x00, 0x00},
         {5, -1, -1, -1, -1},
         MARKER},
        {"2-byte sub-blocks",
         8,
         {0x02, 0x00, 0x03, 0x02, 0x08, 0x18, 0x02, 0x40, 0x20, 0x01, 0x20, 0x00},
         {1, 2, 3, 4, BAD, -1},
         MARKER},
        {"1-byte sub-blocks refill until the code is complete",
         8,
         {0x01, 0x00, 0x01, 0x03, 0x01, 0x08, 0x01, 0x18, 0x01, 0x40, 0x01, 0x20, 0x01, 0x20, 0x00},
         {1, 2, 3, 4, BAD, -1},
         MARKER},
        {"only the terminator", 8, {0x00}, {-1, -1, -1}, MARKER},
        // Code 256, then 7 of code 1's 9 bits: the end of the file ends the data as a terminator does.
        {"the file ends without a terminator", 8, {0x02, 0x00, 0x03}, {-1, -1, -1}, -1},
        // The sub-block claims 5 bytes and the file holds 3: codes 256 and 1, then 6 bits.
        {"a sub-block the file cuts short gives the codes of its bytes", 8, {0x05, 0x00, 0x03, 0x08}, {1, -1, -1}, -1},
        {"a sub-block cut after its length byte", 8, {0x03, 0x00, 0x03, 0x08, 0x05}, {1, -1, -1}, -1},
    };
    // Code size 2: clear 4, end 5; 3-bit codes until slot 7 is assigned, then 4 bits.
    cases.push_back({"code width grows after slot 7 at code size 2",
                     2,
                     SubBlocks(PackCodes({{4, 3}, {1, 3}, {1, 3}, {2, 3}, {7, 4}, {5, 4}})),
                     {1, 1, 2, 1, 2, BAD, -1},
                     MARKER});
    // Slot 258 is its own prefix (made from the raw first code 258); slots 259 to 265 are index 1
    // repeated 2 to 8 times. Code 258 then breaks between string 265 and code 266, the next slot:
    // the previous string stays 265, but the output no longer follows it.
    {
        std::vector<Code> codes = {{256, 9}, {258, 9}, {1, 9}};
        for (uint16_t slot = 259; slot <= 265; ++slot) codes.push_back({slot, 9});
        codes.insert(codes.end(), {{258, 9}, {266, 9}, {257, 9}});
        std::vector<int16_t> results = {258, 1};
        for (size_t n = 2; n <= 8; ++n) results.insert(results.end(), n, 1);
        results.insert(results.end(), {BAD, 1});
        results.insert(results.end(), 9, 1);
        results.insert(results.end(), {BAD, -1});
        cases.push_back({"a broken code between a long string and the next slot's code", 8, SubBlocks(PackCodes(codes)),
                         results, MARKER});
    }
    // A code split across two sub-blocks: 10 bits of codes 256 and 1 in the first, the rest after.
    const Bytes packed = PackCodes({{256, 9}, {1, 9}, {2, 9}, {3, 9}, {257, 9}});
    Bytes split = {2, packed[0], packed[1]};
    split.push_back(static_cast<uint8_t>(packed.size() - 2));
    split.insert(split.end(), packed.begin() + 2, packed.end());
    split.push_back(0);
    cases.push_back({"a code that runs across two sub-blocks", 8, split, {1, 2, 3, BAD}, MARKER});
    return cases;
}

// Slot 258 gets prefix 260 (the first code, above the next free slot) and slot 260 prefix 258:
// a loop of two slots that the self-prefix test cannot see.
Bytes PrefixLoopData() {
    return SubBlocks(PackCodes({{256, 9}, {260, 9}, {1, 9}, {258, 9}, {0, 9}, {258, 9}, {257, 9}}));
}

Bytes FullTableIndices() {
    Bytes indices(4100);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return indices;
}

// 4100 literals: the table fills (slot 4095 assigned) with the 3839th code, the codes after it up
// to the 4000th stay 12 bits wide and assign nothing, and a clear code at 12 bits brings back
// 9-bit codes. Without the clear, the data end after the 4000th literal, with the table full.
Bytes FullTableData(bool clear = true) {
    const Bytes indices = FullTableIndices();
    std::vector<Code> codes = {{256, 9}};
    uint32_t next = 258;
    uint8_t width = 9;
    for (size_t i = 0; i < 3900; ++i) {
        codes.push_back({indices[i], width});
        if (i > 0 && next < 4096 && ++next >= (1u << width) && width < 12) ++width;
    }
    for (size_t i = 3900; i < 4000; ++i) codes.push_back({indices[i], 12});
    if (!clear) return SubBlocks(PackCodes(codes));
    codes.push_back({256, 12});
    for (size_t i = 4000; i < 4100; ++i) codes.push_back({indices[i], 9});
    codes.push_back({257, 9});
    return SubBlocks(PackCodes(codes));
}

// Reproducible draws for the generated streams: the same seed gives the same stream everywhere.
struct XorShift {
    uint32_t state;
    uint32_t operator()(uint32_t range) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % range;
    }
};

// A valid stream of codes chosen at random from the table as it stands, mostly among the slots made
// last, so that strings grow long (up to hundreds of indices), and a code equal to the next free
// slot comes often; with a clear code halfway, a full table before it and a start after an
// unassigned first code, whose slots only the prefix walk may expand.
Bytes LongStringData(uint32_t seed, uint8_t minCodeSize) {
    XorShift random{seed};
    const uint32_t clearCode = 1u << minCodeSize;
    const uint32_t endCode = clearCode + 1;
    std::vector<Code> codes;
    uint32_t next = 0;
    uint8_t width = 0;
    bool first = true;
    auto put = [&](uint32_t code) {
        codes.push_back({static_cast<uint16_t>(code), width});
        if (!first && next < 4096 && ++next >= (1u << width) && width < 12) ++width;
        first = false;
    };
    auto clear = [&]() {
        codes.push_back({static_cast<uint16_t>(clearCode), width == 0 ? static_cast<uint8_t>(minCodeSize + 1) : width});
        next = endCode + 1;
        width = static_cast<uint8_t>(minCodeSize + 1);
        first = true;
    };
    clear();
    for (int i = 0; i < 9000; ++i) {
        if (i == 6000) clear();
        if (first) {
            put(random(clearCode));
            continue;
        }
        const uint32_t top = next < 4096 ? next : 4095;
        const uint32_t pick = random(10);
        if (pick < 6) {
            put(top - random(top - endCode < 12 ? top - endCode : 12));  // recent slots, next included
        } else if (pick < 8) {
            put(random(clearCode));
        } else {
            const uint32_t code = random(top + 1);
            put(code == clearCode || code == endCode ? random(clearCode) : code);
        }
    }
    // After a clear, a first code above the table: every slot made from it is unchunked.
    clear();
    put(endCode + 40);
    for (int i = 0; i < 200; ++i) {
        const uint32_t code = next - random(3);
        put(code <= endCode ? next : code);
    }
    codes.push_back({static_cast<uint16_t>(endCode), width});
    return SubBlocks(PackCodes(codes));
}

// At code size 0, one index run through the whole table: from the fourth code on every code is the
// next free slot, so each string is one longer than the last, up to 4093 indices at slot 4095.
Bytes LongestStringData() {
    std::vector<Code> codes = {{1, 1}, {0, 1}};
    uint32_t next = 3;
    uint8_t width = 1;
    while (next < 4096) {
        // The next slot, once the width can carry it; before that the string of index 0 or slot 3.
        const uint32_t code = next < (1u << width) ? next : (next - 1 > 2 ? next - 1 : 0);
        codes.push_back({static_cast<uint16_t>(code), width});
        if (++next >= (1u << width) && width < 12) ++width;
    }
    codes.push_back({2, width});
    return SubBlocks(PackCodes(codes));
}

// A table made full of long strings (codes mostly among the slots made last), then long strings
// drawn from the whole table, so that most come from output the decoder has long moved past; then
// a clear code and a prefix loop, whose walk fills the stack.
Bytes OldStringsData(uint32_t seed) {
    XorShift random{seed};
    std::vector<Code> codes = {{256, 9}};
    std::vector<uint32_t> length(4096, 1);  // of each slot's string, for the slots made so far
    uint32_t next = 258;
    uint8_t width = 9;
    uint32_t prev = 0;
    bool first = true;
    auto put = [&](uint32_t code) {
        codes.push_back({static_cast<uint16_t>(code), width});
        if (!first && next < 4096) {
            length[next] = length[prev] + 1;
            if (++next >= (1u << width) && width < 12) ++width;
        }
        prev = code;
        first = false;
    };
    put(random(256));
    while (next < 4096) put(random(40) < 39 ? next - random(next - 258 < 4 ? next - 257 : 4) : random(256));
    std::vector<uint32_t> longSlots;  // some 700 of about 100 indices
    for (uint32_t slot = 258; slot < 4096; ++slot) {
        if (length[slot] >= 64) longSlots.push_back(slot);
    }
    for (int i = 0; i < 3000; ++i) put(longSlots[random(static_cast<uint32_t>(longSlots.size()))]);
    codes.insert(codes.end(), {{256, 12}, {260, 9}, {1, 9}, {258, 9}, {0, 9}, {258, 9}, {257, 9}});
    return SubBlocks(PackCodes(codes));
}

// Literals up to just below the output the decoder's window takes before it makes room, then the
// prefix loop of PrefixLoopData, whose walk outputs its result and a full stack from there.
Bytes PrefixLoopAtTheWindowsEndData() {
    std::vector<Code> codes;
    uint32_t next = 258;
    uint8_t width = 9;
    bool first = true;
    auto clear = [&]() {
        codes.push_back({256, width});
        next = 258;
        width = 9;
        first = true;
    };
    clear();
    // The walk's output begins after these and the loop's first six answers.
    const uint32_t literals = WINDOW_BYTES - WINDOW_ROOM - 7;
    for (uint32_t i = 0; i < literals; ++i) {
        if (next == 4096) clear();
        codes.push_back({static_cast<uint16_t>(i * 7 % 256), width});
        if (!first && ++next >= (1u << width) && width < 12) ++width;
        first = false;
    }
    codes.insert(codes.end(), {{256, width}, {260, 9}, {1, 9}, {258, 9}, {0, 9}, {258, 9}, {257, 9}});
    return SubBlocks(PackCodes(codes));
}

// What LzwDecodeRow stores, called for rows of rowLength until it stops short or passes expected;
// *broken as the calls leave it. With lookAhead, each call is told of the expected indices the later
// calls take.
Bytes DecodeInRows(DecoderFixture &fixture, uint32_t rowLength, size_t expected, bool *broken, bool lookAhead = false) {
    Bytes got(expected + rowLength, 0xEE);
    uint32_t done = 0;
    for (;;) {
        const uint64_t ahead = lookAhead && expected > done + rowLength ? expected - done - rowLength : 0;
        const uint32_t n = LzwDecodeRow(fixture.Handle(), got.data() + done, rowLength, ahead, broken);
        done += n;
        if (n < rowLength || done > expected) break;
    }
    got.resize(done);
    return got;
}

}  // namespace

TEST(LzwDecoder, RowDecodingTakesLongStringsAsTheCallsGiveThem) {
    const struct {
        const char *name;
        uint8_t minCodeSize;
        Bytes data;
    } cases[] = {
        {"random codes at size 8, seed 1", 8, LongStringData(1, 8)},
        {"random codes at size 8, seed 2024", 8, LongStringData(2024, 8)},
        {"random codes at size 2", 2, LongStringData(77, 2)},
        {"random codes at size 11", 11, LongStringData(5, 11)},
        {"the longest string", 0, LongestStringData()},
        {"old strings long after they were output, then a prefix loop", 8, OldStringsData(99)},
        {"a prefix loop's full stack where the window's room begins", 8, PrefixLoopAtTheWindowsEndData()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected;
        std::vector<int16_t> calls;
        bool answeredBroken = false;  // the end code that closes each stream
        {
            DecoderFixture fixture(c.data);
            ASSERT_EQ(0, fixture.Start(c.minCodeSize));
            for (;;) {
                const int16_t result = LzwDecodeNext(fixture.Handle());
                if (result == -1) break;
                answeredBroken = answeredBroken || result == ERR_BAD_GIF;
                calls.push_back(result);
                expected.push_back(static_cast<uint8_t>(result));
            }
        }
        ASSERT_GT(expected.size(), 30000u) << "the strings are long";
        ASSERT_EQ(ReferenceCalls(c.data, c.minCodeSize, true, calls.size() + 1), calls)
            << "as the prefix walk gives them";
        // Row lengths below, at and above a short string, and rows that strings cross at every
        // offset; each row decoded alone, and for some lengths with the rest of the output decoded
        // as far ahead as the window takes it.
        for (uint32_t rowLength : {1u, 2u, 3u, 4u, 5u, 7u, 13u, 64u, 4000u}) {
            for (bool lookAhead : {false, true}) {
                if (lookAhead && rowLength != 1 && rowLength != 7 && rowLength != 4000) continue;
                SCOPED_TRACE(std::to_string(rowLength) + (lookAhead ? ", looking ahead" : ""));
                DecoderFixture fixture(c.data);
                ASSERT_EQ(0, fixture.Start(c.minCodeSize));
                bool broken = false;
                EXPECT_EQ(expected, DecodeInRows(fixture, rowLength, expected.size(), &broken, lookAhead));
                EXPECT_EQ(answeredBroken, broken);
            }
        }
    }
}

TEST(LzwDecoder, AnswersEachCallAsTheByteStringsSay) {
    for (const DecoderCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        DecoderFixture fixture(c.data, c.nextByte != -1);
        ASSERT_EQ(0, fixture.Start(c.minCodeSize));
        EXPECT_EQ(c.results, fixture.Calls(c.results.size()));
        if (c.nextByte != -2) {
            EXPECT_EQ(c.nextByte, fixture.NextFileByte());
        }
    }
}

TEST(LzwDecoder, RowDecodingGivesTheLowBytesOfTheCallsUntilExhausted) {
    std::vector<DecoderCase> inputs = Cases();
    inputs.push_back({"a prefix loop up to the stack bound", 8, PrefixLoopData(), {}, -2});
    inputs.push_back({"a full table", 8, FullTableData(), {}, -2});
    inputs.push_back({"a full table, then the data end", 8, FullTableData(false), {}, -2});
    for (const DecoderCase &c : inputs) {
        SCOPED_TRACE(c.name);
        Bytes expected;
        bool answeredBroken = false;  // the end code, or a broken table
        {
            DecoderFixture fixture(c.data, c.nextByte != -1);
            ASSERT_EQ(0, fixture.Start(c.minCodeSize));
            std::vector<int16_t> calls = fixture.Calls(20000);
            calls.erase(std::find(calls.begin(), calls.end(), -1), calls.end());
            EXPECT_EQ(ReferenceCalls(c.data, c.minCodeSize, c.nextByte != -1, 20000), calls)
                << "as the prefix walk gives them";
            for (int16_t result : calls) {
                answeredBroken = answeredBroken || result == ERR_BAD_GIF;
                expected.push_back(static_cast<uint8_t>(result));
            }
        }
        // In rows of 3 and of 1000, so that strings and the end code fall across calls.
        for (uint32_t rowLength : {3u, 1000u}) {
            for (bool lookAhead : {false, true}) {
                SCOPED_TRACE(std::to_string(rowLength) + (lookAhead ? ", looking ahead" : ""));
                DecoderFixture fixture(c.data, c.nextByte != -1);
                ASSERT_EQ(0, fixture.Start(c.minCodeSize));
                bool broken = false;
                EXPECT_EQ(expected, DecodeInRows(fixture, rowLength, expected.size(), &broken, lookAhead));
                EXPECT_EQ(answeredBroken, broken);
                EXPECT_EQ(-1, LzwDecodeNext(fixture.Handle())) << "exhausted stays exhausted";
            }
        }
    }
}

TEST(LzwDecoder, RefusesCodeSizesAboveElevenWithoutTouchingTheTables) {
    DecoderFixture fixture({0x00});
    for (int16_t size : {12, 13, 255, -1}) {
        SCOPED_TRACE(size);
        EXPECT_LT(fixture.Start(size), 0);
        EXPECT_EQ(std::vector<uint8_t>(DECODER_TABLE_BYTES, 0x5A), fixture.prefix_);
        EXPECT_EQ(std::vector<uint8_t>(DECODER_TABLE_BYTES, 0x5A), fixture.suffix_);
    }
    EXPECT_EQ(0, fixture.Start(11));
}

TEST(LzwDecoder, CodeSizeElevenUsesTwelveBitCodesFromTheStart) {
    DecoderFixture fixture(SubBlocks(PackCodes({{2048, 12}, {2047, 12}, {2047, 12}, {2050, 12}, {2049, 12}})));
    ASSERT_EQ(0, fixture.Start(11));
    // 2047's low byte is 255; slot 2050 is 2047 followed by 2047.
    EXPECT_EQ((std::vector<int16_t>{2047, 255, 255, 255, BAD}), fixture.Calls(5));
}

TEST(LzwDecoder, APrefixLoopStopsAtTheStackBoundAndKeepsWhatWasPushed) {
    DecoderFixture fixture(PrefixLoopData());
    ASSERT_EQ(0, fixture.Start(8));
    EXPECT_EQ((std::vector<int16_t>{260, 1, 0, 0, 1, 0, BAD}), fixture.Calls(7));
    // The walk pushed 1, 0, 1, 0, ... until the stack was full, and no further.
    const std::vector<int16_t> stacked = fixture.Calls(DECODER_TABLE_BYTES);
    for (size_t i = 0; i < stacked.size(); ++i) {
        const size_t position = stacked.size() - 1 - i;  // popped from the top down
        if (stacked[i] != (position % 2 == 0 ? 1 : 0)) {
            ADD_FAILURE() << "stacked index " << i << " is " << stacked[i];
            break;
        }
    }
    EXPECT_EQ((std::vector<int16_t>{BAD, -1}), fixture.Calls(2)) << "then the end code";
}

TEST(LzwDecoder, AFullTableStaysAtTwelveBitsUntilAClearCode) {
    const Bytes indices = FullTableIndices();
    DecoderFixture fixture(FullTableData());
    ASSERT_EQ(0, fixture.Start(8));
    const std::vector<int16_t> results = fixture.Calls(4000);
    EXPECT_EQ(4096, lzwDecoder.nextCode);
    EXPECT_EQ(12, lzwDecoder.codeWidth);
    std::vector<int16_t> rest = fixture.Calls(100);
    EXPECT_EQ(258 + 99, lzwDecoder.nextCode);
    EXPECT_EQ(BAD, fixture.Calls(1)[0]);
    Bytes got;
    for (int16_t r : results) got.push_back(static_cast<uint8_t>(r));
    for (int16_t r : rest) got.push_back(static_cast<uint8_t>(r));
    EXPECT_EQ(indices, got);
}

TEST(LzwDecoder, BitsOfAnEarlierImageNeverReachTheNextOne) {
    // The first stream leaves non-zero bytes in the code buffer; a stream of only a terminator
    // then is exhausted at once, as it is on a fresh load.
    {
        DecoderFixture fixture({0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
        ASSERT_EQ(0, fixture.Start(8));
        (void)fixture.Calls(3);
    }
    DecoderFixture fixture({0x00});
    ASSERT_EQ(0, fixture.Start(8));
    EXPECT_EQ((std::vector<int16_t>{-1, -1, -1}), fixture.Calls(3));
}

TEST(ReadSubBlock, ReadsLengthAndDataAndAnswersZeroForEverAtTheEnd) {
    TempDir dir;
    const std::string path = dir.File("blocks.bin");
    WriteFileBytes(path, {0x02, 0xAA, 0xBB, 0x00, 0x04, 0xCC});
    Channel channel(path);
    ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
    uint8_t dest[255];
    std::fill(std::begin(dest), std::end(dest), 0x11);
    EXPECT_EQ(2, ReadSubBlock(channel.Handle(), dest));
    EXPECT_EQ(0xAA, dest[0]);
    EXPECT_EQ(0xBB, dest[1]);
    EXPECT_EQ(0, ReadSubBlock(channel.Handle(), dest));
    // Cut short: only the byte that arrived counts; the rest of dest keeps its earlier bytes.
    EXPECT_EQ(1, ReadSubBlock(channel.Handle(), dest));
    EXPECT_EQ(0xCC, dest[0]);
    EXPECT_EQ(0xBB, dest[1]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, ReadSubBlock(channel.Handle(), dest));
    }
    ChannelClose(channel.Handle());
}
