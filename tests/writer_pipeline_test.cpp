// WRITEBITMAP as hosts see it: the file at the path, the rectangle and palette it captures, every
// way it refuses or fails, and the written files checked by independent decoders.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "giffilter/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"

namespace {

// Each call makes its own Channel, so no handle or error carries from one write to the next. A
// call without a hook still passes a ProgressHook, one whose function is null; the result is
// WRITEBITMAP's own status.
int16_t Write(BitmapRequest *request, const std::string &path, ProgressHook *hook = nullptr) {
    Channel channel(path);
    ProgressHook none{nullptr, 0};
    return WRITEBITMAP(request, channel.Handle(), hook != nullptr ? hook : &none);
}

// Indices that show a flip, a shift or a palette mix-up: unlike their neighbours and their rows.
void FillPattern(HostBitmap &bitmap, unsigned seed = 0) {
    // The step is 7 along a row and 31 from row to row, so (4, 9) holds (28 + 279) % 251 = 56. The
    // modulus keeps indices in 0 to 250, and rows repeat only after 251 of them.
    for (int32_t y = 0; y < bitmap.header.biHeight; ++y)
        for (int32_t x = 0; x < bitmap.header.biWidth; ++x)
            bitmap.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) =
                static_cast<uint8_t>((x * 7 + y * 31 + seed) % 251);
}

// The engine's sequence is fixed by the standard for a given seed, so a failing case fails again
// with the same pixels. The cast keeps the low byte, which lets every index from 0 to 255 occur.
void FillRandom(HostBitmap &bitmap, unsigned seed) {
    std::mt19937 random(seed);
    for (int32_t y = 0; y < bitmap.header.biHeight; ++y)
        for (int32_t x = 0; x < bitmap.header.biWidth; ++x)
            bitmap.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) = static_cast<uint8_t>(random());
}

// The quad's order is blue, green, red, reserved: entry 2 gets blue 2, green 253 and red 7. The
// three channels differ in how they run, so a swapped pair shows, and the non-zero fourth byte
// shows if it is taken for a colour.
void FillPalette(HostBitmap &bitmap, size_t entries) {
    RGBQUAD *palette = bitmap.PaletteData();
    for (size_t i = 0; i < entries; ++i)
        palette[i] =
            RGBQUAD{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3 + 1), 0x99};
}

// The rectangle's indices, top row first, as the host's bitmap holds them.
std::vector<uint8_t> Expected(HostBitmap &bitmap, const BitmapRequest &r) {
    // Both corners are inclusive, so left 4 and right 4 give one column. The corners must be in
    // order: with reversed ones the loops do not run and the result is empty.
    std::vector<uint8_t> out;
    for (uint32_t y = r.top; y <= r.bottom; ++y)
        for (uint32_t x = r.left; x <= r.right; ++x) out.push_back(bitmap.At(x, y));
    return out;
}

// Decodes path with giflib and compares size, indices and the 256-entry table with the host's.
void ExpectPeerSees(const std::string &path, HostBitmap &bitmap, const BitmapRequest &r, size_t paletteEntries) {
    const PeerImage peer = PeerDecode(path);
    // A fatal failure returns from this helper only, not from the test that called it. It keeps
    // the checks below from comparing the fields of an image that was not decoded.
    ASSERT_TRUE(peer.ok) << peer.error;
    EXPECT_FALSE(peer.interlaced);
    EXPECT_EQ(r.right - r.left + 1, peer.width);
    EXPECT_EQ(r.bottom - r.top + 1, peer.height);
    // Comparing inside EXPECT_TRUE keeps a mismatch to one short message instead of a dump of the
    // indices.
    EXPECT_TRUE(Expected(bitmap, r) == peer.indices) << "pixels differ";
    // The size must hold before the loop indexes the decoded table up to 255.
    ASSERT_EQ(256u, peer.palette.size());
    const RGBQUAD *palette = bitmap.PaletteData();
    for (size_t i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        // Entries from paletteEntries on must be black. The host's palette is read only below that
        // count, so a caller that passes 0 needs no filled palette, and a caller may pass no more
        // entries than the host's table has.
        const std::array<uint8_t, 3> rgb =
            i < paletteEntries ? std::array<uint8_t, 3>{palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue}
                               : std::array<uint8_t, 3>{0, 0, 0};
        EXPECT_EQ(rgb, peer.palette[i]);
    }
}

