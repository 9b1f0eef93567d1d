// The pixel order and the LZW encoder: the exact code streams, sub-block sizes, table restarts,
// progress reports and cancellation, on real channels.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/progress.h"
#include "storage/storage.h"
#include "tests/support/fault_platform.h"
#include "tests/support/files.h"
#include "writer/lzw_encoder.h"
#include "writer/pixel_order.h"

namespace {

// Pixels given top row first, held as a host's bottom-up 8-bit bitmap and taken as the writer's
// source, with the cursor started on them.
class SourcePicture {
public:
    SourcePicture(const std::vector<uint8_t> &pixels, uint16_t width)
        : height_(static_cast<uint16_t>(pixels.size() / width)), rows_(pixels.size()) {
        for (uint32_t y = 0; y < height_; ++y) {
            std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(y) * width, width,
                        rows_.begin() + static_cast<std::ptrdiff_t>(height_ - 1 - y) * width);
        }
        header_.biSize = sizeof header_;
        header_.biWidth = width;
        header_.biHeight = height_;
        header_.biBitCount = 8;
        BitmapRequest request{};
        request.pixels = rows_.data();
        request.right = static_cast<uint16_t>(width - 1);
        request.bottom = static_cast<uint16_t>(height_ - 1);
        request.stride = width;
        request.header = &header_;
        CaptureSource(&request);
        StartPixelCursor(width, height_);
    }

private:
    uint16_t height_;
    std::vector<uint8_t> rows_;
    BITMAPINFOHEADER header_{};
};

struct Encoded {
    int16_t status;
    std::vector<uint8_t> bytes;  // what the encoder wrote: its data sub-blocks
    PixelCursor cursor;          // as the encoder left it
    AllocationProbe probe;       // the encoder's allocations
};

// failAllocation: the encoder's allocation that fails, counted from 1; 0 for none.
Encoded EncodeToFile(const std::vector<uint8_t> &pixels, uint16_t width, int16_t startWidth,
                     uint32_t failAllocation = 0) {
    TempDir dir;
    const std::string path = dir.File("data");
    WriteFileBytes(path, {});
    Channel channel(path);
    EXPECT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READWRITE));
    const SourcePicture source(pixels, width);
    ResetAllocationProbe(failAllocation);
    const int16_t status = LzwEncode(startWidth, channel.Handle());
    const AllocationProbe probe = allocationProbe;
    ResetAllocationProbe();
    ChannelClose(channel.Handle());
    return {status, ReadFileBytes(path), pixelCursor, probe};
}

// The sub-blocks' data joined, and their lengths; false when a length runs past the end.
bool JoinSubBlocks(const std::vector<uint8_t> &bytes, std::vector<uint8_t> *data, std::vector<int> *lengths) {
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t length = bytes[at++];
        if (length == 0 || at + length > bytes.size()) return false;
        data->insert(data->end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        lengths->push_back(static_cast<int>(length));
        at += length;
    }
    return true;
}

// An LZW decoder of its own, written from the format's rules rather than from the encoder: it
// records the width every code was read in and returns the pixels.
struct TracedCode {
    int code;
    int width;
};
struct Trace {
    bool ok = false;
    std::vector<TracedCode> codes;
    std::vector<uint8_t> pixels;
};

