// Exports called from inside the host's progress function, on the thread of the running read or
// write: the fill runs, everything that would share the thread's records is refused untouched,
// and the running operation ends as it would have alone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/peer.h"

namespace {

// The nested call, made at the first report of the running operation; its status kept.
std::function<int16_t()> nested;
int16_t nestedStatus;
// OuterRead and OuterWrite set this back to 0, so each outer operation makes at most one nested
// call, at its first report.
int nestedCalls;
std::vector<int32_t> reports;

int32_t GIFFILTER_CALL CallBackIn(int32_t, int32_t percent) {
    reports.push_back(percent);
    if (nested && nestedCalls == 0) {
        // Counted before the call is made: should the nested call report through this same
        // function, the condition above already fails and no further call starts.
        ++nestedCalls;
        nestedStatus = nested();
    }
    return 0;
}

struct Picture {
    HostBitmap bitmap{97, 61};
    Picture() {
        for (uint32_t y = 0; y < 61; ++y) {
            // The modulus keeps each index in 0 to 250. At x 96, y 60 the sum is 288 + 3600 =
            // 3888, which leaves 123.
            for (uint32_t x = 0; x < 97; ++x) bitmap.At(x, y) = static_cast<uint8_t>((x * 3 + y * y) % 251);
        }
        // RGBQUAD stores blue, green, red, reserved, so entry i has blue i and red 255 - i. Their
        // sum is odd, so the two differ in every entry and an exchange of them would show.
        for (int i = 0; i < 256; ++i)
            bitmap.PaletteData()[i] = {static_cast<uint8_t>(i), 9, static_cast<uint8_t>(255 - i), 0};
    }
};

// What the outer operation left: status, reports and the bytes it made.
struct Result {
    int16_t status;
    std::vector<int32_t> reports;
    std::vector<uint8_t> bytes;
    bool operator==(const Result &other) const {
        return status == other.status && reports == other.reports && bytes == other.bytes;
    }
};

// Resets the reports and the call count but not `nested` or `nestedStatus`, which the caller must
// set beforehand. The pixel bytes are taken with their guards, so a stray write beside the picture
// also breaks equality with the undisturbed run.
Result OuterRead(const std::string &gif) {
    reports.clear();
    nestedCalls = 0;
    Channel channel(gif);
    HostBitmap target(97, 61);
    BitmapRequest request = target.Whole();
    const ProgressHook hook = {CallBackIn, 0};
    const int16_t status = READBITMAP(channel.Handle(), &request, const_cast<ProgressHook *>(&hook));
    std::vector<uint8_t> bytes = target.PixelBytesWithGuards();
    // The reserved byte is left out, so it plays no part in the comparison.
    for (const RGBQUAD &entry : target.Palette())
        bytes.insert(bytes.end(), {entry.rgbRed, entry.rgbGreen, entry.rgbBlue});
    return {status, reports, bytes};
}

// The bytes compared are those of the finished file, so runs that write to different paths can
// still be equal.
Result OuterWrite(Picture &picture, const std::string &gif) {
    reports.clear();
    nestedCalls = 0;
    Channel channel(gif);
    BitmapRequest request = picture.bitmap.Whole();
    const ProgressHook hook = {CallBackIn, 0};
    const int16_t status = WRITEBITMAP(&request, channel.Handle(), const_cast<ProgressHook *>(&hook));
    return {status, reports, ReadFileBytes(gif)};
}

}  // namespace

