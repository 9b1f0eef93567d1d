// Malformed and hostile files through the exports: each known class of bad input as a tiny
// fixture with its status and its effect on the host's bitmap, palette and channel. Host buffers
// are exactly as large as the request allows, so a one-byte overrun is an AddressSanitizer or
// Valgrind error; everything the module allocates must be freed, the channel closed afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "storage/storage.h"
#include "tests/support/fault_platform.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/gif_bytes.h"
#include "tests/support/peer.h"

namespace {

constexpr uint8_t CANARY = 0xCC;
constexpr uint8_t PALETTE_CANARY = 0x77;
constexpr int16_t COUNT_CANARY = 0x1234;
constexpr uint16_t FLAGS_CANARY = 0xFFFF;
constexpr uint8_t E7 = 0xE7;  // ERR_BAD_GIF kept as a pixel
constexpr uint8_t FF = 0xFF;  // the decoder exhausted
constexpr uint32_t TABLE_BYTES = 8196;
constexpr size_t CODE_SIZE_AT = 29;  // in B0

// A valid 1x1 file of 35 bytes: screen 1x1 with a 2-entry global table, one image, code size 2,
// codes clear 4, 0, end 5 at 3 bits.
Bytes B0() {
    return {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
            0xFF, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
}

void Put16(Bytes &bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// B0 with screen and image size w x h, image flags f, code size m and image data (sub-blocks with
// their terminator).
Bytes B(uint16_t w, uint16_t h, uint8_t f, uint8_t m, const Bytes &data) {
    Bytes out = Prefix(B0(), CODE_SIZE_AT);
    Put16(out, 6, w);
    Put16(out, 8, h);
    Put16(out, 24, w);
    Put16(out, 26, h);
    out[28] = f;
    out.push_back(m);
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(0x3B);
    return out;
}

Bytes Concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ReadOptions {
    int32_t width = 1;  // the host's bitmap
    int32_t height = 1;
    int32_t left = -1;  // -1: the whole bitmap
    int32_t top = -1;
    int32_t right = -1;
    int32_t bottom = -1;
    uint32_t clrUsed = 0;
    bool withPalette = true;
    uint32_t cancelAt = 0;  // the progress report answered with -128
    uint32_t failAt = 0;    // the allocation made to fail
};

struct ReadOutcome {
    int16_t status = 0;
    uint16_t stride = 0;
    std::vector<uint8_t> pixels;  // stored bottom-up, as the host holds them
    std::vector<RGBQUAD> palette;
    int16_t paletteCount = 0;
    uint16_t flags = 0;
    std::vector<int32_t> reports;
    AllocationProbe probe{};
    int64_t walkFurthest = 0;  // how far the stream walk read into the file
    bool channelClosed = false;

    // Buffer row r (0 is the first row in memory: the rectangle's bottom row is placed there).
    std::vector<uint8_t> BufferRow(size_t row) const {
        return std::vector<uint8_t>(pixels.begin() + static_cast<std::ptrdiff_t>(row * stride),
                                    pixels.begin() + static_cast<std::ptrdiff_t>(row * stride + stride));
    }
    // The picture's rows top first, width bytes each.
    std::vector<uint8_t> TopDown(size_t width) const {
        std::vector<uint8_t> out;
        const size_t rows = pixels.size() / stride;
        for (size_t row = 0; row < rows; ++row) {
            const auto line = pixels.begin() + static_cast<std::ptrdiff_t>((rows - 1 - row) * stride);
            out.insert(out.end(), line, line + static_cast<std::ptrdiff_t>(width));
        }
        return out;
    }
    // ERR_BAD_GIF after the image was placed and the palette imported: its data ran out or broke.
    bool ImageIncomplete() const { return status == ERR_BAD_GIF && paletteCount != COUNT_CANARY; }
    bool PixelsUntouched() const {
        return std::all_of(pixels.begin(), pixels.end(), [](uint8_t b) { return b == CANARY; });
    }
    bool PaletteUntouched(size_t from = 0) const {
        for (size_t i = from; i < palette.size(); ++i) {
            const RGBQUAD &q = palette[i];
            if (q.rgbBlue != PALETTE_CANARY || q.rgbGreen != PALETTE_CANARY || q.rgbRed != PALETTE_CANARY ||
                q.rgbReserved != PALETTE_CANARY) {
                return false;
            }
        }
        return true;
    }
};

std::vector<int32_t> *progressReports;
uint32_t progressCancelAt;

int32_t GIFFILTER_CALL RecordProgress(int32_t, int32_t percent) {
    progressReports->push_back(percent);
    return progressReports->size() == progressCancelAt ? -128 : 0;
}

// Files go through the real channel, one file per test.
class BadInput : public ::testing::Test {
protected:
    // Sweeps read each file three times: it is written once.
    const std::string &Write(const Bytes &file) {
        if (!written_ || file != last_) {
            WriteFileBytes(path_, file);
            last_ = file;
            written_ = true;
        }
        return path_;
    }

    int16_t Valid(const Bytes &file) {
        Channel channel(Write(file));
        const int16_t status = GETBITMAPVALID(channel.Handle());
        EXPECT_EQ(-1, channel.FileHandle());
        return status;
    }

    int16_t Info(const Bytes &file, BitmapSize *size) {
        Channel channel(Write(file));
        *size = BitmapSize{0x1111, 0x2222, 0x3333};
        const int16_t status = GETBITMAPINFO(channel.Handle(), size);
        EXPECT_EQ(-1, channel.FileHandle());
        return status;
    }

    ReadOutcome Read(const Bytes &file, const ReadOptions &o = {}) {
        ReadOutcome out;
        BITMAPINFOHEADER header{};
        header.biSize = sizeof header;
        header.biWidth = o.width;
        header.biHeight = o.height;
        header.biPlanes = 1;
        header.biBitCount = 8;
        header.biClrUsed = o.clrUsed;
        out.stride = static_cast<uint16_t>(o.width);
        // Exactly the bytes and entries the request allows, nothing around them.
        out.pixels.assign(static_cast<size_t>(out.stride) * static_cast<size_t>(o.height), CANARY);
        const uint32_t declared = o.clrUsed & 0xFFFF;
        out.palette.assign(declared != 0 ? declared : 256,
                           RGBQUAD{PALETTE_CANARY, PALETTE_CANARY, PALETTE_CANARY, PALETTE_CANARY});
        BitmapRequest request{};
        request.pixels = out.pixels.data();
        request.left = static_cast<uint16_t>(o.left >= 0 ? o.left : 0);
        request.top = static_cast<uint16_t>(o.top >= 0 ? o.top : 0);
        request.right = static_cast<uint16_t>(o.right >= 0 ? o.right : o.width - 1);
        request.bottom = static_cast<uint16_t>(o.bottom >= 0 ? o.bottom : o.height - 1);
        request.stride = out.stride;
        request.palette = o.withPalette ? out.palette.data() : nullptr;
        request.paletteCount = COUNT_CANARY;
        request.flags = FLAGS_CANARY;
        request.header = &header;

        Channel channel(Write(file));
        progressReports = &out.reports;
        progressCancelAt = o.cancelAt;
        ProgressHook hook{RecordProgress, 0};
        ResetAllocationProbe(o.failAt);
        ResetChannelProbe(true);
        out.status = READBITMAP(channel.Handle(), &request, &hook);
        out.probe = allocationProbe;
        // Opens: the information, the walk, then the palette import's two.
        out.walkFurthest = channelProbe.opens >= 2 ? channelProbe.furthest[1] : -1;
        ResetAllocationProbe();
        ResetChannelProbe(false);
        progressReports = nullptr;
        out.paletteCount = request.paletteCount;
        out.flags = request.flags;
        out.channelClosed = channel.FileHandle() == -1;

        EXPECT_TRUE(out.channelClosed) << "the channel is closed afterwards";
        EXPECT_EQ(0, out.probe.live) << "everything allocated is freed";
        EXPECT_LE(out.probe.largest, std::max<uint32_t>(TABLE_BYTES, 65535 + 4)) << "no allocation from claimed sizes";
        // Image data that ran out or broke answer ERR_BAD_GIF after the rows and the palette; every
        // other failure leaves the palette, and all but a cancel the pixels, as they were.
        if (out.status != ERR_NONE && !out.ImageIncomplete()) {
            EXPECT_TRUE(out.PaletteUntouched());
            EXPECT_EQ(COUNT_CANARY, out.paletteCount);
            EXPECT_EQ(FLAGS_CANARY, out.flags);
        }
        if (out.status != ERR_NONE && out.status != ERR_CANCELLED && !out.ImageIncomplete()) {
            EXPECT_TRUE(out.PixelsUntouched());
        }
        return out;
    }

private:
    TempDir dir_;
    std::string path_ = dir_.File("input.gif");
    Bytes last_;
    bool written_ = false;
};

bool IsDocumentedReadStatus(int16_t status) { return status == ERR_NONE || status == ERR_BAD_GIF; }

// ---- Header and block structure ----

TEST_F(BadInput, FilesCutOrWrongBeforeTheImageAreRefused) {
    Bytes flags87 = Prefix(B0(), 13 + 10);
    flags87[10] = 0x87;
    Bytes localCut = Prefix(B0(), 28);
    localCut.push_back(0x87);
    localCut.resize(localCut.size() + 100, 0x33);
    Bytes noImage = Prefix(B0(), 19);
    noImage.push_back(0x3B);
    const Bytes commentCut = Concat(Prefix(B0(), 10), Concat({0x00, 0x00, 0x00, 0x21, 0xFE, 0x40}, Bytes(10, 0x41)));
    const std::string name = "NETSCAPE2.0";
    const Bytes applicationCut = Concat(Concat(Prefix(B0(), 10), {0x00, 0x00, 0x00, 0x21, 0xFF, 0x0B}),
                                        Concat(Bytes(name.begin(), name.end()), {0x03, 0x01}));
    auto version = [](const char *v) {
        Bytes file = B0();
        std::memcpy(file.data() + 3, v, 3);
        return file;
    };
    const struct {
        const char *name;
        Bytes file;
        int16_t valid;
        int16_t info;
    } cases[] = {
        {"D01 empty file", {}, ERR_NOT_GIF, ERR_BAD_GIF},
        {"D02 header only", Prefix(B0(), 6), ERR_NONE, ERR_BAD_GIF},
        {"D02 twelve bytes", Prefix(B0(), 12), ERR_NONE, ERR_BAD_GIF},
        {"D03 version 88a", version("88a"), ERR_NONE, ERR_NONE},
        {"D03 version 8Za", version("8Za"), ERR_NONE, ERR_NONE},
        {"D03 version 90a", version("90a"), ERR_NOT_GIF, ERR_NONE},
        {"D04 global table cut", flags87, ERR_NONE, ERR_BAD_GIF},
        {"D05 no image", noImage, ERR_NONE, ERR_BAD_GIF},
        {"D06 end inside the descriptor", Prefix(B0(), 25), ERR_NONE, ERR_BAD_GIF},
        {"D06 end before the code size", Prefix(B0(), 29), ERR_NONE, ERR_BAD_GIF},
        {"D07 local table cut", localCut, ERR_NONE, ERR_BAD_GIF},
        {"D35 comment cut", commentCut, ERR_NONE, ERR_BAD_GIF},
        {"D35 application block cut", applicationCut, ERR_NONE, ERR_BAD_GIF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, Valid(c.file));
        BitmapSize size;
        EXPECT_EQ(c.info, Info(c.file, &size));
        if (c.info == ERR_NONE) {
            EXPECT_EQ(1, size.width);
            EXPECT_EQ(1, size.height);
            EXPECT_EQ(8, size.bitsPerPixel);
        } else {
            EXPECT_EQ(0, size.width);
            EXPECT_EQ(0, size.height);
            EXPECT_EQ(0, size.bitsPerPixel);
        }
        // Read refuses them all and leaves every host byte as it was.
        const ReadOutcome read = Read(c.file);
        EXPECT_EQ(ERR_BAD_GIF, read.status);
        EXPECT_FALSE(read.ImageIncomplete());
        EXPECT_TRUE(read.PixelsUntouched());
        EXPECT_TRUE(read.reports.empty());
    }
}

TEST_F(BadInput, CodeSizesAboveElevenAreRefusedByTheDecoderAlone) {
    for (uint8_t m : {0x0C, 0x0D, 0x1F, 0x80, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(m));
        Bytes file = B0();
        file[CODE_SIZE_AT] = m;
        BitmapSize size;
        EXPECT_EQ(ERR_NONE, Info(file, &size)) << "the information reader does not judge the code size";
        const ReadOutcome read = Read(file);
        EXPECT_EQ(ERR_BAD_GIF, read.status);
        EXPECT_FALSE(read.ImageIncomplete());
        EXPECT_EQ(3u, read.probe.count) << "the three tables, then nothing";
    }
}

TEST_F(BadInput, CodeSizeElevenDecodesWithTwelveBitCodes) {
    {
        SCOPED_TRACE("D09 codes 2048, 5, 2049 at 12 bits");
        const ReadOutcome read = Read(B(1, 1, 0x00, 0x0B, {0x05, 0x00, 0x58, 0x00, 0x01, 0x08, 0x00}));
        EXPECT_EQ(ERR_NONE, read.status);
        EXPECT_EQ(std::vector<uint8_t>{0x05}, read.pixels);
        EXPECT_EQ(ERR_BAD_GIF, read.paletteCount) << "the palette import takes code sizes 1 to 8 only";
        EXPECT_TRUE(read.PaletteUntouched()) << "no grey ramp after a failed import";
    }
    {
        SCOPED_TRACE("D09 3000 literals fill the table and go on");
        std::vector<Code> codes = {{2048, 12}};
        for (int i = 0; i < 3000; ++i) codes.push_back({5, 12});
        codes.push_back({2049, 12});
        const ReadOutcome read = Read(B(3000, 1, 0x00, 0x0B, SubBlocks(PackCodes(codes))), {3000, 1});
        EXPECT_EQ(ERR_NONE, read.status);
        EXPECT_EQ(std::vector<uint8_t>(3000, 0x05), read.pixels);
    }
}

TEST_F(BadInput, TinyCodeSizes) {
    const ReadOutcome one = Read(B(1, 1, 0x00, 0x01, {0x01, 0x32, 0x00}));
    EXPECT_EQ(ERR_NONE, one.status);
    EXPECT_EQ(std::vector<uint8_t>{0x00}, one.pixels);
    EXPECT_EQ(2, one.paletteCount);
    EXPECT_EQ(0xFF, one.palette[1].rgbRed);

    const ReadOutcome zero = Read(B(1, 1, 0x00, 0x00, {0x01, 0x32, 0x00}));
    EXPECT_EQ(ERR_NONE, zero.status);
    EXPECT_EQ(ERR_BAD_GIF, zero.paletteCount);
}

// ---- LZW data ----

TEST_F(BadInput, BrokenImageDataGivesDefinedPixels) {
    // Every row is placed whatever the data hold; a pixel the decoder answered with -1 (exhausted)
    // or ERR_BAD_GIF (the end code, a broken table) makes the read answer ERR_BAD_GIF.
    const struct {
        const char *name;
        Bytes file;
        int32_t width, height;
        std::vector<uint8_t> pixels;  // top row first
        int16_t status;
    } cases[] = {
        {"D11 first code not a literal",
         B(4, 1, 0x00, 0x02, {0x02, 0x3C, 0x0A, 0x00}),
         4,
         1,
         {0x07, 0x00, E7, FF},
         ERR_BAD_GIF},
        {"D12 code far above the next slot",
         B(8, 1, 0x00, 0x08, {0x05, 0x00, 0x0B, 0xFC, 0x0F, 0x08, 0x00}),
         8,
         1,
         {0x05, 0x05, 0x05, E7, FF, FF, FF, FF},
         ERR_BAD_GIF},
        // The end code read as the first code is a pixel of 5; the 2 bits left make no code.
        {"D13 clear then end", B(2, 2, 0x00, 0x02, {0x01, 0x2C, 0x00}), 2, 2, {0x05, FF, FF, FF}, ERR_BAD_GIF},
        {"D14 end code early", B(4, 4, 0x00, 0x02, {0x02, 0x44, 0x01, 0x00}), 4, 4,
         Concat({0x00, E7}, std::vector<uint8_t>(14, FF)), ERR_BAD_GIF},
        // Slot 6 gets prefix 7 and slot 7 prefix 6: the walk is cut off, and the indices it pushed
        // come out as the pixels after the broken one.
        {"D15 two-slot prefix cycle",
         B(8, 1, 0x00, 0x02, {0x03, 0xBC, 0x61, 0x05, 0x00}),
         8,
         1,
         {0x07, 0x00, 0x00, 0x07, 0x00, E7, 0x00, 0x00},
         ERR_BAD_GIF},
        {"D17 no image data", B(2, 2, 0x00, 0x02, {0x00}), 2, 2, {FF, FF, FF, FF}, ERR_BAD_GIF},
        {"D20 more data than pixels",
         B(2, 2, 0x00, 0x02, {0x02, 0x84, 0x5D, 0x00}),
         2,
         2,
         {0x00, 0x00, 0x00, 0x00},
         ERR_NONE},
        {"D22 two-byte sub-blocks",
         B(4, 1, 0x00, 0x08, {0x02, 0x00, 0x03, 0x02, 0x08, 0x18, 0x02, 0x40, 0x20, 0x01, 0x20, 0x00}),
         4,
         1,
         {0x01, 0x02, 0x03, 0x04},
         ERR_NONE},
        {"D22 one-byte sub-blocks",
         B(4, 1, 0x00, 0x08,
           {0x01, 0x00, 0x01, 0x03, 0x01, 0x08, 0x01, 0x18, 0x01, 0x40, 0x01, 0x20, 0x01, 0x20, 0x00}),
         4,
         1,
         {0x01, 0x02, 0x03, 0x04},
         ERR_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadOutcome read = Read(c.file, {c.width, c.height});
        EXPECT_EQ(c.status, read.status);
        EXPECT_EQ(c.pixels, read.TopDown(static_cast<size_t>(c.width)));
        EXPECT_EQ(2, read.paletteCount) << "a broken stream does not fail the palette";
        EXPECT_EQ(static_cast<size_t>(c.height), read.reports.size());
    }
}

TEST_F(BadInput, TheWalkReadsNoFurtherThanThePixelsNeed) {
    // Offsets in these files: code size 29, first sub-block length 30.
    const struct {
        const char *name;
        Bytes file;
        int32_t width, height;
        int64_t furthest;
        int16_t status;
    } cases[] = {
        // The end code comes early: its drain stops at the terminator (offset 33), the trailer
        // stays unread.
        {"D14 end code early", B(4, 4, 0x00, 0x02, {0x02, 0x44, 0x01, 0x00}), 4, 4, 34, ERR_BAD_GIF},
        // Four pixels take four decoder calls; the end code and the terminator at 33 stay unread.
        {"D20 more data than pixels", B(2, 2, 0x00, 0x02, {0x02, 0x84, 0x5D, 0x00}), 2, 2, 33, ERR_NONE},
        {"B0", B0(), 1, 1, 33, ERR_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadOutcome read = Read(c.file, {c.width, c.height});
        EXPECT_EQ(c.status, read.status);
        EXPECT_EQ(c.furthest, read.walkFurthest);
    }
}

TEST_F(BadInput, LongestLegalStringsAreNeverRejected) {
    // D16: one colour over 4047 x 1900 pixels: strings grow to thousands of indices between clears.
    constexpr uint16_t W = 4047;
    constexpr uint16_t H = 1900;
    const std::vector<uint8_t> indices(static_cast<size_t>(W) * H, 3);
    TempDir dir;
    const std::string peerPath = dir.File("peer.gif");
    ASSERT_TRUE(PeerEncode(peerPath, W, H, indices, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}));
    GifLayout longest;
    longest.width = W;
    longest.height = H;
    longest.globalTable = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    longest.imageData = SubBlocks(SingleColourCodes(8, 3, static_cast<uint64_t>(W) * H));
    const struct {
        const char *name;
        Bytes file;
    } cases[] = {{"giflib", ReadFileBytes(peerPath)}, {"strings up to the table's longest", BuildGif(longest)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadOutcome read = Read(c.file, {W, H});
        EXPECT_EQ(ERR_NONE, read.status);
        EXPECT_TRUE(std::all_of(read.pixels.begin(), read.pixels.end(), [](uint8_t p) { return p == 3; }));
    }
}

TEST_F(BadInput, NoStaleBitsFromAnEarlierDecode) {
    // D18: F1 leaves 0x0B in the code buffer; D17's first pixel must not see it.
    const Bytes f1 = B(1, 1, 0x00, 0x02, {0x01, 0x0B, 0x00});
    const Bytes d17 = B(2, 2, 0x00, 0x02, {0x00});
    const ReadOutcome alone = Read(d17, {2, 2});
    EXPECT_EQ(std::vector<uint8_t>{0x03}, Read(f1).pixels);
    const ReadOutcome after = Read(d17, {2, 2});
    EXPECT_EQ(alone.pixels, after.pixels);
    EXPECT_EQ(ERR_BAD_GIF, after.status);
    EXPECT_EQ(FF, after.TopDown(2)[0]) << "no data: exhausted at once, whatever the buffer held";
}

TEST_F(BadInput, FileEndingInsideASubBlockDecodesOnlyTheBytesItHolds) {
    // D19: a sub-block claims 255 bytes, the file holds 20 of them and ends there. In literal 9-bit
    // codes those 160 bits are the clear code and 16 pixels whole, and 7 bits that make no code:
    // the rest of the image is 255, never the decoding of bytes that did not come.
    std::vector<uint8_t> indices(256);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(1 + i % 200);
    const Bytes stream = LiteralImageData(indices, 8);
    ASSERT_EQ(0xFF, stream[0]);
    Bytes file = Prefix(B(16, 16, 0x00, 0x08, {}), CODE_SIZE_AT + 1);
    file.insert(file.end(), stream.begin(), stream.begin() + 1 + 20);
    std::vector<uint8_t> expected(indices.begin(), indices.begin() + 16);
    expected.resize(256, FF);
    // What a decode of another file leaves behind must not show in this one.
    const ReadOutcome first = Read(file, {16, 16});
    const ReadOutcome other = Read(B(1, 1, 0x00, 0x08, SubBlocks(CompressedCodes(8, std::vector<uint8_t>(300, 0x5A)))));
    EXPECT_EQ(ERR_NONE, other.status);
    const ReadOutcome again = Read(file, {16, 16});
    for (const ReadOutcome *read : {&first, &again}) {
        EXPECT_EQ(ERR_BAD_GIF, read->status);
        EXPECT_EQ(expected, read->TopDown(16));
        EXPECT_EQ(2, read->paletteCount);
        EXPECT_EQ(16u, read->reports.size());
    }
}

TEST_F(BadInput, DeferredClearDecodesAsThePeersDo) {
    // D21: 1500 codes at 12 bits with the table full, then the clear.
    constexpr uint16_t W = 300;
    constexpr uint16_t H = 200;
    std::vector<uint8_t> indices(static_cast<size_t>(W) * H);
    uint32_t seed = 21;
    for (uint8_t &index : indices) {
        seed = seed * 1103515245u + 12345u;
        index = static_cast<uint8_t>(seed >> 24);
    }
    GifLayout layout;
    layout.width = W;
    layout.height = H;
    layout.globalTable.assign(256, {9, 9, 9});
    layout.imageData = SubBlocks(CompressedCodes(8, indices, 1500));
    const Bytes file = BuildGif(layout);
    const ReadOutcome read = Read(file, {W, H});
    EXPECT_EQ(ERR_NONE, read.status);
    EXPECT_TRUE(read.TopDown(W) == indices);
    TempDir dir;
    WriteFileBytes(dir.File("d21.gif"), file);
    const PeerImage peer = PeerDecode(dir.File("d21.gif"));
    ASSERT_TRUE(peer.ok) << peer.error;
    EXPECT_TRUE(peer.indices == indices) << "the fixture itself is a valid stream";
}

// ---- Geometry and allocation ----

TEST_F(BadInput, ZeroSizedImagesPlaceNothing) {
    for (const auto &size : {std::pair<uint16_t, uint16_t>{0, 5}, {5, 0}}) {
        SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second));
        Bytes file = B0();
        Put16(file, 24, size.first);
        Put16(file, 26, size.second);
        const ReadOutcome read = Read(file, {5, 5});
        EXPECT_EQ(ERR_NONE, read.status);
        EXPECT_TRUE(read.PixelsUntouched());
        EXPECT_TRUE(read.reports.empty());
        EXPECT_EQ(2, read.paletteCount);
    }
}

TEST_F(BadInput, RowBufferAtTheSixteenBitEdge) {
    // D24: codes 256, 7, 8, 9, 257; the row buffer has W + 4 bytes, never a 16-bit sum.
    for (uint16_t w : {65533, 65534, 65535}) {
        SCOPED_TRACE(w);
        const ReadOutcome read =
            Read(B(w, 1, 0x00, 0x08, {0x06, 0x00, 0x0F, 0x20, 0x48, 0x10, 0x10, 0x00}), {100, 1, 0, 0, 99, 0});
        EXPECT_EQ(ERR_BAD_GIF, read.status) << "the end code comes after 3 of the row's pixels";
        std::vector<uint8_t> expected(100, FF);
        expected[0] = 0x07;
        expected[1] = 0x08;
        expected[2] = 0x09;
        expected[3] = E7;
        EXPECT_EQ(expected, read.pixels);
        EXPECT_EQ(static_cast<uint32_t>(w) + 4, read.probe.largest);
    }
}

TEST_F(BadInput, HugeSizeWithoutDataFinishesWithEveryReport) {
    // D25: 65535 x 65535 claimed, no data. 120 bitmap rows, of which the rectangle covers 100: image
    // row f lands at buffer row 99 - f, and buffer rows 100 to 119 stay as they were.
    const ReadOutcome read = Read(B(65535, 65535, 0x00, 0x08, {0x00}), {100, 120, 0, 0, 99, 99});
    EXPECT_EQ(ERR_BAD_GIF, read.status);
    EXPECT_EQ(2, read.paletteCount);
    ASSERT_EQ(65535u, read.reports.size());
    EXPECT_TRUE(std::is_sorted(read.reports.begin(), read.reports.end()));
    EXPECT_EQ(0, read.reports.front());
    EXPECT_EQ(99, read.reports.back());
    for (size_t row = 0; row < 120; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(std::vector<uint8_t>(100, row < 100 ? FF : CANARY), read.BufferRow(row));
    }
    EXPECT_EQ(65535u + 4, read.probe.largest);
}

TEST_F(BadInput, CpuBombStopsWhenTheHostCancels) {
    // D26: one colour over 65535 x 65535 pixels with real data; the host stops it at report 3.
    const ReadOutcome read = Read(B(65535, 65535, 0x00, 0x08, SubBlocks(SingleColourCodes(8, 1, 65535ull * 65535ull))),
                                  {100, 100, 0, 0, 99, 99, 0, true, 3});
    EXPECT_EQ(ERR_CANCELLED, read.status);
    EXPECT_EQ(3u, read.reports.size());
    for (size_t row = 0; row < 100; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(std::vector<uint8_t>(100, row >= 97 ? 0x01 : CANARY), read.BufferRow(row));
    }
}

TEST_F(BadInput, RectangleAgainstTheImageWidth) {
    // D27: ten distinct indices in a 10 x 1 image, a bitmap 16 wide.
    std::vector<uint8_t> indices;
    for (uint8_t i = 0; i < 10; ++i) indices.push_back(static_cast<uint8_t>(20 + i));
    GifLayout layout;
    layout.width = 10;
    layout.globalTable.assign(256, {1, 2, 3});
    layout.indices = indices;
    const Bytes file = BuildGif(layout);
    const ReadOutcome right = Read(file, {16, 1, 8, 0, 15, 0});
    EXPECT_EQ(ERR_NONE, right.status);
    EXPECT_EQ((std::vector<uint8_t>{CANARY, CANARY, CANARY, CANARY, CANARY, CANARY, CANARY, CANARY, 28, 29, 0, 0, 0, 0,
                                    CANARY, CANARY}),
              right.pixels);
    const ReadOutcome beyond = Read(file, {16, 1, 14, 0, 15, 0});
    EXPECT_EQ(ERR_NONE, beyond.status);
    EXPECT_TRUE(beyond.PixelsUntouched());
}

TEST_F(BadInput, InterlacedShortImagesPlaceEveryRowOnce) {
    // D28: each row's pixels are its row number.
    for (uint16_t h = 1; h <= 9; ++h) {
        SCOPED_TRACE(h);
        GifLayout layout;
        layout.width = 3;
        layout.height = h;
        layout.interlaced = true;
        layout.globalTable.assign(256, {0, 0, 0});
        for (uint16_t row = 0; row < h; ++row)
            layout.indices.insert(layout.indices.end(), 3, static_cast<uint8_t>(row));
        const ReadOutcome read = Read(BuildGif(layout), {3, h});
        EXPECT_EQ(ERR_NONE, read.status);
        EXPECT_EQ(layout.indices, read.TopDown(3));
        EXPECT_EQ(static_cast<size_t>(h), read.reports.size());
    }
}

TEST_F(BadInput, InterlacedAtTheSixteenBitEdge) {
    // D29: the interlace steps pass 65535 without wrapping; every row is decoded once.
    for (uint32_t h = 65529; h <= 65535; ++h) {
        SCOPED_TRACE(h);
        const ReadOutcome read = Read(B(1, static_cast<uint16_t>(h), 0x40, 0x08, {0x00}), {1, 32768});
        EXPECT_EQ(ERR_BAD_GIF, read.status) << "no data";
        EXPECT_EQ(h, read.reports.size());
        EXPECT_EQ(std::vector<uint8_t>(32768, FF), read.pixels);
    }
}

TEST_F(BadInput, InterlacedAndTruncated) {
    // D30: 8 x index 1, 8 x index 2, then the end code: rows 0 and 8 of pass 1, then row 4 breaks.
    const ReadOutcome read =
        Read(B(8, 16, 0x40, 0x08, {0x15, 0x00, 0x03, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x00, 0x01, 0x04,
                                   0x08, 0x10, 0x20, 0x40, 0x80, 0x00, 0x01, 0x02, 0x02, 0x02, 0x00}),
             {8, 16});
    EXPECT_EQ(ERR_BAD_GIF, read.status);
    EXPECT_EQ(16u, read.reports.size());
    const std::vector<uint8_t> top = read.TopDown(8);
    for (size_t row = 0; row < 16; ++row) {
        SCOPED_TRACE(row);
        std::vector<uint8_t> expected(8, FF);
        if (row == 0) expected.assign(8, 0x01);
        if (row == 8) expected.assign(8, 0x02);
        if (row == 4) expected[0] = E7;
        EXPECT_EQ(expected, std::vector<uint8_t>(top.begin() + static_cast<std::ptrdiff_t>(row * 8),
                                                 top.begin() + static_cast<std::ptrdiff_t>(row * 8 + 8)));
    }
}

TEST_F(BadInput, ImageOutsideTheScreenIsPlacedAtTheOrigin) {
    // D31: screen 1 x 1, the image at (65535, 65535).
    std::vector<uint8_t> indices;
    for (uint8_t i = 0; i < 16; ++i) indices.push_back(static_cast<uint8_t>(i % 4));
    Bytes file = B(4, 4, 0x00, 0x02, LiteralImageData(indices, 2));
    Put16(file, 6, 1);
    Put16(file, 8, 1);
    Put16(file, 20, 0xFFFF);
    Put16(file, 22, 0xFFFF);
    const ReadOutcome read = Read(file, {4, 4});
    EXPECT_EQ(ERR_NONE, read.status);
    EXPECT_EQ(indices, read.TopDown(4));
}

TEST_F(BadInput, InformationScanAndStreamWalkSeeDifferentImages) {
    // D32: the scan steps over an extension with label 02 whose sub-block holds a fake 1 x 1
    // descriptor; the walk takes that for the image, whose data is the extension's terminator.
    Bytes file = {'G',  'I',  'F',  '8',  '9',  'a',  0xC8, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x21,
                  0x02, 0x0B, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00};
    GifLayout real;
    real.width = 200;
    real.height = 2;
    real.indices.assign(400, 0x42);
    const Bytes realFile = BuildGif(real);
    file.insert(file.end(), realFile.begin() + static_cast<std::ptrdiff_t>(ImageDescriptorOffset(realFile)),
                realFile.end());
    BitmapSize size;
    ASSERT_EQ(ERR_NONE, Info(file, &size));
    EXPECT_EQ(200, size.width);
    EXPECT_EQ(2, size.height);

    const ReadOutcome read = Read(file, {200, 2, 0, 0, 99, 1});
    EXPECT_EQ(ERR_BAD_GIF, read.status) << "the fake image has no data";
    std::vector<uint8_t> row0(200, CANARY);
    row0[0] = FF;                            // the fake image's pixel, never decoded
    std::fill_n(row0.begin() + 1, 4, 0x00);  // the row buffer's four zeros
    EXPECT_EQ(row0, read.BufferRow(1));
    EXPECT_EQ(std::vector<uint8_t>(200, CANARY), read.BufferRow(0));
    EXPECT_EQ(256, read.paletteCount) << "no table anywhere: a grey ramp";
    EXPECT_EQ(1, read.flags);
    EXPECT_EQ(200, read.palette[200].rgbRed);
}

// ---- Palette ----

TEST_F(BadInput, IndicesBeyondTheColourTableAreKeptAsTheyAre) {
    // D33: codes 256, 0, 200, 255, 2, 257 with a 2-entry table and background index 255.
    Bytes file = B(4, 1, 0x00, 0x08, {0x07, 0x00, 0x01, 0x20, 0xFB, 0x27, 0x20, 0x20, 0x00});
    file[11] = 0xFF;
    const ReadOutcome read = Read(file, {4, 1});
    EXPECT_EQ(ERR_NONE, read.status);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0xC8, 0xFF, 0x02}), read.pixels);
    EXPECT_EQ(2, read.paletteCount);
    EXPECT_TRUE(read.PaletteUntouched(2));
}