Trace DecodeTraced(const std::vector<uint8_t> &data, int minCodeSize) {
    Trace trace;
    const int clear = 1 << minCodeSize;
    const int end = clear + 1;
    std::vector<std::vector<uint8_t>> table;
    auto reset = [&] {
        table.assign(static_cast<size_t>(clear + 2), {});
        for (int i = 0; i < clear; ++i) table[static_cast<size_t>(i)] = {static_cast<uint8_t>(i)};
    };
    reset();
    int width = minCodeSize + 1;
    int previous = -1;
    size_t bit = 0;
    while (bit + static_cast<size_t>(width) <= data.size() * 8) {
        int code = 0;
        for (int k = 0; k < width; ++k, ++bit) code |= ((data[bit / 8] >> (bit % 8)) & 1) << k;
        trace.codes.push_back({code, width});
        if (code == clear) {
            reset();
            width = minCodeSize + 1;
            previous = -1;
            continue;
        }
        if (code == end) {
            trace.ok = true;
            return trace;
        }
        std::vector<uint8_t> entry;
        if (code < static_cast<int>(table.size())) {
            entry = table[static_cast<size_t>(code)];
        } else if (code == static_cast<int>(table.size()) && previous >= 0) {
            entry = table[static_cast<size_t>(previous)];
            entry.push_back(entry[0]);
        } else {
            return trace;  // a code the decoder cannot know yet
        }
        if (previous >= 0 && table.size() < 4096) {
            std::vector<uint8_t> added = table[static_cast<size_t>(previous)];
            added.push_back(entry[0]);
            table.push_back(std::move(added));
        }
        if (static_cast<int>(table.size()) == (1 << width) && width < 12) ++width;
        trace.pixels.insert(trace.pixels.end(), entry.begin(), entry.end());
        previous = code;
    }
    return trace;
}

std::vector<uint8_t> RandomPixels(size_t count, unsigned seed, int values = 256) {
    std::mt19937 random(seed);
    std::vector<uint8_t> pixels(count);
    for (auto &p : pixels) p = static_cast<uint8_t>(random() % static_cast<unsigned>(values));
    return pixels;
}

}  // namespace

TEST(PixelOrder, WalksRowsLeftToRightThenEnds) {
    const std::vector<uint8_t> pixels = {0, 1, 2, 10, 11, 12};
    const SourcePicture source(pixels, 3);
    std::vector<uint16_t> values;
    for (int i = 0; i < 6; ++i) values.push_back(NextPixel());
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 10, 11, 12}), values);
    // Nothing more is read once the image is exhausted (the sanitizers would see a read past it).
    for (int i = 0; i < 3; ++i) EXPECT_EQ(END_OF_PIXELS, NextPixel());
    EXPECT_EQ(0, pixelCursor.column);
    EXPECT_EQ(2, pixelCursor.row);
}

TEST(PixelOrder, ColumnIsZeroExactlyAfterTheLastPixelOfARow) {
    const SourcePicture wide(std::vector<uint8_t>(10, 0), 5);
    (void)NextPixel();
    EXPECT_EQ(1, pixelCursor.column);
    for (int i = 0; i < 4; ++i) (void)NextPixel();
    EXPECT_EQ(0, pixelCursor.column);
    EXPECT_EQ(1, pixelCursor.row);

    const SourcePicture narrow(std::vector<uint8_t>(3, 0), 1);
    for (uint16_t n = 1; n <= 3; ++n) {
        (void)NextPixel();
        EXPECT_EQ(0, pixelCursor.column);
        EXPECT_EQ(n, pixelCursor.row);
    }
}

TEST(PixelOrder, DeliversAllRowsOfTheTallestImage) {
    std::vector<uint8_t> pixels(2u * 32768u);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i / 2);
    const SourcePicture source(pixels, 2);
    uint32_t delivered = 0;
    uint16_t value;
    uint16_t last = 0;
    while ((value = NextPixel()) != END_OF_PIXELS) {
        EXPECT_EQ(pixels[delivered], value);
        last = value;
        ++delivered;
    }
    EXPECT_EQ(2u * 32768u, delivered);
    EXPECT_EQ(static_cast<uint8_t>(32767), last);
    EXPECT_EQ(32768, pixelCursor.row);
}