// What ImageMagick's identify says about a file ("GIF 10 5"), or empty when it refuses it.
bool IdentifyAvailable() { return std::system("identify -version > /dev/null 2>&1") == 0; }
// The path reaches the shell inside single quotes, so it must not contain one. Error output is
// dropped: a refusal shows only through the exit status.
std::string Identify(const std::string &path) {
    const std::string command = "identify -format '%m %w %h' '" + path + "' 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[128] = {};
    // One byte of the buffer is left over, and the string is built from the count read, not from a
    // terminator.
    const size_t n = std::fread(line, 1, sizeof line - 1, pipe);
    // Closing the pipe also waits for the command. A non-zero status discards whatever was
    // printed, so a partly read file counts as refused.
    const int status = ::pclose(pipe);
    return status == 0 ? std::string(line, n) : "";
}

}  // namespace

// Offsets follow from the GIF layout: 13 bytes of signature and screen descriptor, 768 of colour
// table up to 781, 10 of image descriptor up to 791, then the minimum code size at 791 and the
// image data from 792.
TEST(WriteBitmap, WritesTheExactStreamOfA10By5Image) {
    HostBitmap bitmap(10, 5);
    FillPattern(bitmap);
    FillPalette(bitmap, 256);
    BitmapRequest request = bitmap.Whole();
    request.paletteCount = 256;
    TempDir dir;
    const std::string path = dir.File("10x5.gif");
    ASSERT_EQ(ERR_NONE, Write(&request, path));
    const std::vector<uint8_t> b = ReadFileBytes(path);
    // The fixed parts come to 792 bytes in front and 2 behind, so more than 794 means some image
    // data exists. It must stop the test here, because the indexing and iterator arithmetic below
    // rely on that length.
    ASSERT_GT(b.size(), 794u);
    // The signature GIF87a, then width 10 and height 5 with the low byte first. The flags 0xF7
    // announce a global table of 256 entries.
    EXPECT_EQ((std::vector<uint8_t>{0x47, 0x49, 0x46, 0x38, 0x37, 0x61, 0x0A, 0x00, 0x05, 0x00, 0xF7, 0x00, 0x00}),
              Prefix(b, 13));
    for (size_t i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        // red, green, blue: the quad's bytes 2, 1, 0; byte 3 is not read.
        EXPECT_EQ((i * 3 + 1) & 0xFF, b[13 + 3 * i]);
        // For i = 2 the three offsets are 19, 20 and 21, which must hold 7, 253 and 2.
        EXPECT_EQ(255 - i, b[14 + 3 * i]);
        EXPECT_EQ(i, b[15 + 3 * i]);
    }
    // 781 is 13 + 3 * 256. The image sits at 0, 0 with the screen's own size, has no local table
    // and is not interlaced; the last byte is the minimum code size.
    EXPECT_EQ((std::vector<uint8_t>{0x2C, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x08}),
              std::vector<uint8_t>(b.begin() + 781, b.begin() + 792));
    // An empty sub-block closes the image data, and the trailer must be the last byte of the file.
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x3B}), std::vector<uint8_t>(b.end() - 2, b.end()));
    ExpectPeerSees(path, bitmap, request, 256);
    // The skip stands last, so the byte checks and the giflib comparison run even where the tool
    // is absent.
    if (!IdentifyAvailable()) GTEST_SKIP() << "ImageMagick's identify is not installed";
    EXPECT_EQ("GIF 10 5", Identify(path));
}

TEST(WriteBitmap, WritesTheRectangleTopRowFirst) {
    HostBitmap bitmap(23, 17);
    FillPattern(bitmap);
    FillPalette(bitmap, 256);
    const struct {
        const char *name;
        uint16_t left, top, right, bottom;
    } cases[] = {
        {"1 x 1 inside", 4, 9, 4, 9},        {"off the corner", 3, 2, 19, 15},
        {"the top-left corner", 0, 0, 5, 4}, {"the bottom-right corner", 20, 12, 22, 16},
        {"one row", 2, 16, 20, 16},          {"one column", 22, 0, 22, 16},
        {"the whole bitmap", 0, 0, 22, 16},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The corners are inclusive: 3, 2 to 19, 15 must come out as 17 by 14 pixels.
        BitmapRequest request = bitmap.Request(c.left, c.top, c.right, c.bottom);
        request.paletteCount = 256;
        // The name is the same for all cases, so from the second on each write also replaces the
        // file of the case before.
        const std::string path = dir.File("rect.gif");
        ASSERT_EQ(ERR_NONE, Write(&request, path));
        ExpectPeerSees(path, bitmap, request, 256);
    }
    EXPECT_TRUE(bitmap.GuardsIntact());
}