TEST(NestedCalls, OnlyTheFillRunsInsideAReadOrAWrite) {
    TempDir dir;
    Picture picture;
    const std::string source = dir.File("source.gif");
    {
        Channel channel(source);
        BitmapRequest request = picture.bitmap.Whole();
        ASSERT_EQ(ERR_NONE, WRITEBITMAP(&request, channel.Handle(), nullptr));
    }
    const std::string other = dir.File("other.gif");
    WriteFileBytes(other, ReadFileBytes(source));

    // With no nested call set, CallBackIn only records; these two results are the yardstick for
    // all later runs.
    nested = nullptr;
    const Result aloneRead = OuterRead(source);
    const Result aloneWrite = OuterWrite(picture, dir.File("alone.gif"));
    ASSERT_EQ(ERR_NONE, aloneRead.status);
    ASSERT_EQ(ERR_NONE, aloneWrite.status);
    // Without a single report the nested call would have no moment to run in, and the loop below
    // would test nothing.
    ASSERT_FALSE(aloneRead.reports.empty());
    ASSERT_FALSE(aloneWrite.reports.empty());

    // The nested call's own targets, checked after it: nothing of theirs may change when refused.
    HostBitmap nestedBitmap(97, 61);
    const std::vector<uint8_t> untouched = nestedBitmap.PixelBytesWithGuards();
    Channel nestedChannel(other);
    BitmapSize size = {1, 2, 3};
    const std::string nestedTarget = dir.File("nested.gif");

    BitmapRequest nestedRequest = nestedBitmap.Request(90, 50, 10, 5);  // reversed corners
    // The lambdas capture by reference, so each round sees the request, size and bitmap as they
    // were just reset. The last two rows expect an answer rather than a refusal.
    const struct {
        const char *name;
        std::function<int16_t()> call;
        int16_t status;
    } calls[] = {
        {"read", [&] { return READBITMAP(nestedChannel.Handle(), &nestedRequest, nullptr); }, ERR_BAD_REQUEST},
        {"write",
         [&] {
             Channel target(nestedTarget);
             BitmapRequest request = picture.bitmap.Whole();
             return WRITEBITMAP(&request, target.Handle(), nullptr);
         },
         ERR_BAD_REQUEST},
        {"info", [&] { return GETBITMAPINFO(nestedChannel.Handle(), &size); }, ERR_BAD_REQUEST},
        {"valid", [&] { return GETBITMAPVALID(nestedChannel.Handle()); }, ERR_BAD_REQUEST},
        {"fill", [&] { return zeroimage(0x77, &nestedRequest); }, ERR_NONE},
        {"capability", [&] { return GETWRITERCAPABILITY(2, 0); }, 1},
    };
    for (const bool outerIsRead : {true, false}) {
        for (const auto &c : calls) {
            SCOPED_TRACE(std::string(outerIsRead ? "inside a read: " : "inside a write: ") + c.name);
            // The fill row swaps the request's corners and paints the bitmap. Without this reset
            // the rows after it would start from its leftovers and fail the untouched checks.
            nestedRequest = nestedBitmap.Request(90, 50, 10, 5);
            // Only the pixels are restored, from behind the leading guard. The guards are not
            // repaired, so damage to them stays visible in later rounds.
            std::memcpy(nestedBitmap.Pixels(), untouched.data() + HostBitmap::GUARD_BYTES, nestedBitmap.PixelBytes());
            size = {1, 2, 3};
            nested = c.call;
            // Primed so that a status left from the previous row cannot pass for this one's.
            nestedStatus = -32000;
            const Result got = outerIsRead ? OuterRead(source) : OuterWrite(picture, dir.File("outer.gif"));
            EXPECT_EQ(1, nestedCalls);
            EXPECT_EQ(c.status, nestedStatus);
            EXPECT_TRUE(got == (outerIsRead ? aloneRead : aloneWrite)) << "the outer operation changed";
            // The write row must be refused before it creates its target file.
            EXPECT_FALSE(FileExists(nestedTarget));
            EXPECT_EQ(-1, nestedChannel.FileHandle());
            EXPECT_EQ(0, nestedChannel.LastError());
            EXPECT_EQ(1, size.width);
            EXPECT_EQ(2, size.height);
            EXPECT_EQ(3, size.bitsPerPixel);
            EXPECT_TRUE(nestedBitmap.GuardsIntact());
            if (std::string(c.name) == "fill") {
                // Filled as it would be outside: the normalised rectangle, 0x77, nothing else.
                EXPECT_EQ(10, nestedRequest.left);
                EXPECT_EQ(50, nestedRequest.bottom);
                for (uint32_t y = 0; y < 61; ++y) {
                    for (uint32_t x = 0; x < 97; ++x) {
                        // Both corners belong to the rectangle: columns 10 to 90 and rows 5 to 50,
                        // which is 81 x 46 = 3726 pixels.
                        const bool inside = x >= 10 && x <= 90 && y >= 5 && y <= 50;
                        if (nestedBitmap.At(x, y) != (inside ? 0x77 : 0xCC)) {
                            ADD_FAILURE() << "pixel " << x << "," << y;
                            // The break leaves only the inner loop; this ends the outer one too,
                            // so a wrong fill reports its first bad pixel and not thousands.
                            y = 61;
                            break;
                        }
                    }
                }
            } else {
                EXPECT_EQ(untouched, nestedBitmap.PixelBytesWithGuards());
                // Still 90, not 10: the refusal has to come before the corners are put in order.
                EXPECT_EQ(90, nestedRequest.left) << "a refused call normalised the request";
            }
        }
    }
    // The global would otherwise keep a lambda holding references to this test's locals, and the
    // final read below would make the nested call again.
    nested = nullptr;

    // Once the outer call has returned, the same thread's calls run again.
    Channel again(other);
    EXPECT_EQ(ERR_NONE, GETBITMAPVALID(again.Handle()));
    EXPECT_EQ(aloneRead, OuterRead(source));
}
