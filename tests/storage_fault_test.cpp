// File calls that fail under the exports, injected by the fault platform: each failure comes out
// as the status the channel's callers document, and a write's failure leaves its target as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/fault_platform.h"
#include "tests/support/files.h"

namespace {

// A 20 x 10 picture written through the module, and the bitmap it came from.
struct Picture {
    HostBitmap bitmap{20, 10};
    std::vector<uint8_t> file;
    explicit Picture(const std::string &path) {
        for (uint32_t y = 0; y < 10; ++y) {
            for (uint32_t x = 0; x < 20; ++x) bitmap.At(x, y) = static_cast<uint8_t>(x * 7 + y);
        }
        Channel channel(path);
        BitmapRequest request = bitmap.Whole();
        EXPECT_EQ(ERR_NONE, WRITEBITMAP(&request, channel.Handle(), nullptr));
        file = ReadFileBytes(path);
    }
};

}  // namespace

TEST(FileFaults, AReadReportsEachFailedCallAsItsStepDocuments) {
    TempDir dir;
    const std::string gif = dir.File("picture.gif");
    const Picture picture(gif);
    const struct {
        const char *name;
        FileFaults faults;
        int16_t status;
        int16_t paletteCount;  // as READBITMAP leaves it
    } cases[] = {
        {"no fault", {}, ERR_NONE, 256},
        {"the information step's open", {1, 0, 0, 0, 0, 0, 0, 0}, ERR_OPEN_SOURCE, -1},
        {"the header's read", {0, 1, 0, 0, 0, 0, 0, 0}, ERR_BAD_GIF, -1},
        {"the seek to the image descriptor", {0, 0, 2, 0, 0, 0, 0, 0}, ERR_BAD_GIF, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap back(20, 10);
        BitmapRequest request = back.Whole();
        request.paletteCount = -1;
        Channel channel(gif);
        ResetFileFaults(c.faults);
        const int16_t status = READBITMAP(channel.Handle(), &request, nullptr);
        // The later steps take back the file the first one opened: no open of theirs can fail.
        EXPECT_EQ(1u, fileFaults.opens);
        ResetFileFaults();
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.paletteCount, request.paletteCount);
        EXPECT_EQ(-1, channel.FileHandle());
        if (status == ERR_NONE) EXPECT_EQ(picture.bitmap.TopDownIndices(), back.TopDownIndices());
    }

    // Each on a fresh channel: a failed open stays recorded in the channel for its next open.
    Channel unopened(gif);
    ResetFileFaults({1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ERR_OPEN_SOURCE, GETBITMAPVALID(unopened.Handle()));
    Channel unread(gif);
    ResetFileFaults({0, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ERR_NOT_GIF, GETBITMAPVALID(unread.Handle()));
    ResetFileFaults();
}

TEST(FileFaults, AWriteThatFailsLeavesItsTargetAsItWas) {
    TempDir dir;
    const std::string gif = dir.File("keep.gif");
    const Picture picture(gif);
    HostBitmap other(30, 5);
    const struct {
        const char *name;
        FileFaults faults;
        int16_t status;
    } cases[] = {
        {"the new file's open", {1, 0, 0, 0, 0, 0, 0, 0}, ERR_OPEN_TARGET},
        {"the first write falls short", {0, 0, 0, 1, 0, 0, 0, 0}, ERR_DISK_FULL},
        // The head goes out in one write, each data sub-block in one more.
        {"a write of the image data falls short", {0, 0, 0, 2, 0, 0, 0, 0}, ERR_DISK_FULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Channel channel(gif);
        BitmapRequest request = other.Whole();
        ResetFileFaults(c.faults);
        const int16_t status = WRITEBITMAP(&request, channel.Handle(), nullptr);
        ResetFileFaults();
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(picture.file, ReadFileBytes(gif));
        EXPECT_EQ(std::vector<std::string>{"keep.gif"}, DirectoryEntries(dir.Path()));
    }
}
