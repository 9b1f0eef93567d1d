// READBITMAP from entry to end: the stream walk, row placement, interlace, progress, truncated and
// broken files, and what the host's request holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>
#include "giffilter/exports.h"

#include "storage/storage.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"

namespace {

// An asymmetric "F" of indices unlike their grey levels: a flip, a shift or a palette mix-up shows.
Bytes LetterF(uint16_t width, uint16_t height) {
    Bytes indices(static_cast<size_t>(width) * height);
    for (uint16_t y = 0; y < height; ++y) {
        for (uint16_t x = 0; x < width; ++x) {
            const bool stem = x == 1 && y >= 1;
            const bool bar = (y == 1 && x >= 1) || (y == height / 2 && x >= 1 && x + 1 < width);
            indices[static_cast<size_t>(y) * width + x] = stem || bar ? 200 : static_cast<uint8_t>(7 + (x + 2 * y) % 5);
        }
    }
    return indices;
}

// Each row's indices equal to its row number plus 1, so rows put in the wrong place show.
Bytes RowNumbers(uint16_t width, uint16_t height) {
    Bytes indices;
    for (uint16_t y = 0; y < height; ++y) indices.insert(indices.end(), width, static_cast<uint8_t>(y + 1));
    return indices;
}

std::vector<Rgb> Ramp(int entries) {
    std::vector<Rgb> out;
    for (int i = 0; i < entries; ++i) out.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 9});
    return out;
}

GifLayout Image(uint16_t width, uint16_t height, const Bytes &indices) {
    GifLayout layout;
    layout.width = width;
    layout.height = height;
    layout.indices = indices;
    layout.globalTable = Ramp(256);
    return layout;
}

// What the progress function saw, and what it answers.
struct ProgressLog {
    std::vector<int32_t> percents;
    size_t cancelAtCall = SIZE_MAX;  // 0-based call that answers cancelAnswer
    int32_t cancelAnswer = -128;
};
ProgressLog *currentLog = nullptr;

int32_t GIFFILTER_CALL RecordProgress(int32_t userValue, int32_t percent) {
    EXPECT_EQ(0x5EED, userValue);
    currentLog->percents.push_back(percent);
    return currentLog->percents.size() - 1 == currentLog->cancelAtCall ? currentLog->cancelAnswer : 1;
}

struct Read {
    int16_t status;
    BitmapRequest request;
    std::vector<int32_t> percents;
};

// Writes gif to a fresh file and reads it with request, recording progress.
Read ReadWith(const Bytes &gif, BitmapRequest request, ProgressLog log = {}) {
    TempDir dir;
    const std::string path = dir.File("image.gif");
    WriteFileBytes(path, gif);
    Channel channel(path);
    currentLog = &log;
    ProgressHook hook = {RecordProgress, 0x5EED};
    const int16_t status = READBITMAP(channel.Handle(), &request, &hook);
    currentLog = nullptr;
    EXPECT_EQ(-1, channel.FileHandle()) << "a channel closed on entry is closed afterwards";
    return {status, request, log.percents};
}

struct Info {
    int16_t status;
    BitmapSize size;
};

// Writes gif to a fresh file and asks for its image information.
Info InfoOf(const Bytes &gif) {
    TempDir dir;
    const std::string path = dir.File("image.gif");
    WriteFileBytes(path, gif);
    Channel channel(path);
    BitmapSize size{};
    const int16_t status = GETBITMAPINFO(channel.Handle(), &size);
    return {status, size};
}

std::vector<int32_t> Percents(uint32_t rows) {
    std::vector<int32_t> out;
    for (uint32_t g = 0; g < rows; ++g) out.push_back(static_cast<int32_t>(g * 100 / rows));
    return out;
}

}  // namespace