// The count used is the given one held between 0 and 256. The order of the cases matters: the last
// one follows a full table in the same process, so colours kept from that write would show beyond
// entry 1.
TEST(WriteBitmap, CapturesThePaletteWithItsCountClamped) {
    HostBitmap bitmap(6, 4, 8, 0, 300);
    FillPattern(bitmap);
    FillPalette(bitmap, 300);
    const struct {
        const char *name;
        int16_t count;
        bool withPalette;
        size_t expectedEntries;
    } cases[] = {
        {"two entries, the rest black", 2, true, 2},
        {"300 entries use the first 256", 300, true, 256},
        {"a count of 0", 0, true, 0},
        {"a negative count", -5, true, 0},
        {"no palette", 256, false, 0},
        {"the whole table", 256, true, 256},
        {"256 then 2: nothing carries over", 2, true, 2},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without a palette the request still carries its count of 256, so the missing table alone
        // must make all entries black.
        BitmapRequest request = bitmap.Whole(c.withPalette);
        request.paletteCount = c.count;
        const std::string path = dir.File("palette.gif");
        ASSERT_EQ(ERR_NONE, Write(&request, path));
        ExpectPeerSees(path, bitmap, request, c.expectedEntries);
    }
}

TEST(WriteBitmap, ReversedCornersWriteTheSameFileAndLeaveTheHostsRecordsAlone) {
    HostBitmap bitmap(20, 12);
    FillPattern(bitmap);
    FillPalette(bitmap, 256);
    BitmapRequest ordered = bitmap.Request(3, 2, 15, 9);
    BitmapRequest reversed = bitmap.Request(15, 9, 3, 2);
    ordered.paletteCount = reversed.paletteCount = 256;
    // These copies must be taken before the first write, since they are what the host's records
    // are compared with afterwards.
    const BitmapRequest before = reversed;
    const BITMAPINFOHEADER header = bitmap.header;
    const std::vector<uint8_t> pixels = bitmap.PixelBytesWithGuards();
    const std::vector<RGBQUAD> palette = bitmap.Palette();
    TempDir dir;
    ASSERT_EQ(ERR_NONE, Write(&ordered, dir.File("ordered.gif")));
    ASSERT_EQ(ERR_NONE, Write(&reversed, dir.File("reversed.gif")));
    // Both requests name the same 13 by 8 rectangle, so the files must match byte for byte, not
    // just decode alike.
    EXPECT_EQ(ReadFileBytes(dir.File("ordered.gif")), ReadFileBytes(dir.File("reversed.gif")));
    // Putting the corners in order must happen on the writer's side: the caller's request still
    // has left 15 and right 3 after the call.
    EXPECT_EQ(0, std::memcmp(&before, &reversed, sizeof before));
    EXPECT_EQ(0, std::memcmp(&header, &bitmap.header, sizeof header));
    EXPECT_EQ(pixels, bitmap.PixelBytesWithGuards());
    EXPECT_EQ(0, std::memcmp(palette.data(), bitmap.Palette().data(), palette.size() * sizeof(RGBQUAD)));
    EXPECT_TRUE(bitmap.GuardsIntact());
}

// Random pixels fill the encoder's string table repeatedly, so state left behind by the first
// write would have every chance to change the second.
TEST(WriteBitmap, TwoWritesInARowAreByteIdentical) {
    HostBitmap bitmap(300, 200);
    FillRandom(bitmap, 77);
    FillPalette(bitmap, 256);
    BitmapRequest request = bitmap.Whole();
    request.paletteCount = 256;
    TempDir dir;
    ASSERT_EQ(ERR_NONE, Write(&request, dir.File("first.gif")));
    ASSERT_EQ(ERR_NONE, Write(&request, dir.File("second.gif")));
    EXPECT_EQ(ReadFileBytes(dir.File("first.gif")), ReadFileBytes(dir.File("second.gif")));
}