TEST(LzwEncoder, WritesTheExactCodeStreams) {
    RegisterProgress(nullptr);
    const struct {
        const char *name;
        std::vector<uint8_t> pixels;
        int16_t startWidth;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"one pixel 0: codes 256 0 257", {0}, 9, {0x04, 0x00, 0x01, 0x04, 0x04}},
        {"ten pixels 0: codes 256 0 258 259 260 257",
         std::vector<uint8_t>(10, 0),
         9,
         {0x07, 0x00, 0x01, 0x08, 0x1C, 0x48, 0x30, 0x20}},
        {"0 1 2 3 at width 3: the width grows after the code emitted at nextCode 8",
         {0, 1, 2, 3},
         3,
         {0x03, 0x44, 0x34, 0x05}},
        {"one pixel 1 at width 3: codes 4 1 5", {1}, 3, {0x02, 0x4C, 0x01}},
        // 0,0 (key 0) takes slot 0; 16,1 starts there too and must probe on to 5002, so 0,0 is
        // found again: codes 256 0 0 16 1 258 257.
        {"a first slot holding key 0 counts as taken",
         {0, 0, 16, 1, 0, 0},
         9,
         {0x08, 0x00, 0x01, 0x00, 0x80, 0x10, 0x40, 0x60, 0x40}},
        // 16,1 takes slot 0, so 0,0 (key 0) probes on to slot 5002. 197,144 takes slot 2501, so the
        // probe of 213,145 goes to 5002, stops on the key 0 and replaces it there. The second 0,0 is
        // then not found: codes 256 16 1 0 0 197 144 213 145 0 0 257, where a table that kept the
        // string would end ... 145 260 257.
        {"a probe stopping on key 0 replaces that string",
         {16, 1, 0, 0, 197, 144, 213, 145, 0, 0},
         9,
         {0x0E, 0x00, 0x21, 0x04, 0x00, 0x00, 0xA0, 0x18, 0xA4, 0x6A, 0x91, 0x00, 0x00, 0x08, 0x08}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded encoded = EncodeToFile(c.pixels, static_cast<uint16_t>(c.pixels.size()), c.startWidth);
        EXPECT_EQ(ERR_NONE, encoded.status);
        EXPECT_EQ(c.expected, encoded.bytes);
    }
}

TEST(LzwEncoder, CutsDataIntoSubBlocksOf254Bytes) {
    RegisterProgress(nullptr);
    // The data's size follows from the number of codes alone. Random bytes at width 9: a pixel more
    // adds at most one 9- or 10-bit code, and one of the counts lands on exactly 600 bytes
    // (256 codes of 9 bits, then 249 of 10).
    const std::vector<uint8_t> all = RandomPixels(1000, 1);
    for (size_t count = 300; count < all.size(); ++count) {
        const std::vector<uint8_t> pixels = Prefix(all, count);
        const Encoded encoded = EncodeToFile(pixels, static_cast<uint16_t>(count), 9);
        ASSERT_EQ(ERR_NONE, encoded.status);
        std::vector<uint8_t> data;
        std::vector<int> lengths;
        ASSERT_TRUE(JoinSubBlocks(encoded.bytes, &data, &lengths));
        if (data.size() < 600) continue;
        ASSERT_EQ(600u, data.size()) << "stepped over 600 bytes at " << count << " pixels";
        EXPECT_EQ((std::vector<int>{254, 254, 92}), lengths);
        ASSERT_EQ(603u, encoded.bytes.size());
        EXPECT_EQ(0xFE, encoded.bytes[0]);
        EXPECT_EQ(0xFE, encoded.bytes[255]);
        EXPECT_EQ(0x5C, encoded.bytes[510]);
        const Trace trace = DecodeTraced(data, 8);
        EXPECT_TRUE(trace.ok);
        EXPECT_EQ(pixels, trace.pixels);
        return;
    }
    FAIL() << "the data never reached 600 bytes";
}

TEST(LzwEncoder, RestartsAFullTableWithAClearCodeIn12Bits) {
    RegisterProgress(nullptr);
    // Random bytes add a string at nearly every pixel: 60000 of them fill the table many times.
    const std::vector<uint8_t> pixels = RandomPixels(60000, 5);
    const Encoded encoded = EncodeToFile(pixels, 300, 9);
    ASSERT_EQ(ERR_NONE, encoded.status);
    std::vector<uint8_t> data;
    std::vector<int> lengths;
    ASSERT_TRUE(JoinSubBlocks(encoded.bytes, &data, &lengths));
    for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(254, lengths[i]);

    const Trace trace = DecodeTraced(data, 8);
    ASSERT_TRUE(trace.ok);
    EXPECT_EQ(pixels, trace.pixels);
    ASSERT_FALSE(trace.codes.empty());
    EXPECT_EQ(256, trace.codes.front().code);
    EXPECT_EQ(9, trace.codes.front().width);
    int restarts = 0;
    size_t lastClear = 0;
    for (size_t i = 1; i + 1 < trace.codes.size(); ++i) {
        if (trace.codes[i].code != 256) continue;
        ++restarts;
        SCOPED_TRACE(i);
        // 4096 - 258 codes fill the table; the one emitted while nextCode is 4096 comes before the clear.
        EXPECT_EQ(4096u - 258u + 1u, i - lastClear - 1);
        lastClear = i;
        // Emitted while the table was full: every code since the last clear had grown to 12 bits.
        EXPECT_EQ(12, trace.codes[i].width);
        EXPECT_EQ(12, trace.codes[i - 1].width);
        EXPECT_EQ(9, trace.codes[i + 1].width);
    }
    EXPECT_GE(restarts, 3);
    EXPECT_EQ(257, trace.codes.back().code);
}