TEST(ReadBitmap, DecodesAWholeImageWithItsGlobalTable) {
    const GifLayout layout = Image(6, 7, LetterF(6, 7));
    HostBitmap bitmap(6, 7);
    const Read read = ReadWith(BuildGif(layout), bitmap.Whole());
    ASSERT_EQ(ERR_NONE, read.status);
    EXPECT_EQ(layout.indices, bitmap.TopDownIndices());
    EXPECT_EQ(256, read.request.paletteCount);
    const std::vector<RGBQUAD> palette = bitmap.Palette();
    EXPECT_EQ(200, palette[200].rgbRed);
    EXPECT_EQ(55, palette[200].rgbGreen);
    EXPECT_EQ(9, palette[200].rgbBlue);
    EXPECT_EQ(0, palette[200].rgbReserved);
    EXPECT_EQ(Percents(7), read.percents);
    EXPECT_TRUE(bitmap.GuardsIntact());
}

TEST(ReadBitmap, PlacesImageRowFAtBottomMinusF) {
    // A 3 x 2 image into a 3 x 2 bitmap of stride 4: the buffer holds row 1 first.
    const Bytes indices = {1, 2, 3, 4, 5, 6};
    const struct {
        const char *name;
        uint16_t top;
        Bytes buffer;  // the 8 bytes of the pixel buffer afterwards
    } cases[] = {
        {"rows 0 to 1", 0, {4, 5, 6, 0xCC, 1, 2, 3, 0xCC}},
        {"row 1 only, at pixels itself", 1, {4, 5, 6, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(3, 2, 8, 4);
        const Read read = ReadWith(BuildGif(Image(3, 2, indices)), bitmap.Request(0, c.top, 2, 1));
        ASSERT_EQ(ERR_NONE, read.status);
        EXPECT_EQ(c.buffer, Bytes(bitmap.Pixels(), bitmap.Pixels() + 8));
        EXPECT_EQ((std::vector<int32_t>{0, 50}), read.percents) << "dropped rows report too";
    }
}

TEST(ReadBitmap, ClipsColumnsToTheImageAndItsFourZeroBytes) {
    Bytes row(10);
    for (uint8_t x = 0; x < 10; ++x) row[x] = static_cast<uint8_t>(100 + x);
    const struct {
        const char *name;
        uint16_t left, right;
        Bytes expected;  // the bitmap's 16 columns
    } cases[] = {
        {"columns 2 to 11", 2, 11, {0xCC, 0xCC, 102, 103, 104, 105, 106, 107, 108, 109, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC}},
        {"columns 8 to 15: cols is 8",
         8,
         15,
         {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 108, 109, 0, 0, 0, 0, 0xCC, 0xCC}},
        {"columns 14 to 15 lie beyond the buffer", 14, 15, Bytes(16, 0xCC)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(16, 1);
        const Read read = ReadWith(BuildGif(Image(10, 1, row)), bitmap.Request(c.left, 0, c.right, 0));
        ASSERT_EQ(ERR_NONE, read.status);
        EXPECT_EQ(c.expected, bitmap.TopDownIndices());
        EXPECT_TRUE(bitmap.GuardsIntact());
    }
}

TEST(ReadBitmap, PutsInterlacedRowsInTheirOwnPlaces) {
    for (uint16_t height : {1, 2, 3, 4, 5, 10, 17}) {
        SCOPED_TRACE(height);
        GifLayout layout = Image(3, height, RowNumbers(3, height));
        layout.interlaced = true;
        HostBitmap bitmap(3, height);
        const Read read = ReadWith(BuildGif(layout), bitmap.Whole());
        ASSERT_EQ(ERR_NONE, read.status);
        EXPECT_EQ(layout.indices, bitmap.TopDownIndices());
        EXPECT_EQ(Percents(height), read.percents);
    }
}

TEST(ReadBitmap, DecodesInterlacedRowsPassAfterPass) {
    // Stopped after the third row of a height of 10: rows 0, 8 and 4 are placed, no other.
    GifLayout layout = Image(2, 10, RowNumbers(2, 10));
    layout.interlaced = true;
    HostBitmap bitmap(2, 10);
    ProgressLog log;
    log.cancelAtCall = 2;
    const Read read = ReadWith(BuildGif(layout), bitmap.Whole(), log);
    EXPECT_EQ(ERR_CANCELLED, read.status);
    EXPECT_EQ((std::vector<int32_t>{0, 10, 20}), read.percents);
    for (uint32_t row = 0; row < 10; ++row) {
        SCOPED_TRACE(row);
        const bool placed = row == 0 || row == 8 || row == 4;
        EXPECT_EQ(placed ? row + 1 : 0xCC, bitmap.At(1, row));
    }
}

TEST(ReadBitmap, CancelsWhenTheLowSixteenBitsOfTheAnswerAre0xFF80) {
    const struct {
        const char *name;
        int32_t answer;
        int16_t status;
    } cases[] = {
        {"-128", -128, ERR_CANCELLED},
        {"0x1234FF80", 0x1234FF80, ERR_CANCELLED},
        {"0xFF81", 0xFF81, ERR_NONE},
        {"1", 1, ERR_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(6, 7);
        BitmapRequest request = bitmap.Whole();
        request.paletteCount = 77;
        request.flags = 0x8001;
        ProgressLog log;
        log.cancelAtCall = 0;
        log.cancelAnswer = c.answer;
        const Read read = ReadWith(BuildGif(Image(6, 7, LetterF(6, 7))), request, log);
        EXPECT_EQ(c.status, read.status);
        if (c.status == ERR_CANCELLED) {
            // The first row was placed before the report; nothing else, not even the palette.
            EXPECT_EQ(1u, read.percents.size());
            const Bytes rows = bitmap.TopDownIndices();
            const Bytes image = LetterF(6, 7);
            EXPECT_EQ(Bytes(image.begin(), image.begin() + 6), Bytes(rows.begin(), rows.begin() + 6));
            EXPECT_EQ(Bytes(36, 0xCC), Bytes(rows.begin() + 6, rows.end()));
            EXPECT_EQ(77, read.request.paletteCount);
            EXPECT_EQ(0x8001, read.request.flags);
            EXPECT_EQ(0x77, bitmap.Palette()[0].rgbRed);
        } else {
            EXPECT_EQ(7u, read.percents.size());
            EXPECT_EQ(256, read.request.paletteCount);
            EXPECT_EQ(0x8000, read.request.flags);
        }
    }
}

TEST(ReadBitmap, ReportsToTheSameHookOnEveryCall) {
    TempDir dir;
    const std::string path = dir.File("image.gif");
    WriteFileBytes(path, BuildGif(Image(2, 3, RowNumbers(2, 3))));
    Channel channel(path);
    ProgressLog log;
    currentLog = &log;
    ProgressHook hook = {RecordProgress, 0x5EED};
    for (int call = 0; call < 2; ++call) {
        HostBitmap bitmap(2, 3);
        BitmapRequest request = bitmap.Whole();
        EXPECT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &request, &hook));
        EXPECT_EQ(reinterpret_cast<void *>(RecordProgress), reinterpret_cast<void *>(hook.function));
        EXPECT_EQ(0x5EED, hook.userValue);
    }
    currentLog = nullptr;
    EXPECT_EQ((std::vector<int32_t>{0, 33, 66, 0, 33, 66}), log.percents);
}

namespace {

// A progress function that moves another file over the one being read at its first report.
struct Move {
    std::string from;
    std::string to;
    bool done = false;
};
Move *currentMove = nullptr;

int32_t GIFFILTER_CALL MoveAtFirstReport(int32_t, int32_t) {
    if (!currentMove->done) currentMove->done = std::rename(currentMove->from.c_str(), currentMove->to.c_str()) == 0;
    return 1;
}

}  // namespace

TEST(ReadBitmap, AFileTheProgressFunctionMovesOntoThePathIsNotReadByTheSameCall) {
    // The read holds the file it first opened: the palette import, after the host's code has run,
    // takes the colours from that file too, never from the one moved there meanwhile.
    TempDir dir;
    const std::string path = dir.File("image.gif");
    const std::string other = dir.File("other.gif");
    GifLayout first = Image(2, 3, RowNumbers(2, 3));
    first.globalTable.assign(256, {44, 55, 66});
    GifLayout second = Image(2, 3, Bytes(6, 9));
    second.globalTable.assign(256, {11, 22, 33});
    WriteFileBytes(path, BuildGif(first));
    WriteFileBytes(other, BuildGif(second));
    Channel channel(path);
    Move move{other, path};
    currentMove = &move;
    ProgressHook hook = {MoveAtFirstReport, 0};
    HostBitmap bitmap(2, 3);
    BitmapRequest request = bitmap.Whole();
    EXPECT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &request, &hook));
    currentMove = nullptr;
    ASSERT_TRUE(move.done);
    EXPECT_EQ(first.indices, bitmap.TopDownIndices());
    EXPECT_EQ(44, bitmap.Palette()[5].rgbRed);
    EXPECT_EQ(66, bitmap.Palette()[5].rgbBlue);
    // The next read finds the moved file.
    HostBitmap again(2, 3);
    request = again.Whole();
    EXPECT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &request, nullptr));
    EXPECT_EQ(second.indices, again.TopDownIndices());
    EXPECT_EQ(11, again.Palette()[5].rgbRed);
}