TEST(WriteBitmap, RefusesBeforeTheFileIsTouched) {
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    const struct {
        const char *name;
        uint16_t bitCount;
        uint32_t compression;
        int16_t expected;
        // A change made to an otherwise valid request just before the call; null leaves it as
        // built. The lambdas below capture nothing, which is what lets them convert to this plain
        // pointer.
        void (*spoil)(BitmapRequest *);
    } cases[] = {
        {"24 bits per pixel", 24, 0, ERR_UNSUPPORTED_DEPTH, nullptr},
        {"1 bit per pixel", 1, 0, ERR_UNSUPPORTED_DEPTH, nullptr},
        {"4 bits per pixel", 4, 0, ERR_UNSUPPORTED_DEPTH, nullptr},
        {"compressed 8-bit", 8, 1, ERR_COMPRESSED_BITMAP, nullptr},
        {"compressed 4-bit: compression first", 4, 2, ERR_COMPRESSED_BITMAP, nullptr},
        {"null pixels", 8, 0, ERR_BAD_REQUEST, [](BitmapRequest *r) { r->pixels = nullptr; }},
        {"null pixels and header", 8, 0, ERR_BAD_REQUEST,
         [](BitmapRequest *r) {
             r->pixels = nullptr;
             r->header = nullptr;
         }},
        {"null header", 8, 0, ERR_BAD_REQUEST, [](BitmapRequest *r) { r->header = nullptr; }},
        {"right beyond the width", 8, 0, ERR_BAD_REQUEST, [](BitmapRequest *r) { r->right = 16; }},
        {"short stride", 8, 0, ERR_BAD_REQUEST, [](BitmapRequest *r) { r->stride = 15; }},
    };
    TempDir dir;
    const std::string path = dir.File("kept.gif");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The old bytes are written afresh for each case, so a case that did damage the file
        // cannot make the next ones fail too.
        WriteFileBytes(path, old);
        // A stride of 48 holds 16 pixels even at 24 bits, so the depth cases cannot be refused for
        // a short row instead.
        HostBitmap bitmap(16, 8, c.bitCount, 48);
        bitmap.header.biCompression = c.compression;
        BitmapRequest request = bitmap.Whole();
        request.paletteCount = 256;
        if (c.spoil != nullptr) c.spoil(&request);
        EXPECT_EQ(c.expected, Write(&request, path));
        EXPECT_EQ(old, ReadFileBytes(path));
    }
    BitmapRequest none{};
    Channel channel(path);
    // The channel here is valid and names the kept file, so only the null request can cause the
    // refusal; the next call has a request but no channel.
    EXPECT_EQ(ERR_BAD_REQUEST, WRITEBITMAP(nullptr, channel.Handle(), nullptr));
    EXPECT_EQ(ERR_BAD_REQUEST, WRITEBITMAP(&none, nullptr, nullptr));
    EXPECT_EQ(old, ReadFileBytes(path));
}

TEST(WriteBitmap, ReplacesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.File("replaced.gif");
    WriteFileBytes(path, std::vector<uint8_t>(5000, 0xEE));
    HostBitmap bitmap(4, 3);
    FillPattern(bitmap);
    BitmapRequest request = bitmap.Whole();
    ASSERT_EQ(ERR_NONE, Write(&request, path));
    const std::vector<uint8_t> b = ReadFileBytes(path);
    // The old file is longer than the new one, so bytes of it left behind the new stream would
    // show in the size and in the last byte.
    ASSERT_LT(b.size(), 5000u);
    EXPECT_EQ('G', b[0]);
    EXPECT_EQ(0x3B, b.back());
    ExpectPeerSees(path, bitmap, request, 0);
}

namespace {
// StopAt receives no pointer to the test, so the threshold reaches it through this variable, which
// must be set before each write.
int32_t stopAtPercent = 0;
// Answering -128 cancels the write and 0 lets it go on.
int32_t GIFFILTER_CALL StopAt(int32_t, int32_t percent) { return percent >= stopAtPercent ? -128 : 0; }
}  // namespace

