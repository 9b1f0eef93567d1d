// The writer under failures and at the sizes that stress the decoder: a hash block that cannot be
// had, and one colour over a bitmap as large as a write takes, read back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "storage/storage.h"
#include "tests/support/bitmap.h"
#include "tests/support/fault_platform.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"

namespace {

// Lets the temporary name be allocated and the hash block fail, then checks that nothing the
// caller can see has changed: the old file, its folder, the channel, the pixels and the request.
TEST(WriterBadInput, HashBlockThatCannotBeAllocatedLeavesTheOldFile) {
    HostBitmap bitmap(40, 10);
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 40; ++x) bitmap.At(x, y) = static_cast<uint8_t>(x * 3 + y);
    const std::vector<uint8_t> before = bitmap.PixelBytesWithGuards();
    BitmapRequest request = bitmap.Whole();
    // Compared byte by byte at the end, so a write that changed the caller's request would show.
    const BitmapRequest asked = request;
    TempDir dir;
    const std::string path = dir.File("out.gif");
    WriteFileBytes(path, {'o', 'l', 'd'});
    Channel channel(path);
    ResetAllocationProbe(2);  // after the temporary file's name
    const int16_t status = WRITEBITMAP(&request, channel.Handle(), nullptr);
    // The counts are copied and the probe reset before any check, so the forced failure ends with
    // the write.
    const AllocationProbe probe = allocationProbe;
    ResetAllocationProbe();
    EXPECT_EQ(ERR_NO_MEMORY, status);
    EXPECT_EQ(2u, probe.count) << "the temporary name and the hash block are the writer's allocations";
    // The name, allocated before the failure, has been given back.
    EXPECT_EQ(0, probe.live);
    EXPECT_EQ((std::vector<uint8_t>{'o', 'l', 'd'}), ReadFileBytes(path)) << "the old file stays as it was";
    EXPECT_EQ(std::vector<std::string>{"out.gif"}, DirectoryEntries(dir.Path())) << "and no partial new one";
    EXPECT_EQ(-1, channel.FileHandle());
    EXPECT_EQ(before, bitmap.PixelBytesWithGuards());
    EXPECT_EQ(0, std::memcmp(&asked, &request, sizeof request));
}

TEST(WriterBadInput, AWriteTakesOnlyTheHashBlockAndAFileNameAndGivesThemBack) {
    HostBitmap bitmap(300, 20);
    TempDir dir;
    BitmapRequest request = bitmap.Whole();
    const std::string path = dir.File("out.gif");
    Channel channel(path);
    ResetAllocationProbe();
    EXPECT_EQ(ERR_NONE, WRITEBITMAP(&request, channel.Handle(), nullptr));
    EXPECT_EQ(2u, allocationProbe.count);
    EXPECT_EQ(0, allocationProbe.live);
    // The larger of the two allocations is the hash block.
    EXPECT_EQ(30018u, allocationProbe.largest);
    ResetAllocationProbe();
}

TEST(WriterBadInput, LongestStringsOfOurEncoderReadBackWhole) {
    // D16 with our encoder: one colour over 4047 x 1900 pixels, strings of thousands of indices.
    constexpr int32_t W = 4047;
    // 4047 by 1900 is 7,689,300 pixels, all of the one index 0x2A.
    constexpr int32_t H = 1900;
    HostBitmap source(W, H, 8, 0, 256, 0x2A);
    TempDir dir;
    const std::string path = dir.File("flat.gif");
    {
        BitmapRequest request = source.Whole();
        Channel channel(path);
        ASSERT_EQ(ERR_NONE, WRITEBITMAP(&request, channel.Handle(), nullptr));
    }
    // Filled with 0x00, so a pixel the reader skipped cannot pass for 0x2A.
    HostBitmap back(W, H, 8, 0, 256, 0x00);
    BitmapRequest request = back.Whole();
    Channel channel(path);
    ASSERT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &request, nullptr));
    const std::vector<uint8_t> pixels = back.TopDownIndices();
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](uint8_t p) { return p == 0x2A; }));
    EXPECT_TRUE(back.GuardsIntact());
    // A mistake shared by WRITEBITMAP and READBITMAP could cancel out in the round trip, so
    // PeerDecode reads the same file as well.
    const PeerImage peer = PeerDecode(path);
    ASSERT_TRUE(peer.ok) << peer.error;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print the two huge vectors on a
    // mismatch.
    EXPECT_TRUE(peer.indices == pixels);
}

}  // namespace