namespace {

// Literal 9-bit codes: a clear code, then one code per index of the "F", the first count of them.
std::vector<Code> LiteralCodes(const Bytes &indices, size_t count) {
    std::vector<Code> codes = {{256, 9}};
    for (size_t i = 0; i < count; ++i) codes.push_back({indices[i], 9});
    return codes;
}

// The first count indices, then 255 for each pixel the data did not hold.
Bytes ThenFill(const Bytes &indices, size_t count) {
    Bytes out(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(count));
    out.resize(indices.size(), 255);
    return out;
}

}  // namespace

TEST(ReadBitmap, ImageDataThatRunOutOrBreakAreReportedAfterTheRowsArePlaced) {
    // A 6 x 7 "F" in literal 9-bit codes. Whatever the data hold, every row is placed (the decoded
    // pixels, then 255 for those that never came, 231 for a broken answer), every row reports and
    // the palette is imported; the status tells whether the image was whole.
    const Bytes f = LetterF(6, 7);
    const GifLayout plain = Image(6, 7, f);
    auto withData = [&](const Bytes &data) {
        GifLayout layout = plain;
        layout.imageData = data;
        return BuildGif(layout);
    };
    std::vector<Code> all = LiteralCodes(f, f.size());
    all.push_back({257, 9});
    std::vector<Code> trailing = all;
    for (uint16_t junk : {3, 300, 511, 257}) trailing.push_back({junk, 9});
    // The whole stream in one sub-block of 50 bytes; the file ends after 20 of them, which hold
    // the clear code and 16 pixels whole, and 7 bits of the 17th.
    const Bytes oneBlock = withData(SubBlocks(PackCodes(all)));
    const size_t dataAt = oneBlock.size() - 1 /* trailer */ - 1 /* terminator */ - 50;
    ASSERT_EQ(50, oneBlock[dataAt - 1]);
    const Bytes whole = BuildGif(plain);
    const struct {
        const char *name;
        Bytes gif;
        int16_t status;
        Bytes pixels;  // top row first
    } cases[] = {
        {"the data end after the first row", withData(SubBlocks(PackCodes(LiteralCodes(f, 6)))), ERR_BAD_GIF,
         ThenFill(f, 6)},
        {"the data end in the middle of a row", withData(SubBlocks(PackCodes(LiteralCodes(f, 21)))), ERR_BAD_GIF,
         ThenFill(f, 21)},
        {"the file ends inside a sub-block", Prefix(oneBlock, dataAt + 20), ERR_BAD_GIF, ThenFill(f, 16)},
        {"the file ends after a sub-block's length", Prefix(oneBlock, dataAt), ERR_BAD_GIF, ThenFill(f, 0)},
        {"the end code one pixel early", withData(SubBlocks(PackCodes([&] {
             std::vector<Code> codes = LiteralCodes(f, 41);
             codes.push_back({257, 9});
             return codes;
         }()))),
         ERR_BAD_GIF,
         [&] {
             Bytes pixels(f.begin(), f.end());
             pixels[41] = 231;
             return pixels;
         }()},
        // After 34 literals the next free slot is 291. Code 292, twice, assigns slot 292 with
        // itself as its prefix, and a third 292 walks into it: the decoder answers ERR_BAD_GIF for
        // one pixel, then goes on with the index it had pushed and the literals after.
        {"a broken string table", withData(SubBlocks(PackCodes([&] {
             std::vector<Code> codes = LiteralCodes(f, 34);
             for (int i = 0; i < 3; ++i) codes.push_back({292, 9});
             for (size_t i = 0; i < 8; ++i) codes.push_back({f[34 + i], 9});
             return codes;
         }()))),
         ERR_BAD_GIF, Bytes{}},
        {"no end code", withData(SubBlocks(PackCodes(LiteralCodes(f, f.size())))), ERR_NONE, f},
        {"no terminator and no trailer", Prefix(whole, whole.size() - 2), ERR_NONE, f},
        {"no trailer", Prefix(whole, whole.size() - 1), ERR_NONE, f},
        {"data after the end code", withData(SubBlocks(PackCodes(trailing))), ERR_NONE, f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(6, 7);
        const Read read = ReadWith(c.gif, bitmap.Whole());
        EXPECT_EQ(c.status, read.status);
        const Bytes got = bitmap.TopDownIndices();
        if (!c.pixels.empty()) {
            EXPECT_EQ(c.pixels, got);
        } else {
            // The pixels before the break are the image's; one of those after it is 231.
            EXPECT_EQ(Bytes(f.begin(), f.begin() + 34), Prefix(got, 34));
            EXPECT_EQ(1, std::count(got.begin(), got.end(), 231));
        }
        EXPECT_EQ(256, read.request.paletteCount) << "the palette is imported";
        EXPECT_EQ(250, bitmap.Palette()[5].rgbGreen);
        EXPECT_EQ(Percents(7), read.percents);
    }
}

TEST(ReadBitmap, ACancelOfAnImageWhoseDataRunOutIsACancel) {
    const Bytes f = LetterF(6, 7);
    GifLayout layout = Image(6, 7, f);
    layout.imageData = SubBlocks(PackCodes(LiteralCodes(f, 8)));
    HostBitmap bitmap(6, 7);
    BitmapRequest request = bitmap.Whole();
    request.paletteCount = 5;
    ProgressLog log;
    log.cancelAtCall = 3;  // after the data ran out in row 1
    const Read read = ReadWith(BuildGif(layout), request, log);
    EXPECT_EQ(ERR_CANCELLED, read.status);
    EXPECT_EQ(5, read.request.paletteCount) << "no palette after a cancel";
    EXPECT_EQ(4u, read.percents.size());
    EXPECT_EQ(Prefix(ThenFill(f, 8), 24), Prefix(bitmap.TopDownIndices(), 24));
}

TEST(ReadBitmap, FinishesAHugeClaimOfAFewBytesAtOnce) {
    // 65535 x 65535 pixels claimed by 40-odd bytes: once the decoder is exhausted every pixel is
    // 255, each row still reports, the rectangle's rows are all placed, and the image is reported
    // as not whole. Codes 256 and 5, then 6 bits that make no code.
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
        GifLayout layout = Image(65535, 65535, {});
        layout.globalTable.clear();
        layout.interlaced = interlaced;
        layout.imageData = Bytes{0x03, 0x00, 0x0B, 0x00, 0x00};
        const Bytes gif = BuildGif(layout);
        ASSERT_LT(gif.size(), 50u);
        HostBitmap bitmap(100, 3);
        const Read read = ReadWith(gif, bitmap.Whole());
        EXPECT_EQ(ERR_BAD_GIF, read.status);
        Bytes expected(300, 255);
        expected[0] = 5;
        EXPECT_EQ(expected, bitmap.TopDownIndices());
        EXPECT_EQ(256, read.request.paletteCount) << "a grey ramp: the file has no table";
        EXPECT_EQ(Percents(65535), read.percents);
    }
}