TEST(WriteBitmap, CancelledWriteLeavesTheOldFileAndNoNewOne) {
    HostBitmap bitmap(500, 100);
    FillRandom(bitmap, 3);
    BitmapRequest request = bitmap.Whole();
    ProgressHook hook{StopAt, 0};
    TempDir dir;
    const std::string path = dir.File("cancelled.gif");
    // At the first row, and late enough that sub-blocks have reached the new file.
    for (int32_t percent : {1, 90}) {
        // The run over an old file comes first and removes that file at its end, so the second run
        // starts with an empty folder.
        for (const bool old : {true, false}) {
            SCOPED_TRACE(std::to_string(percent) + (old ? "%, over an old file" : "%, no file before"));
            if (old) WriteFileBytes(path, {'o', 'l', 'd'});
            stopAtPercent = percent;
            EXPECT_EQ(ERR_CANCELLED, Write(&request, path, &hook));
            if (old) {
                EXPECT_EQ((std::vector<uint8_t>{'o', 'l', 'd'}), ReadFileBytes(path));
                // With the old file gone, anything still in the folder was left by the cancelled
                // write.
                ASSERT_EQ(0, std::remove(path.c_str()));
            }
            EXPECT_TRUE(DirectoryEntries(dir.Path()).empty());
        }
    }
}

TEST(WriteBitmap, TargetThatCannotBeOpenedIsReported) {
    HostBitmap bitmap(4, 3);
    BitmapRequest request = bitmap.Whole();
    TempDir dir;
    EXPECT_EQ(ERR_OPEN_TARGET, Write(&request, dir.File("missing-directory/x.gif")));
}

namespace {
// Only forked children raise this count. The parent's copy stays 0, so each child starts from 0
// without a reset.
int32_t reportCount = 0;
int32_t GIFFILTER_CALL CountReport(int32_t, int32_t) {
    ++reportCount;
    return 0;
}
}  // namespace

TEST(WriteBitmap, FullMediumEndsTheStreamAndKeepsTheOldFile) {
    HostBitmap bitmap(64, 64);
    FillRandom(bitmap, 8);
    BitmapRequest request = bitmap.Whole();
    TempDir dir;
    const std::string path = dir.File("full.gif");
    ASSERT_EQ(ERR_NONE, Write(&request, path));
    // The complete file is measured first because the last case needs its length: a limit one byte
    // short refuses just the trailer.
    const rlim_t whole = ReadFileBytes(path).size();
    const struct {
        // A limit is also the offset of the first byte refused: 500 is the green of entry 162 (14
        // + 3 * 162), 791 the minimum code size, 792 the first length byte.
        const char *name;
        rlim_t limit;
        bool encoderRan;  // a failure in the header ends the stream before a pixel is encoded
    } cases[] = {
        {"inside the signature's one write", 3, false}, {"at a byte of the colour table", 500, false},
        {"at the minimum code size", 791, false},       {"at the first sub-block's length byte", 792, true},
        {"inside the first sub-block", 1000, true},     {"at the trailer", whole - 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The parent writes the old file, so the child's limit does not apply to it.
        WriteFileBytes(path, {'o', 'l', 'd'});
        // The write runs in a child whose files may not grow past the limit: the system then stores
        // fewer bytes than asked, or none, as a full medium does.
        const pid_t child = ::fork();
        ASSERT_NE(-1, child);
        // The child ignores SIGXFSZ, whose default action would kill it at the limit; ignored, the
        // store fails with an error instead. It leaves through _exit, so the test's destructors do
        // not remove the folder the parent still checks.
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.limit, c.limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ProgressHook hook{CountReport, 0};
            const int16_t status = Write(&request, path, &hook);
#if defined(GIFFILTER_UNBUFFERED)
            const bool reportsShow = true;
#else
            // The platform holds the header back with the first pixels' bytes: a failure in it is
            // found when they are stored, which may be after the encoder has run.
            const bool reportsShow = c.encoderRan;
#endif
            ::_exit(status != ERR_DISK_FULL ? 1 : reportsShow && (reportCount > 0) != c.encoderRan ? 2 : 0);
        }
        int wstatus = 0;
        ASSERT_EQ(child, ::waitpid(child, &wstatus, 0));
        ASSERT_TRUE(WIFEXITED(wstatus));
        // The child's exit status carries its verdict: 1 for a wrong status from the write, 2 for
        // reports that do not fit the case, 0 for success. The last check catches any other value.
        EXPECT_NE(1, WEXITSTATUS(wstatus)) << "WRITEBITMAP did not answer ERR_DISK_FULL";
        EXPECT_NE(2, WEXITSTATUS(wstatus)) << (c.encoderRan ? "no progress reports" : "encoding went on");
        EXPECT_EQ(0, WEXITSTATUS(wstatus));
        EXPECT_EQ((std::vector<uint8_t>{'o', 'l', 'd'}), ReadFileBytes(path));
        EXPECT_EQ(std::vector<std::string>{"full.gif"}, DirectoryEntries(dir.Path())) << "no new file stays";
    }
}