TEST(LzwEncoder, TwoEncodesOfOneImageWriteTheSameBytes) {
    RegisterProgress(nullptr);
    // Large enough for the dictionary, whose memory the second encode may find as the first left it.
    const std::vector<uint8_t> pixels = RandomPixels(2 * DIRECT_SEARCH_PIXELS, 9, 17);
    const Encoded first = EncodeToFile(pixels, 256, 9);
    const Encoded second = EncodeToFile(pixels, 256, 9);
    ASSERT_EQ(ERR_NONE, first.status);
    ASSERT_EQ(ERR_NONE, second.status);
    EXPECT_EQ(2u, second.probe.count);
    EXPECT_EQ(first.bytes, second.bytes);
}

namespace {

std::vector<int32_t> reports;
int32_t answerToReports = 0;
int32_t GIFFILTER_CALL RecordReport(int32_t userValue, int32_t percent) {
    EXPECT_EQ(42, userValue);
    reports.push_back(percent);
    return answerToReports;
}

}  // namespace

TEST(LzwEncoder, ReportsOncePerCompletedRow) {
    const ProgressHook hook{RecordReport, 42};
    RegisterProgress(&hook);
    std::vector<int32_t> hundred;
    for (int32_t p = 1; p <= 100; ++p) hundred.push_back(p);
    const struct {
        const char *name;
        uint16_t width, height;
        int32_t answer;
        std::vector<int32_t> expected;
    } cases[] = {
        // The first pixel is drawn before the loop, so a 1-wide image has no report for row 1.
        {"one pixel wide", 1, 4, 0, {50, 75, 100}},
        {"100 rows, any answer but -128 goes on", 3, 100, 1, hundred},
        {"-128 in the upper 16 bits goes on", 3, 2, static_cast<int32_t>(0xFF800000u), {50, 100}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        answerToReports = c.answer;
        const std::vector<uint8_t> pixels(static_cast<size_t>(c.width) * c.height, 1);
        const Encoded encoded = EncodeToFile(pixels, c.width, 9);
        EXPECT_EQ(ERR_NONE, encoded.status);
        EXPECT_EQ(c.expected, reports);
    }
    answerToReports = 0;
    RegisterProgress(nullptr);
}

TEST(LzwEncoder, CancelsAtOnceAndWritesOnlyTheFullSubBlocks) {
    const ProgressHook hook{RecordReport, 42};
    RegisterProgress(&hook);
    const struct {
        const char *name;
        uint16_t width;
        int32_t answer;
        bool fullBlocks;
    } cases[] = {
        {"nothing collected yet", 10, -128, false},
        {"only the low 16 bits count", 10, 0x7FFFFF80, false},
        // 2000 random bytes in the first row: well over 254 bytes of codes before the first report.
        {"full sub-blocks before the report", 2000, -128, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        answerToReports = c.answer;
        const std::vector<uint8_t> pixels = RandomPixels(static_cast<size_t>(c.width) * 3, 3);
        const Encoded encoded = EncodeToFile(pixels, c.width, 9);
        EXPECT_EQ(ERR_CANCELLED, encoded.status);
        EXPECT_EQ(std::vector<int32_t>{33}, reports);
        // Only whole sub-blocks: neither the pending code, the end code nor a partial packet.
        EXPECT_EQ(c.fullBlocks, !encoded.bytes.empty());
        EXPECT_EQ(0u, encoded.bytes.size() % 255);
        for (size_t at = 0; at < encoded.bytes.size(); at += 255) EXPECT_EQ(0xFE, encoded.bytes[at]);
    }
    answerToReports = 0;
    RegisterProgress(nullptr);
}

TEST(LzwEncoder, EveryShapeRoundTripsAndEndsWhereThePixelsEnd) {
    const ProgressHook hook{RecordReport, 42};
    const struct {
        const char *name;
        std::vector<uint8_t> pixels;
        uint16_t width;
        int32_t answer;  // to every report
    } cases[] = {
        {"one pixel", {7}, 1, 0},
        {"one column: every pixel ends a row", RandomPixels(50, 11), 1, 0},
        {"one row", RandomPixels(300, 12), 300, 0},
        {"two columns", RandomPixels(200, 13, 3), 2, 0},
        {"zeros: the key-0 slot", std::vector<uint8_t>(5000, 0), 50, 0},
        {"random rows: table restarts", RandomPixels(300 * 200, 14), 300, 0},
        {"few colours: long strings and probes", RandomPixels(97 * 301, 15, 4), 97, 0},
        {"cancelled at the first report", RandomPixels(2000 * 3, 16), 2000, -128},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RegisterProgress(&hook);
        answerToReports = c.answer;
        reports.clear();
        const Encoded encoded = EncodeToFile(c.pixels, c.width, 9);
        const uint16_t height = static_cast<uint16_t>(c.pixels.size() / c.width);
        if (c.answer != 0) {
            EXPECT_EQ(ERR_CANCELLED, encoded.status);
            EXPECT_EQ(std::vector<int32_t>{100 / height}, reports);
            EXPECT_EQ(1, encoded.cursor.row);
            continue;
        }
        EXPECT_EQ(ERR_NONE, encoded.status);
        std::vector<uint8_t> data;
        std::vector<int> lengths;
        ASSERT_TRUE(JoinSubBlocks(encoded.bytes, &data, &lengths));
        const Trace trace = DecodeTraced(data, 8);
        EXPECT_TRUE(trace.ok);
        EXPECT_EQ(c.pixels, trace.pixels);
        // A report per completed row; a 1-wide image's first row is completed by the pixel drawn
        // before the search.
        std::vector<int32_t> expected;
        for (uint32_t row = c.width == 1 ? 2 : 1; row <= height; ++row) {
            expected.push_back(static_cast<int32_t>(row * 100 / height));
        }
        EXPECT_EQ(expected, reports);
        // The walk ends where the pixels end: every pixel delivered, after the last row.
        EXPECT_EQ(0u, encoded.cursor.remaining);
        EXPECT_EQ(0, encoded.cursor.column);
        EXPECT_EQ(height, encoded.cursor.row);
    }
    answerToReports = 0;
    RegisterProgress(nullptr);
}

namespace {

// The encoder as its rules state it, a step at a time, with the 5003-slot table as its only string
// table. It also counts the strings that a probe stopping on the key-0 string put in its place.
class LiteralEncoder {
public:
    struct Result {
        std::vector<uint8_t> bytes;  // the data sub-blocks
        uint32_t restarts = 0;
        uint32_t replacedAfterRestart = 0;  // key-0 strings replaced after the first restart
    };

    Result Encode(const std::vector<uint8_t> &pixels, int startWidth) {
        result_ = {};
        startWidth_ = startWidth;
        codeWidth_ = startWidth;
        clearPending_ = false;
        codeLimit_ = (1 << startWidth) - 1;
        clearCode_ = 1 << (startWidth - 1);
        endCode_ = clearCode_ + 1;
        nextCode_ = clearCode_ + 2;
        bitBuffer_ = 0;
        bitCount_ = 0;
        packet_.clear();
        size_t next = 0;
        int ent = pixels[next++];
        keys_.assign(SLOTS, EMPTY);
        PutCode(clearCode_);
        while (next < pixels.size()) {
            const int c = pixels[next++];
            const int32_t key = (c << 12) + ent;
            int i = (c << 4) ^ ent;
            if (keys_[i] == key) {
                ent = codes_[i];
                continue;
            }
            bool found = false;
            if (keys_[i] >= 0) {
                const int d = i == 0 ? 1 : SLOTS - i;
                for (;;) {
                    i -= d;
                    if (i < 0) i += SLOTS;
                    if (keys_[i] == key) {
                        found = true;
                        break;
                    }
                    if (keys_[i] <= 0) break;
                }
            }
            if (found) {
                ent = codes_[i];
                continue;
            }
            PutCode(ent);
            if (nextCode_ < 4096) {
                if (keys_[i] == 0 && result_.restarts > 0) ++result_.replacedAfterRestart;
                codes_[i] = static_cast<uint16_t>(nextCode_);
                keys_[i] = key;
                ++nextCode_;
            } else {
                keys_.assign(SLOTS, EMPTY);
                nextCode_ = clearCode_ + 2;
                clearPending_ = true;
                PutCode(clearCode_);
                ++result_.restarts;
            }
            ent = c;
        }
        PutCode(ent);
        PutCode(endCode_);
        return result_;
    }

private:
    static constexpr int SLOTS = 5003;
    static constexpr int32_t EMPTY = -4;

    void PutCode(int code) {
        bitBuffer_ = (bitBuffer_ & ((1u << bitCount_) - 1)) | (static_cast<uint32_t>(code) << bitCount_);
        bitCount_ += codeWidth_;
        while (bitCount_ >= 8) {
            PacketByte(static_cast<uint8_t>(bitBuffer_));
            bitBuffer_ >>= 8;
            bitCount_ -= 8;
        }
        if (nextCode_ > codeLimit_ || clearPending_) {
            if (clearPending_) {
                codeWidth_ = startWidth_;
                codeLimit_ = (1 << startWidth_) - 1;
                clearPending_ = false;
            } else {
                ++codeWidth_;
                codeLimit_ = codeWidth_ == 12 ? 4096 : (1 << codeWidth_) - 1;
            }
        }
        if (code != endCode_) return;
        while (bitCount_ > 0) {
            PacketByte(static_cast<uint8_t>(bitBuffer_));
            bitBuffer_ >>= 8;
            bitCount_ -= 8;
        }
        PacketFlush();
    }
    void PacketByte(uint8_t byte) {
        packet_.push_back(byte);
        if (packet_.size() >= 254) PacketFlush();
    }
    void PacketFlush() {
        if (packet_.empty()) return;
        result_.bytes.push_back(static_cast<uint8_t>(packet_.size()));
        result_.bytes.insert(result_.bytes.end(), packet_.begin(), packet_.end());
        packet_.clear();
    }

    Result result_;
    int startWidth_ = 0, codeWidth_ = 0, codeLimit_ = 0, clearCode_ = 0, endCode_ = 0, nextCode_ = 0;
    bool clearPending_ = false;
    std::vector<int32_t> keys_;
    std::vector<uint16_t> codes_ = std::vector<uint16_t>(SLOTS);
    uint32_t bitBuffer_ = 0;
    int bitCount_ = 0;
    std::vector<uint8_t> packet_;
};

// Images for the comparison with the literal rules, of indices below colours: noise, few colours,
// runs that are often of index 0 and sometimes long, zeros with sparse noise, a noisy ramp that is 0
// over much of the image, short repeated patterns, and noise without zeros into which pairs are cast
// that put the key-0 string off its first slot and then a string on top of it: 0 0; 16 1, whose first
// slot is the key-0 string's; and 16x + 5 followed by 0x9C ^ x, which all start at slot 2501 and
// probe on to 5002, where the key-0 string lands when slot 0 is taken.
enum class Kind { NOISE, FEW, RUNS, SPARSE, RAMP, PATTERN, KEY0, KINDS };

std::vector<uint8_t> MakePixels(Kind kind, uint32_t width, uint32_t height, int colours, std::mt19937 &random) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    const auto below = [&](int n) { return static_cast<uint8_t>(random() % static_cast<unsigned>(n)); };
    switch (kind) {
    case Kind::NOISE:
        for (auto &p : pixels) p = below(colours);
        break;
    case Kind::FEW: {
        const int few = 2 + static_cast<int>(random() % static_cast<unsigned>(std::min(colours, 8) - 1));
        for (auto &p : pixels) p = below(few);
        break;
    }
    case Kind::RUNS:
        for (size_t at = 0; at < pixels.size();) {
            const size_t run = 1 + random() % (random() % 4 == 0 ? 60 : 3);
            const uint8_t value = random() % 2 ? 0 : below(colours);
            for (size_t k = 0; k < run && at < pixels.size(); ++k) pixels[at++] = value;
        }
        break;
    case Kind::SPARSE:
        for (auto &p : pixels) p = random() % 8 != 0 ? 0 : below(colours);
        break;
    case Kind::RAMP:
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const int ramp = static_cast<int>((x + y) * static_cast<uint32_t>(colours) / (width + height)) -
                                 colours / 3 + static_cast<int>(random() % 5) - 2;
                pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(ramp, 0, colours - 1));
            }
        }
        break;
    case Kind::PATTERN: {
        std::vector<uint8_t> motif(1 + random() % 40);
        for (auto &p : motif) p = random() % 3 == 0 ? 0 : below(colours);
        for (size_t at = 0; at < pixels.size(); ++at) {
            pixels[at] = random() % 50 == 0 ? below(colours) : motif[at % motif.size()];
        }
        break;
    }
    case Kind::KEY0:
        for (size_t at = 0; at < pixels.size();) {
            if (random() % 64 != 0) {
                pixels[at++] = static_cast<uint8_t>(1 + below(colours - 1));
                continue;
            }
            const unsigned x = random() % 16;
            const uint8_t pairs[3][2] = {{0, 0},
                                         {16, 1},
                                         {static_cast<uint8_t>(16 * x + 5), static_cast<uint8_t>(0x9C ^ x)}};
            for (const uint8_t value : pairs[random() % 3]) {
                if (at < pixels.size()) pixels[at++] = value < colours ? value : below(colours);
            }
        }
        break;
    case Kind::KINDS: break;
    }
    return pixels;
}

