// The written stream's layout around the image data, for every depth the layout supports.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/progress.h"
#include "storage/storage.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "writer/pixel_order.h"
#include "writer/stream_layout.h"

namespace {

// A width x height source of the pattern (3x + 5y) mod values, held bottom-up as a host holds it.
class PatternSource {
public:
    // The count is 16-bit because depth 8 passes 256, which a uint8_t would turn into 0 and make
    // the modulo divide by zero. The remainder stays below 256, so the cast to a byte loses
    // nothing.
    PatternSource(uint16_t width, uint16_t height, uint16_t values) : bitmap_(width, height) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) bitmap_.At(x, y) = static_cast<uint8_t>((x * 3 + y * 5) % values);
        }
        const BitmapRequest request = bitmap_.Whole();
        CaptureSource(&request);
    }

private:
    HostBitmap bitmap_;
};

// Gives the three channels different formulas, so swapped channels or shifted entries show up:
// entry 1 is 1, 254, 0x5B. All 256 entries are filled whatever depth a test then writes.
void SetRampPalette() {
    for (int i = 0; i < 256; ++i) {
        writerPalette.rgb[3 * i] = static_cast<uint8_t>(i);
        writerPalette.rgb[3 * i + 1] = static_cast<uint8_t>(255 - i);
        writerPalette.rgb[3 * i + 2] = static_cast<uint8_t>(i ^ 0x5A);
    }
}

struct Written {
    int16_t status;
    std::vector<uint8_t> bytes;
};

// Empties the file, writes one image through a channel and returns the status with the bytes, so a
// failed write can be inspected too. The open is checked with EXPECT because ASSERT can't be used
// in a function that returns a value.
Written WriteStream(const std::string &path, uint16_t width, uint16_t height, uint16_t bitsPerPixel) {
    WriteFileBytes(path, {});
    Channel channel(path);
    EXPECT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READWRITE));
    // Not passed to the writer: its constructor captures the pixels, and the named local keeps the
    // bitmap alive until the write is done.
    const PatternSource source(width, height, static_cast<uint16_t>(1u << bitsPerPixel));
    const int16_t status = WriteGifStream(channel.Handle(), width, height, 0x1234, bitsPerPixel);
    ChannelClose(channel.Handle());
    return {status, ReadFileBytes(path)};
}

}  // namespace

TEST(StreamLayout, WritesHeaderTableAndDescriptorForEachDepth) {
    RegisterProgress(nullptr);
    SetRampPalette();
    // The fields byte is 0x80 plus depth - 1 in both bits 4-6 and bits 0-2: depth 4 gives 0x80 +
    // 0x30 + 0x03 = 0xB3. The code size equals the depth except at depth 1, where GIF's minimum is
    // 2.
    const struct {
        uint16_t bitsPerPixel;
        uint8_t screenFields;
        size_t tableEntries;
        uint8_t minCodeSize;
    } cases[] = {{1, 0x80, 2, 2}, {4, 0xB3, 16, 4}, {8, 0xF7, 256, 8}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bitsPerPixel);
        const std::string path = dir.File("depth.gif");
        const Written written = WriteStream(path, 7, 3, c.bitsPerPixel);
        ASSERT_EQ(ERR_NONE, written.status);
        const std::vector<uint8_t> &b = written.bytes;
        const size_t t = 3 * c.tableEntries;
        // 13 bytes of header, the table, 11 up to the code size and 2 at the end make 26 + t.
        // Stopping here keeps the indexing below in bounds.
        ASSERT_GT(b.size(), 26 + t);
        // The background's low byte only; aspect ratio 0.
        EXPECT_EQ((std::vector<uint8_t>{'G', 'I', 'F', '8', '7', 'a', 7, 0, 3, 0, c.screenFields, 0x34, 0}),
                  Prefix(b, 13));
        for (size_t i = 0; i < c.tableEntries; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(i, b[13 + 3 * i]);
            EXPECT_EQ(255 - i, b[14 + 3 * i]);
            EXPECT_EQ(i ^ 0x5A, b[15 + 3 * i]);
        }
        EXPECT_EQ((std::vector<uint8_t>{0x2C, 0, 0, 0, 0, 7, 0, 3, 0, 0x00, c.minCodeSize}),
                  std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(13 + t),
                                       b.begin() + static_cast<std::ptrdiff_t>(24 + t)));
        EXPECT_EQ((std::vector<uint8_t>{0x00, 0x3B}), std::vector<uint8_t>(b.end() - 2, b.end()));

        // Decoding checks the compressed data, which the byte comparisons skip, and that the
        // bottom-up source comes out top row first.
        const PeerImage peer = PeerDecode(path);
        ASSERT_TRUE(peer.ok) << peer.error;
        ASSERT_EQ(7, peer.width);
        ASSERT_EQ(3, peer.height);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 7; ++x)
                EXPECT_EQ((x * 3 + y * 5) % (1 << c.bitsPerPixel), peer.indices[static_cast<size_t>(y * 7 + x)]);
    }
}

TEST(StreamLayout, WritesTheLargestSizesLowByteFirst) {
    RegisterProgress(nullptr);
    SetRampPalette();
    // 4048 is 0x0FD0 and 32768 is 0x8000, so swapped bytes would show.
    const struct {
        uint16_t width, height;
        std::vector<uint8_t> size;
    } cases[] = {{4048, 1, {0xD0, 0x0F, 0x01, 0x00}}, {1, 32768, {0x01, 0x00, 0x00, 0x80}}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        const std::string path = dir.File("large.gif");
        const Written written = WriteStream(path, c.width, c.height, 8);
        ASSERT_EQ(ERR_NONE, written.status);
        EXPECT_EQ(c.size, std::vector<uint8_t>(written.bytes.begin() + 6, written.bytes.begin() + 10));
        // The descriptor starts at 13 + 768 = 781; its separator and two 16-bit offsets put the
        // size at 786.
        EXPECT_EQ(c.size, std::vector<uint8_t>(written.bytes.begin() + 786, written.bytes.begin() + 790));
        const PeerImage peer = PeerDecode(path);
        ASSERT_TRUE(peer.ok) << peer.error;
        EXPECT_EQ(c.width, peer.width);
        EXPECT_EQ(c.height, peer.height);
    }
}

namespace {
int32_t GIFFILTER_CALL CancelAtOnce(int32_t, int32_t) { return -128; }
}  // namespace

TEST(StreamLayout, EndsWithTheEncodersLastWriteWhenItFails) {
    const ProgressHook hook{CancelAtOnce, 0};
    RegisterProgress(&hook);
    SetRampPalette();
    TempDir dir;
    // Expected length: 13 + 768 + 10 for the descriptor + 1 for the code size = 792.
    const Written written = WriteStream(dir.File("cancelled.gif"), 5, 5, 8);
    // Unregistered before the checks, since a failing ASSERT returns early and would leave the
    // cancelling hook in place for later tests.
    RegisterProgress(nullptr);
    EXPECT_EQ(ERR_CANCELLED, written.status);
    // Cancelled at the first row's report, with no sub-block full: the minimum code size is the
    // last byte, and neither terminator nor trailer follows.
    ASSERT_EQ(792u, written.bytes.size());
    EXPECT_EQ(8, written.bytes.back());
}