TEST(ReadBitmap, TakesVersionsOf87aAnd89aOnly) {
    const struct {
        const char *version;
        int16_t status;
    } cases[] = {{"87a", ERR_NONE},    {"89a", ERR_NONE},    {"88a", ERR_BAD_GIF},
                 {"8xa", ERR_BAD_GIF}, {"90a", ERR_BAD_GIF}, {"89b", ERR_BAD_GIF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        GifLayout layout = Image(6, 7, LetterF(6, 7));
        layout.version = c.version;
        const Bytes gif = BuildGif(layout);
        EXPECT_EQ(ERR_NONE, InfoOf(gif).status);
        HostBitmap bitmap(6, 7);
        const Read read = ReadWith(gif, bitmap.Whole());
        EXPECT_EQ(c.status, read.status);
        EXPECT_EQ(c.status == ERR_NONE ? layout.indices : Bytes(42, 0xCC), bitmap.TopDownIndices());
    }
}

TEST(ReadBitmap, WalksExtensionsByTheirLabels) {
    const Bytes image = LetterF(6, 7);
    const struct {
        const char *name;
        Bytes blocks;
        int16_t status;
    } cases[] = {
        {"graphic control ended at once", {0x21, 0xF9, 0x00}, ERR_NONE},
        {"graphic control", Extension(0xF9, {{0x04, 0x00, 0x00, 0x00}}), ERR_NONE},
        {"comment holding 0x2C and 0x3B", Extension(0xFE, {{0x2C, 0x3B, 0x21}, {0x2C}}), ERR_NONE},
        {"application", Extension(0xFF, {{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, {1, 0, 0}}),
         ERR_NONE},
        {"plain text holding 0x3B", Extension(0x01, {Bytes(12, 0x3B), {0x3B}}), ERR_NONE},
        {"unknown label 0x02 passed over byte by byte", Extension(0x02, {{0x41, 0x42, 0x43}}), ERR_NONE},
        {"stray bytes between blocks", {0x00, 0x00, 0x99}, ERR_NONE},
        {"unknown label whose data hold the trailer", Extension(0xF8, {{0x41, 0x3B}}), ERR_BAD_GIF},
        {"unknown label 0xFA whose data hold the trailer", Extension(0xFA, {{0x3B}}), ERR_BAD_GIF},
        {"a trailer before the image", {0x3B}, ERR_BAD_GIF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GifLayout layout = Image(6, 7, image);
        layout.blocksBeforeImage = {c.blocks};
        HostBitmap bitmap(6, 7);
        const Read read = ReadWith(BuildGif(layout), bitmap.Whole());
        EXPECT_EQ(c.status, read.status);
        EXPECT_EQ(c.status == ERR_NONE ? image : Bytes(42, 0xCC), bitmap.TopDownIndices());
    }
}

TEST(ReadBitmap, EndsAWalkIntoACommentThatRunsPastTheEndOfTheFile) {
    // The information scan steps over 21 02 03 21 FE 40 00 by lengths and finds the image; the walk
    // takes 21 FE for a comment whose first sub-block claims 64 bytes, past the end of the file.
    GifLayout layout = Image(2, 2, {0, 1, 2, 3});
    layout.globalTable.clear();
    layout.minCodeSize = 2;
    layout.blocksBeforeImage = {{0x21, 0x02, 0x03, 0x21, 0xFE, 0x40, 0x00}};
    Bytes gif = BuildGif(layout);
    gif.resize(60, 0x00);  // past the trailer, so the claimed 64 bytes still run past the end
    const Info info = InfoOf(gif);
    EXPECT_EQ(ERR_NONE, info.status);
    EXPECT_EQ(2, info.size.width);
    HostBitmap bitmap(2, 2);
    const Read read = ReadWith(gif, bitmap.Whole());
    EXPECT_EQ(ERR_BAD_GIF, read.status);
    EXPECT_EQ(Bytes(4, 0xCC), bitmap.TopDownIndices());
}

TEST(ReadBitmap, RefusesFilesCutBeforeTheImageData) {
    GifLayout layout = Image(6, 7, LetterF(6, 7));
    layout.localTable = Ramp(4);
    const Bytes gif = BuildGif(layout);
    const size_t at = ImageDescriptorOffset(gif);
    const struct {
        const char *name;
        size_t length;
    } cases[] = {
        {"after the separator", at + 1},
        {"inside the image descriptor", at + 6},
        {"inside the local colour table", at + 10 + 5},
        {"before the minimum code size", at + 10 + 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(6, 7);
        BitmapRequest request = bitmap.Whole();
        request.paletteCount = 5;
        const Read read = ReadWith(Prefix(gif, c.length), request);
        EXPECT_EQ(ERR_BAD_GIF, read.status);
        EXPECT_EQ(Bytes(42, 0xCC), bitmap.TopDownIndices());
        EXPECT_EQ(5, read.request.paletteCount);
        EXPECT_EQ(0x77, bitmap.Palette()[0].rgbRed);
        EXPECT_TRUE(read.percents.empty());
    }
}

TEST(ReadBitmap, TheWalkRefusesALocalTableThatRunsPastTheEndOfTheFile) {
    // The information scan steps over the unknown extension and finds the real image; the walk
    // meets its bytes one by one and takes the 0x2C inside for an image whose 256-entry local
    // table would run past the end of the file.
    GifLayout layout = Image(2, 2, {1, 2, 3, 4});
    layout.globalTable.clear();
    layout.blocksBeforeImage = {Extension(0x02, {{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x87}})};
    const Bytes gif = BuildGif(layout);
    ASSERT_LT(gif.size(), 13u + 768u);
    EXPECT_EQ(ERR_NONE, InfoOf(gif).status);
    HostBitmap bitmap(2, 2);
    const Read read = ReadWith(gif, bitmap.Whole());
    EXPECT_EQ(ERR_BAD_GIF, read.status);
    EXPECT_EQ(Bytes(4, 0xCC), bitmap.TopDownIndices());
}

TEST(ReadBitmap, RefusesMinimumCodeSizesTheDecoderCannotTake) {
    for (uint8_t size : {12, 200}) {
        SCOPED_TRACE(static_cast<int>(size));
        GifLayout layout = Image(2, 2, {});
        layout.minCodeSize = size;
        layout.imageData = Bytes{0x02, 0xFF, 0xFF, 0x00};
        HostBitmap bitmap(2, 2);
        const Read read = ReadWith(BuildGif(layout), bitmap.Whole());
        EXPECT_EQ(ERR_BAD_GIF, read.status);
        EXPECT_EQ(Bytes(4, 0xCC), bitmap.TopDownIndices());
    }
}

TEST(ReadBitmap, DecodesCodeSizeNineButReportsThePaletteImportsRefusal) {
    Bytes indices(12);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(250 + i % 6);
    GifLayout layout = Image(4, 3, indices);
    layout.minCodeSize = 9;
    HostBitmap bitmap(4, 3);
    const Read read = ReadWith(BuildGif(layout), bitmap.Whole());
    ASSERT_EQ(ERR_NONE, read.status);
    EXPECT_EQ(indices, bitmap.TopDownIndices());
    EXPECT_EQ(ERR_BAD_GIF, read.request.paletteCount);
    EXPECT_EQ(0x77, bitmap.Palette()[0].rgbRed) << "no grey ramp after a refusal";
}

TEST(ReadBitmap, ImageOfZeroWidthOrHeightPlacesNothingAndImportsThePalette) {
    for (const auto &size : {std::pair<uint16_t, uint16_t>{0, 5}, {5, 0}}) {
        SCOPED_TRACE(size.first);
        GifLayout layout = Image(size.first, size.second, {});
        layout.globalTable = Ramp(4);
        HostBitmap bitmap(5, 5);
        const Read read = ReadWith(BuildGif(layout), bitmap.Whole());
        EXPECT_EQ(ERR_NONE, read.status);
        EXPECT_EQ(Bytes(25, 0xCC), bitmap.TopDownIndices());
        EXPECT_TRUE(read.percents.empty());
        EXPECT_EQ(4, read.request.paletteCount);
    }
}

TEST(ReadBitmap, PlacesTheFirstColumnsOfVeryWideImages) {
    for (uint16_t width : {40000, 65535}) {
        SCOPED_TRACE(width);
        Bytes indices(static_cast<size_t>(width) * 2);
        for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(i % 251);
        HostBitmap bitmap(100, 2);
        const Read read = ReadWith(BuildGif(Image(width, 2, indices)), bitmap.Whole());
        ASSERT_EQ(ERR_NONE, read.status);
        Bytes expected(indices.begin(), indices.begin() + 100);
        expected.insert(expected.end(), indices.begin() + width, indices.begin() + width + 100);
        EXPECT_EQ(expected, bitmap.TopDownIndices());
        EXPECT_TRUE(bitmap.GuardsIntact());
    }
}

TEST(ReadBitmap, RefusesRequestsBeforeReadingTheFile) {
    const Bytes gif = BuildGif(Image(6, 7, LetterF(6, 7)));
    HostBitmap bitmap(6, 7);
    {
        BitmapRequest request = bitmap.Whole();
        request.pixels = nullptr;
        // The file does not exist: only a refusal before any file access gives -501.
        TempDir dir;
        Channel channel(dir.File("missing.gif"));
        EXPECT_EQ(ERR_BAD_REQUEST, READBITMAP(channel.Handle(), &request, nullptr));
        EXPECT_EQ(ERR_BAD_REQUEST, READBITMAP(channel.Handle(), nullptr, nullptr));
        request.pixels = bitmap.Pixels();
        EXPECT_EQ(ERR_OPEN_SOURCE, READBITMAP(channel.Handle(), &request, nullptr)) << "then the file is sought";
    }
    HostBitmap deep(6, 7, 24);
    EXPECT_EQ(ERR_UNSUPPORTED_DEPTH, ReadWith(gif, deep.Whole()).status);
    EXPECT_EQ(ERR_BAD_REQUEST, ReadWith(gif, deep.Request(0, 0, 6, 6)).status);
    // A row wider than 65535 bytes passes the 16-bit stride test with a stride that is too small.
    HostBitmap wide(65536 + 8, 1, 8, 8);
    EXPECT_EQ(ERR_BAD_REQUEST, ReadWith(gif, wide.Request(0, 0, 99, 0)).status);
    EXPECT_TRUE(wide.GuardsIntact());
    EXPECT_EQ(Bytes(42, 0xCC), bitmap.TopDownIndices());
}

TEST(ReadBitmap, HandsBackTheRectangleInOrderWhateverTheStatus) {
    HostBitmap bitmap(6, 7);
    for (const Bytes &file : {BuildGif(Image(6, 7, LetterF(6, 7))), Bytes{'n', 'o', 't', ' ', 'G', 'I', 'F'}}) {
        const Read read = ReadWith(file, bitmap.Request(5, 6, 0, 0));
        EXPECT_EQ(0, read.request.left);
        EXPECT_EQ(0, read.request.top);
        EXPECT_EQ(5, read.request.right);
        EXPECT_EQ(6, read.request.bottom);
    }
}

TEST(ReadBitmap, ReopensAChannelThatWasOpenAndReportsTheReadsOwnFailure) {
    const struct {
        const char *name;
        Bytes file;
        int16_t status;
    } cases[] = {
        {"a GIF file", BuildGif(Image(6, 7, LetterF(6, 7))), ERR_NONE},
        {"not a GIF file", Bytes(40, 'x'), ERR_BAD_GIF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFileBytes(dir.File("f"), c.file);
        Channel channel(dir.File("f"));
        ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
        HostBitmap bitmap(6, 7);
        BitmapRequest request = bitmap.Whole();
        EXPECT_EQ(c.status, READBITMAP(channel.Handle(), &request, nullptr));
        ASSERT_NE(-1, channel.FileHandle()) << "open again";
        uint8_t first = 0;
        EXPECT_EQ(1, ::read(channel.FileHandle(), &first, 1));
        EXPECT_EQ(c.file[0], first) << "at offset 0";
        if (c.status != ERR_NONE) {
            EXPECT_EQ(Bytes(42, 0xCC), bitmap.TopDownIndices());
        }
    }
}