class LiteralRules : public testing::TestWithParam<int16_t> {};

}  // namespace

// Byte for byte the stream of the literal rules, for 150 images at each minimum code size: most of
// them large enough for the search through the dictionary after their first restart, some smaller,
// in every shape from one column or one row on.
TEST_P(LiteralRules, EveryImageGivesTheSameBytes) {
    RegisterProgress(nullptr);
    const int16_t startWidth = GetParam();
    const int colours = 1 << (startWidth - 1);
    std::mt19937 random(static_cast<unsigned>(startWidth) * 7919u);
    LiteralEncoder literal;
    uint32_t restarted = 0;
    uint32_t replaced = 0;
    for (int n = 0; n < 150; ++n) {
        const auto kind = static_cast<Kind>(n % static_cast<int>(Kind::KINDS));
        // Every tenth image below the dictionary's threshold; the others up to three times above it.
        const uint32_t count = n % 10 == 9 ? 1 + random() % (DIRECT_SEARCH_PIXELS - 1)
                                           : DIRECT_SEARCH_PIXELS + random() % (2 * DIRECT_SEARCH_PIXELS);
        uint32_t width;
        switch (n % 5) {
        case 0: width = 1; break;
        case 1: width = std::min<uint32_t>(count, 65535); break;
        default: width = 1 + random() % 700; break;
        }
        // At most the 32768 rows a cursor takes: a column reaches the threshold exactly.
        const uint32_t height = std::clamp<uint32_t>(count / width, 1, 32768);
        const std::vector<uint8_t> pixels = MakePixels(kind, width, height, colours, random);
        SCOPED_TRACE(testing::Message() << "image " << n << ": kind " << static_cast<int>(kind) << ", " << width
                                        << " x " << height);
        const LiteralEncoder::Result expected = literal.Encode(pixels, startWidth);
        const Encoded encoded = EncodeToFile(pixels, static_cast<uint16_t>(width), startWidth);
        ASSERT_EQ(ERR_NONE, encoded.status);
        ASSERT_EQ(expected.bytes, encoded.bytes);
        if (pixels.size() >= DIRECT_SEARCH_PIXELS && expected.restarts > 0) ++restarted;
        replaced += expected.replacedAfterRestart;
        if (n % 16 == 0) {
            std::vector<uint8_t> data;
            std::vector<int> lengths;
            ASSERT_TRUE(JoinSubBlocks(encoded.bytes, &data, &lengths));
            const Trace trace = DecodeTraced(data, startWidth - 1);
            EXPECT_TRUE(trace.ok);
            EXPECT_EQ(pixels, trace.pixels);
        }
    }
    // What the images are for: most are searched through the dictionary, in which the key-0 string
    // is replaced many times.
    EXPECT_GE(restarted, 75u);
    EXPECT_GE(replaced, 50u);
    RecordProperty("searchedThroughTheDictionary", static_cast<int>(restarted));
    RecordProperty("keyZeroStringsReplaced", static_cast<int>(replaced));
}