// A DIB with positive height stores its bottom row first, so row 0 of 65546 rows at stride 8
// begins at byte 65545 * 8 = 524360. Taken from the low 16 bits alone it would be 9 * 8 = 72.
// Likewise a stride of 40000 read as signed 16-bit would be -25536.
TEST(WriteBitmap, AddressesRowsWithTheWholeHeightAndAnUnsignedStride) {
    const struct {
        const char *name;
        int32_t width, height;
        uint16_t stride;
        uint16_t left, top, right, bottom;
    } cases[] = {
        // bottom 32767 is the last row validation admits: real pixels, not zeros.
        {"a bitmap of 40000 rows to row 32767", 3, 40000, 4, 0, 32000, 2, 32767},
        // Validation bounds bottom by the low 16 bits (10), but rows are found from all of biHeight.
        {"biHeight 65546", 5, 65546, 8, 1, 0, 4, 9},
        {"a stride above 32767", 9, 3, 40000, 2, 0, 8, 2},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(c.width, c.height, 8, c.stride);
        // The seed of 1 makes the index at 0, 0 non-zero, so a zero read there does not pass for a
        // pixel.
        FillPattern(bitmap, 1);
        BitmapRequest request = bitmap.Request(c.left, c.top, c.right, c.bottom);
        const std::string path = dir.File("rows.gif");
        ASSERT_EQ(ERR_NONE, Write(&request, path));
        ExpectPeerSees(path, bitmap, request, 0);
    }
}

TEST(WriteBitmap, GiflibReadsBackImagesUpToTheLimits) {
    enum Fill { PATTERN, RANDOM, FLAT };
    const struct {
        const char *name;
        int32_t width, height;
        uint16_t left, top, right, bottom;
        Fill fill;
    } cases[] = {
        {"1 x 1", 1, 1, 0, 0, 0, 0, PATTERN},
        {"4048 x 8, the widest (right 4047 is the last column admitted)", 4050, 9, 0, 1, 4047, 8, RANDOM},
        {"8 x 32768, the tallest", 10, 32770, 2, 0, 9, 32767, RANDOM},
        {"1000 x 1000 random: many table restarts", 1003, 1002, 3, 2, 1002, 1001, RANDOM},
        {"flat: long strings", 700, 300, 0, 0, 699, 299, FLAT},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(c.width, c.height);
        // The width serves as the seed, so the random cases differ from one another. A FLAT case
        // runs neither fill and keeps the pixels the bitmap was built with.
        if (c.fill == RANDOM) FillRandom(bitmap, static_cast<unsigned>(c.width));
        if (c.fill == PATTERN) FillPattern(bitmap);
        FillPalette(bitmap, 256);
        BitmapRequest request = bitmap.Request(c.left, c.top, c.right, c.bottom);
        request.paletteCount = 256;
        const std::string path = dir.File("limits.gif");
        ASSERT_EQ(ERR_NONE, Write(&request, path));
        ExpectPeerSees(path, bitmap, request, 256);
        // Debian's ImageMagick policy refuses images of more than 16K pixels a side.
        if (IdentifyAvailable() && c.bottom - c.top < 16384) {
            // The size is derived from the inclusive corners: 3, 2 to 1002, 1001 must be reported
            // as GIF 1000 1000.
            EXPECT_EQ("GIF " + std::to_string(c.right - c.left + 1) + " " + std::to_string(c.bottom - c.top + 1),
                      Identify(path));
        }
    }
}
