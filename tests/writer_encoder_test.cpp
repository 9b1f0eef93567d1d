// The pixel order and the LZW encoder: the exact code streams, sub-block sizes, table restarts,
// progress reports and cancellation, on real channels.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/progress.h"
#include "storage/storage.h"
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
};

Encoded EncodeToFile(const std::vector<uint8_t> &pixels, uint16_t width, int16_t startWidth) {
    TempDir dir;
    const std::string path = dir.File("data");
    WriteFileBytes(path, {});
    Channel channel(path);
    EXPECT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READWRITE));
    const SourcePicture source(pixels, width);
    const int16_t status = LzwEncode(startWidth, channel.Handle());
    ChannelClose(channel.Handle());
    return {status, ReadFileBytes(path), pixelCursor};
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
    const std::vector<uint8_t> pixels = RandomPixels(20000, 9, 17);
    const Encoded first = EncodeToFile(pixels, 200, 9);
    const Encoded second = EncodeToFile(pixels, 200, 9);
    ASSERT_EQ(ERR_NONE, first.status);
    ASSERT_EQ(ERR_NONE, second.status);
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