TEST_F(BadInput, NoColourTableAnywhereGivesTheGreyRampTheHeaderAsks) {
    // D34: B0 without its global table.
    const Bytes b0 = B0();
    Bytes file = Prefix(b0, 13);
    file[10] = 0x00;
    file.insert(file.end(), b0.begin() + 19, b0.end());
    const struct {
        uint32_t clrUsed;
        int16_t count;
        uint8_t level1;  // the grey level of entry 1
        uint16_t flags;
    } cases[] = {{0, 256, 1, 1},
                 {2, 2, 255, static_cast<uint16_t>(FLAGS_CANARY & ~1u)},
                 {16, 16, 16, 1},
                 {300, 300, 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clrUsed);
        ReadOptions options;
        options.clrUsed = c.clrUsed;
        const ReadOutcome read = Read(file, options);
        EXPECT_EQ(ERR_NONE, read.status);
        EXPECT_EQ(c.count, read.paletteCount);
        EXPECT_EQ(c.flags, read.flags);
        ASSERT_EQ(static_cast<size_t>(c.count), read.palette.size());
        for (size_t i = 0; i < read.palette.size(); ++i) {
            const uint8_t level = c.clrUsed == 0    ? static_cast<uint8_t>(i)
                                  : c.clrUsed == 2  ? static_cast<uint8_t>(i * 255)
                                  : c.clrUsed == 16 ? static_cast<uint8_t>(i * 16)
                                                    : 0;
            const RGBQUAD &q = read.palette[i];
            ASSERT_TRUE(q.rgbBlue == level && q.rgbGreen == level && q.rgbRed == level && q.rgbReserved == 0) << i;
        }
        EXPECT_EQ(c.level1, read.palette[1].rgbRed);
    }
}