INSTANTIATE_TEST_SUITE_P(EveryMinimumCodeSize, LiteralRules, testing::Range<int16_t>(3, 10));

namespace {

int32_t GIFFILTER_CALL CancelHalfway(int32_t, int32_t percent) { return percent >= 50 ? -128 : 0; }

}  // namespace

// The dictionary is taken only by an image large enough that fills the table, at its first restart,
// and given back on every path; without it the slot table searches on and writes the same bytes.
TEST(LzwEncoder, TakesTheDictionaryOnlyWhereItPaysAndGivesItBack) {
    // Noise fills the table within its first 30 rows of 256.
    const std::vector<uint8_t> noise = RandomPixels(DIRECT_SEARCH_PIXELS, 21);
    const uint32_t hashBlock = HASH_BLOCK_BYTES;
    const struct {
        const char *name;
        std::vector<uint8_t> pixels;
        uint16_t width;
        int16_t startWidth;
        uint32_t failAllocation;
        ProgressFunction progress;
        int16_t status;
        uint32_t allocations;  // failed ones included
        uint32_t largest;
    } cases[] = {
        {"large, fills the table", noise, 256, 9, 0, nullptr, ERR_NONE, 2, DictionaryBytes(9)},
        {"four colours", RandomPixels(DIRECT_SEARCH_PIXELS, 22, 4), 128, 3, 0, nullptr, ERR_NONE, 2,
         DictionaryBytes(3)},
        {"a pixel short of large", Prefix(noise, DIRECT_SEARCH_PIXELS - 1), 32767, 9, 0, nullptr, ERR_NONE, 1,
         hashBlock},
        {"large, never fills the table", std::vector<uint8_t>(2 * DIRECT_SEARCH_PIXELS, 0), 256, 9, 0, nullptr,
         ERR_NONE, 1, hashBlock},
        {"no memory for the dictionary", noise, 256, 9, 2, nullptr, ERR_NONE, 2, DictionaryBytes(9)},
        {"no memory for the hash block", noise, 256, 9, 1, nullptr, ERR_NO_MEMORY, 1, hashBlock},
        {"cancelled after the switch", noise, 256, 9, 0, CancelHalfway, ERR_CANCELLED, 2, DictionaryBytes(9)},
    };
    static_assert(DictionaryBytes(9) <= 5u * 1024 * 1024 / 2, "at most 2.5 MiB a call");
    LiteralEncoder literal;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgressHook hook{c.progress, 0};
        RegisterProgress(&hook);
        const Encoded encoded = EncodeToFile(c.pixels, c.width, c.startWidth, c.failAllocation);
        RegisterProgress(nullptr);
        EXPECT_EQ(c.status, encoded.status);
        EXPECT_EQ(c.allocations, encoded.probe.count);
        EXPECT_EQ(c.largest, encoded.probe.largest);
        EXPECT_EQ(0, encoded.probe.live);
        if (c.status == ERR_NONE) EXPECT_EQ(literal.Encode(c.pixels, c.startWidth).bytes, encoded.bytes);
        if (c.status == ERR_NO_MEMORY) EXPECT_TRUE(encoded.bytes.empty());
    }
}
