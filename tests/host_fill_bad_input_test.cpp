// The fill when its scratch row cannot be had: nothing is written and nothing stays allocated.
#include <gtest/gtest.h>

#include <vector>

#include "giffilter/exports.h"
#include "storage/storage.h"
#include "tests/support/bitmap.h"
#include "tests/support/fault_platform.h"

namespace {

TEST(FillBadInput, ScratchRowThatCannotBeAllocatedWritesNothing) {
    HostBitmap bitmap(77, 5, 1);
    const std::vector<uint8_t> before = bitmap.PixelBytesWithGuards();
    BitmapRequest request = bitmap.Request(70, 4, 3, 0);
    ResetAllocationProbe(1);
    const int16_t status = zeroimage(1, &request);
    const AllocationProbe probe = allocationProbe;
    ResetAllocationProbe();
    EXPECT_EQ(ERR_NO_MEMORY, status);
    EXPECT_EQ(1u, probe.count);
    EXPECT_EQ(0, probe.live);
    EXPECT_EQ(before, bitmap.PixelBytesWithGuards());
    EXPECT_EQ(3, request.left) << "validation has put the corners in order before the allocation";
    EXPECT_EQ(70, request.right);

    // The same request with memory: the row is taken and given back, and the rectangle is set.
    ResetAllocationProbe();
    EXPECT_EQ(ERR_NONE, zeroimage(1, &request));
    EXPECT_EQ(0, allocationProbe.live);
    EXPECT_EQ((68u + 7) / 8 + 4, allocationProbe.largest);
    EXPECT_NE(before, bitmap.PixelBytesWithGuards());
}

TEST(FillBadInput, ByteDepthsAllocateNothing) {
    for (uint16_t bits : {8, 24}) {
        SCOPED_TRACE(bits);
        HostBitmap bitmap(30, 4, bits);
        BitmapRequest request = bitmap.Whole();
        ResetAllocationProbe(1);
        EXPECT_EQ(ERR_NONE, zeroimage(9, &request));
        EXPECT_EQ(0u, allocationProbe.count);
        ResetAllocationProbe();
    }
}

}  // namespace