// ---- Extensions and the rest of the stream ----

TEST_F(BadInput, FloodsOfSubBlocksAndStrayBytesCostOnlyTheirLength) {
    // D36: no allocation grows with the file; the three tables are the largest.
    Bytes comment = {0x21, 0xFE};
    for (int i = 0; i < 500000; ++i) comment.insert(comment.end(), {0x01, 0x41});
    comment.push_back(0x00);
    const Bytes b0 = B0();
    const Bytes head = Prefix(b0, 19);
    const Bytes image(b0.begin() + 19, b0.end());
    const struct {
        const char *name;
        Bytes file;
    } cases[] = {{"500000 one-byte sub-blocks", Concat(Concat(head, comment), image)},
                 {"1000000 stray bytes", Concat(Concat(head, Bytes(1000000, 0x00)), image)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadOutcome read = Read(c.file);
        EXPECT_EQ(ERR_NONE, read.status);
        EXPECT_EQ(std::vector<uint8_t>{0x00}, read.pixels);
        EXPECT_EQ(TABLE_BYTES, read.probe.largest);
        EXPECT_EQ(5u, read.probe.count) << "three tables, the row buffer and the palette scratch";
    }
}

TEST_F(BadInput, HostileSecondImageIsNeverRead) {
    // D37: B0 without its trailer, then a second descriptor claiming 65535 x 65535 and garbage.
    Bytes file = Prefix(B0(), 34);
    file.insert(file.end(), {0x2C, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF});
    for (int i = 0; i < 1000; ++i) file.push_back(static_cast<uint8_t>(i * 131 + 7));
    const ReadOutcome plain = Read(B0());
    const ReadOutcome hostile = Read(file);
    EXPECT_EQ(ERR_NONE, hostile.status);
    EXPECT_EQ(plain.pixels, hostile.pixels);
    EXPECT_EQ(plain.paletteCount, hostile.paletteCount);
    EXPECT_EQ(plain.reports, hostile.reports);
    EXPECT_LE(hostile.walkFurthest, 34) << "the walk stops inside the first image";
}

// ---- Systematic and resource tests ----

// 64 x 64, interlaced, with a graphic control extension, a comment and a local table.
Bytes SixtyFour() {
    GifLayout layout;
    layout.width = 64;
    layout.height = 64;
    layout.interlaced = true;
    layout.blocksBeforeImage = {Extension(0xF9, {{0x04, 0x0A, 0x00, 0x00}}),
                                Extension(0xFE, {{'s', 'i', 'x', 't', 'y'}})};
    layout.globalTable.assign(2, {5, 5, 5});
    for (int i = 0; i < 16; ++i)
        layout.localTable.push_back({static_cast<uint8_t>(i * 16), 0, static_cast<uint8_t>(255 - i)});
    layout.minCodeSize = 4;
    for (int i = 0; i < 64 * 64; ++i) layout.indices.push_back(static_cast<uint8_t>((i / 64 + i % 64 / 5) % 16));
    Bytes stored;
    for (uint32_t row : InterlacedRowOrder(64)) {
        stored.insert(stored.end(), layout.indices.begin() + row * 64, layout.indices.begin() + row * 64 + 64);
    }
    layout.imageData = SubBlocks(CompressedCodes(4, stored));
    return BuildGif(layout);
}

TEST_F(BadInput, EveryPrefixGivesADocumentedStatus) {
    // D38: the information from the prefix that holds the code size byte on; the read refuses every
    // shorter prefix untouched, places the rows and the palette of every prefix whose data end
    // before the last pixel and answers ERR_BAD_GIF for it, and ERR_NONE from the prefix that holds
    // the last pixel's code on: the end code, the terminator and the trailer are not needed.
    const Bytes sixtyFour = SixtyFour();
    const size_t sixtyFourCodeSize = ImageDescriptorOffset(sixtyFour) + 10 + 48;
    const struct {
        const char *name;
        Bytes file;
        size_t codeSizeAt;
        int32_t width, height;
        size_t wholeFrom;  // 0: somewhere before the terminator
    } cases[] = {{"B0", B0(), CODE_SIZE_AT, 1, 1, 32 /* the first data byte holds the pixel's code */},
                 {"64 x 64", sixtyFour, sixtyFourCodeSize, 64, 64, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(c.name == std::string("B0") ? 2 : 4, c.file[c.codeSizeAt]);
        size_t firstWhole = 0;
        for (size_t length = 0; length <= c.file.size(); ++length) {
            SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(length));
            const Bytes prefix = Prefix(c.file, length);
            const int16_t valid = Valid(prefix);
            EXPECT_TRUE(valid == ERR_NONE || valid == ERR_NOT_GIF);
            BitmapSize size;
            const int16_t info = Info(prefix, &size);
            EXPECT_EQ(length > c.codeSizeAt ? ERR_NONE : ERR_BAD_GIF, info);
            const ReadOutcome read = Read(prefix, {c.width, c.height});
            if (length <= c.codeSizeAt) {
                EXPECT_EQ(ERR_BAD_GIF, read.status);
                EXPECT_FALSE(read.ImageIncomplete());
            } else if (firstWhole == 0 && read.status == ERR_NONE) {
                firstWhole = length;
            } else if (firstWhole == 0) {
                EXPECT_TRUE(read.ImageIncomplete()) << read.status;
                EXPECT_EQ(static_cast<size_t>(c.height), read.reports.size());
            } else {
                EXPECT_EQ(ERR_NONE, read.status) << "whole from " << firstWhole;
            }
            if (HasFailure()) return;
        }
        SCOPED_TRACE(c.name);
        if (c.wholeFrom != 0) {
            EXPECT_EQ(c.wholeFrom, firstWhole);
        }
        EXPECT_GT(firstWhole, c.codeSizeAt + 2);
        EXPECT_LE(firstWhole, c.file.size() - 2) << "the terminator and the trailer are not needed";
    }
}

TEST_F(BadInput, OneByteMutationsGiveDocumentedStatuses) {
    // D39: every position and value of B0; every position of the 64 x 64 file's first 800 bytes
    // with the values that mean most to a reader (block introducers, sizes, the extremes).
    const Bytes sixtyFour = SixtyFour();
    std::vector<uint8_t> allValues(256);
    for (int v = 0; v < 256; ++v) allValues[v] = static_cast<uint8_t>(v);
    const std::vector<uint8_t> telling = {0x00, 0x01, 0x02, 0x0B, 0x0C, 0x21, 0x2C, 0x3B,
                                          0x40, 0x7F, 0x80, 0x87, 0xF9, 0xFE, 0xFF};
    const struct {
        const char *name;
        Bytes file;
        size_t positions;
        std::vector<uint8_t> values;
        int32_t width, height;
    } cases[] = {{"B0", B0(), B0().size(), allValues, 4, 4},
                 {"64 x 64", sixtyFour, std::min<size_t>(800, sixtyFour.size()), telling, 64, 64}};
    for (const auto &c : cases) {
        for (size_t at = 0; at < c.positions; ++at) {
            for (uint8_t value : c.values) {
                Bytes mutated = c.file;
                mutated[at] = value;
                SCOPED_TRACE(std::string(c.name) + ": byte " + std::to_string(at) + " = " + std::to_string(value));
                const int16_t valid = Valid(mutated);
                EXPECT_TRUE(valid == ERR_NONE || valid == ERR_NOT_GIF);
                BitmapSize size;
                EXPECT_TRUE(IsDocumentedReadStatus(Info(mutated, &size)));
                const ReadOutcome read = Read(mutated, {c.width, c.height});
                EXPECT_TRUE(IsDocumentedReadStatus(read.status)) << read.status;
                if (HasFailure()) return;
            }
        }
    }
}

TEST_F(BadInput, AllocationFailuresFreeWhatWasTaken) {
    // D40: the three tables, the row buffer, then the palette scratch, in this order.
    const struct {
        const char *name;
        Bytes file;
        int32_t width, height;
    } cases[] = {{"B0", B0(), 1, 1}, {"64 x 64", SixtyFour(), 64, 64}};
    for (const auto &c : cases) {
        const ReadOutcome whole = Read(c.file, {c.width, c.height});
        ASSERT_EQ(ERR_NONE, whole.status);
        ASSERT_EQ(5u, whole.probe.count);
        for (uint32_t k = 1; k <= 5; ++k) {
            SCOPED_TRACE(std::string(c.name) + ": allocation " + std::to_string(k) + " fails");
            ReadOptions options{c.width, c.height};
            options.failAt = k;
            const ReadOutcome read = Read(c.file, options);
            if (k < 5) {
                EXPECT_EQ(ERR_NO_MEMORY, read.status);
                EXPECT_TRUE(read.reports.empty());
            } else {
                EXPECT_EQ(ERR_NONE, read.status);
                EXPECT_EQ(ERR_NO_MEMORY, read.paletteCount) << "the import's failure shows only in the count";
                EXPECT_EQ(whole.pixels, read.pixels);
                EXPECT_TRUE(read.PaletteUntouched());
            }
        }
    }
}

}  // namespace
