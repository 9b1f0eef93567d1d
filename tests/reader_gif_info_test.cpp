// The signature test and the image information: fields, the colour table location, the scan for
// the first image descriptor, sub-block skipping and files cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reader/reader.h"
#include "storage/storage.h"
#include "tests/support/files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A one-image GIF with knobs; every field that is not a knob stays as small as it can be.
struct SmallGif {
    // Exactly six characters are needed here: DescriptorOffset() counts the signature and the
    // seven screen bytes as a fixed 13.
    std::string signature = "GIF89a";
    uint8_t screenFlags = 0x00;  // bit 7: a global table of 3 << ((flags & 7) + 1) bytes follows
    uint8_t background = 0;
    uint8_t tableByte = 0x2C;  // what the colour tables hold: a separator, so a scan inside shows
    Bytes beforeImage;         // extensions or stray bytes between the global table and the image
    uint16_t width = 2;
    uint16_t height = 3;
    uint8_t imageFlags = 0x00;  // bit 7: a local table; bit 6: interlaced
    uint8_t codeSize = 2;

    // Without bit 7 the size bits are ignored and there is no table: 0x05 gives 0 bytes, while
    // 0x80 gives 3 << 1 = 6 and 0x87 gives 3 << 8 = 768.
    static size_t TableBytes(uint8_t flags) { return (flags & 0x80) != 0 ? 3u << ((flags & 7) + 1) : 0; }
    size_t DescriptorOffset() const { return 13 + TableBytes(screenFlags) + beforeImage.size(); }
    // The 10 covers the separator and the nine descriptor bytes after it. With screenFlags 0x80
    // and imageFlags 0x81 the descriptor is at 13 + 6 = 19 and the code size byte at 19 + 10 + 12
    // = 41.
    size_t CodeSizeOffset() const { return DescriptorOffset() + 10 + TableBytes(imageFlags); }

    // The order of the inserts must match DescriptorOffset() and CodeSizeOffset(), since the tests
    // cut files and state offsets by them. Screen and image carry the same width and height, low
    // byte first.
    Bytes Build() const {
        Bytes gif(signature.begin(), signature.end());
        const uint8_t screen[] = {static_cast<uint8_t>(width),
                                  static_cast<uint8_t>(width >> 8),
                                  static_cast<uint8_t>(height),
                                  static_cast<uint8_t>(height >> 8),
                                  screenFlags,
                                  background,
                                  0};
        gif.insert(gif.end(), screen, screen + sizeof screen);
        gif.insert(gif.end(), TableBytes(screenFlags), tableByte);
        gif.insert(gif.end(), beforeImage.begin(), beforeImage.end());
        const uint8_t image[] = {0x2C,
                                 0,
                                 0,
                                 0,
                                 0,
                                 static_cast<uint8_t>(width),
                                 static_cast<uint8_t>(width >> 8),
                                 static_cast<uint8_t>(height),
                                 static_cast<uint8_t>(height >> 8),
                                 imageFlags};
        gif.insert(gif.end(), image, image + sizeof image);
        gif.insert(gif.end(), TableBytes(imageFlags), tableByte);
        // The image data is one sub-block of two bytes, its terminator and the trailer. It stays
        // the same whatever codeSize, width and height say, because these tests read the image
        // information and do not decode pixels.
        const uint8_t data[] = {codeSize, 0x02, 0x4C, 0x01, 0x00, 0x3B};
        gif.insert(gif.end(), data, data + sizeof data);
        return gif;
    }
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A sub-block chain: each entry becomes a sub-block of that many data bytes, all `data`.
Bytes Chain(std::initializer_list<uint8_t> lengths, uint8_t data = 0x2C) {
    // The result takes one byte per length, the data bytes and one terminator: Chain({3}) is 1 + 3
    // + 1 = 5 bytes. A length of 0 in the list would end the chain early for a reader.
    Bytes out;
    for (uint8_t length : lengths) {
        out.push_back(length);
        out.insert(out.end(), length, data);
    }
    out.push_back(0x00);
    return out;
}

class GifInfoTest : public ::testing::Test {
protected:
    TempDir dir;
    // This initialiser uses dir, so dir must stay declared above it: members are initialised in
    // the order of declaration.
    std::string path = dir.File("image.gif");

    // ReadGifInfo on a closed channel for the bytes; the channel must be closed afterwards.
    int16_t ReadInfoOf(const Bytes &bytes, GifStreamInfo *info) {
        // The file stays at path after the return, and FailedOpenLeavesTheRecord opens it again
        // through a channel of its own.
        WriteFileBytes(path, bytes);
        Channel channel(path);
        const int16_t status = ReadGifInfo(channel.Handle(), info);
        EXPECT_EQ(-1, channel.FileHandle());
        return status;
    }
};

}  // namespace

// The test wants six bytes: "GIF8", a fifth byte of any value, then a small 'a'. The count decides
// how much may be used, so "GIF89a" with a count of 5 fails although the sixth byte is in memory.
TEST(GifSignature, GifEightAnyByteA) {
    const struct {
        const char *bytes;
        int32_t count;
        bool passes;
    } cases[] = {{"GIF89a", 6, true},  {"GIF87a", 6, true},  {"GIF8Za", 6, true},  {"GIF89", 5, false},
                 {"GIF89a", 5, false}, {"GIF87b", 6, false}, {"GIF90a", 6, false}, {"GIX89a", 6, false},
                 {"gif89a", 6, false}, {"", 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " (" << c.count << " bytes)");
        EXPECT_EQ(c.passes, IsGifSignature(reinterpret_cast<const uint8_t *>(c.bytes), c.count));
    }
}

TEST_F(GifInfoTest, FieldsOfAMinimalFile) {
    GifStreamInfo info;
    // The fill makes a field that ReadGifInfo does not set show up as 0xAB bytes instead of a
    // plausible zero.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(ERR_NONE, ReadInfoOf(SmallGif{}.Build(), &info));
    EXPECT_EQ(2, info.width);
    EXPECT_EQ(3, info.height);
    // Both values are three-bit fields of the screen flags plus 1, so flags of 0 give 1 and not 0,
    // even though the file has no table.
    EXPECT_EQ(1, info.colorResolution);
    EXPECT_EQ(1, info.colorTableBits);
    EXPECT_EQ(0, info.background);
    EXPECT_EQ(0, info.interlaced);
    EXPECT_EQ(2, info.minCodeSize);
    EXPECT_EQ(89, info.version);
    EXPECT_EQ(8, info.bitsPerPixel);
    EXPECT_EQ(0, info.colorTableOffset);
    EXPECT_EQ(0, info.colorTableBytes);
}

TEST_F(GifInfoTest, ColourTableThatAppliesToTheFirstImage) {
    auto strays = [](size_t count) { return Bytes(count, 0x00); };
    const struct {
        const char *name;
        uint8_t screenFlags;
        Bytes beforeImage;
        uint8_t imageFlags;
        // Resolution is bits 4 to 6 of the screen flags plus 1: 0xF2 gives 7 + 1 = 8. Table bits
        // are the low three bits plus 1, taken from the image flags when there is a local table:
        // 0xC2 gives 3 over the global table's 8. Without a local table the screen flags supply
        // them, even when no global table exists.
        uint16_t colorResolution, colorTableBits, interlaced;
        int32_t offset;
        int16_t bytes;
    } cases[] = {
        // The scan starts past the table (781), which is full of 0x2C bytes.
        {"global table of 256", 0x87, {}, 0x00, 1, 8, 0, 13, 768},
        {"global table of 8, resolution 8", 0xF2, {}, 0x00, 8, 3, 0, 13, 24},
        {"size field without a table", 0x05, {}, 0x00, 1, 6, 0, 0, 0},
        // Descriptor at 800; the code size byte is read from 834.
        {"local table replaces the global", 0x87, strays(19), 0xC2, 1, 3, 1, 810, 24},
        {"local table alone", 0x00, {}, 0x80, 1, 1, 0, 23, 6},
        {"interlaced, no table", 0x00, {}, 0x40, 1, 1, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SmallGif gif;
        gif.screenFlags = c.screenFlags;
        gif.beforeImage = c.beforeImage;
        gif.imageFlags = c.imageFlags;
        // The tables are full of 0x2C, so a code size read from inside a local table would come
        // out as 44 instead of 7.
        gif.codeSize = 7;
        GifStreamInfo info{};
        ASSERT_EQ(ERR_NONE, ReadInfoOf(gif.Build(), &info));
        EXPECT_EQ(c.colorResolution, info.colorResolution);
        EXPECT_EQ(c.colorTableBits, info.colorTableBits);
        EXPECT_EQ(c.interlaced, info.interlaced);
        EXPECT_EQ(c.offset, info.colorTableOffset);
        EXPECT_EQ(c.bytes, info.colorTableBytes);
        EXPECT_EQ(2, info.width);
        EXPECT_EQ(7, info.minCodeSize);
    }
}

// ReadGifInfo is looser than IsGifSignature: here only "GIF" has to match. The three characters
// after it are read as a decimal number with optional white space and sign, ending at the first
// character that is no digit, so "8Za" gives 8 and "xyz" gives 0.
TEST_F(GifInfoTest, VersionBackgroundAndSignedCodeSize) {
    const struct {
        const char *name;
        std::string signature;
        uint8_t background;
        uint8_t codeSize;
        int16_t version;
        // The code size byte is widened as a signed value, so 0x80 becomes -128 and 0xFF becomes
        // -1. The background byte is unsigned: 200 stays 200.
        int16_t minCodeSize;
    } cases[] = {{"87a", "GIF87a", 200, 8, 87, 8},         {"digits end at a letter", "GIF8Za", 0, 0x7F, 8, 127},
                 {"no digit", "GIFxyz", 0, 0x80, 0, -128}, {"white space and sign", "GIF -1", 0, 0xFF, -1, -1},
                 {"plus sign", "GIF+7a", 0, 2, 7, 2},      {"all digits", "GIF123", 0, 2, 123, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SmallGif gif;
        gif.signature = c.signature;
        gif.background = c.background;
        gif.codeSize = c.codeSize;
        GifStreamInfo info{};
        ASSERT_EQ(ERR_NONE, ReadInfoOf(gif.Build(), &info));
        EXPECT_EQ(c.version, info.version);
        EXPECT_EQ(c.background, info.background);
        EXPECT_EQ(c.minCodeSize, info.minCodeSize);
    }
}

TEST_F(GifInfoTest, FindsTheSeparatorPastExtensionsAndStrayBytes) {
    // The four data bytes are separators by value, so a scan that looked inside the sub-block
    // instead of stepping over it would stop too early.
    const Bytes graphicControl = {0x21, 0xF9, 0x04, 0x2C, 0x2C, 0x2C, 0x2C, 0x00};
    const Bytes comment = Concat({{0x21, 0xFE}, Chain({3, 44, 1})});  // data and a length of 0x2C
    const struct {
        const char *name;
        Bytes beforeImage;
    } cases[] = {
        {"nothing", {}},
        {"graphic control and comment holding 0x2C", Concat({graphicControl, comment})},
        {"label 0x2C is passed over", Concat({{0x21, 0x2C}, Chain({2})})},
        {"two stray bytes", {0x00, 0x00}},
        {"a trailer is passed over", {0x3B}},
        {"300 stray bytes, past the first chunk", Bytes(300, 0x00)},
        {"an extension across the chunk boundary", Concat({Bytes(250, 0x01), {0x21, 0xFE}, Chain({10})})},
        {"a chain of several chunks", Concat({{0x21, 0xFF}, Chain({255, 255, 255, 7})})},
        {"stray bytes after an extension", Concat({comment, Bytes(260, 0x3B)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SmallGif gif;
        gif.screenFlags = 0x81;  // a global table of 0x2C bytes before the scan's start
        gif.beforeImage = c.beforeImage;
        WriteFileBytes(path, gif.Build());
        Channel channel(path);
        // FindImageDescriptor is called on a channel that is already open, unlike ReadGifInfo,
        // which gets a closed one and opens it itself.
        ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
        // Offset 25 is the 13 header bytes plus the 12 table bytes that flags 0x81 announce. A
        // scan from 13 would take the first table byte for the separator.
        EXPECT_EQ(static_cast<int32_t>(gif.DescriptorOffset()), FindImageDescriptor(channel.Handle(), 25));
        // A scan that starts on the separator finds it; one past the file's end finds nothing.
        EXPECT_EQ(static_cast<int32_t>(gif.DescriptorOffset()),
                  FindImageDescriptor(channel.Handle(), static_cast<int32_t>(gif.DescriptorOffset())));
        EXPECT_EQ(-1, FindImageDescriptor(channel.Handle(), 100000));
        EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));

        GifStreamInfo info{};
        // The same file goes through ReadGifInfo, which has to work out the start of the scan from
        // the screen flags instead of being given 25.
        EXPECT_EQ(ERR_NONE, ReadInfoOf(gif.Build(), &info));
        EXPECT_EQ(3, info.height);
    }
}

TEST_F(GifInfoTest, FilesWithoutAnImageAreBad) {
    // Flags 0x80 announce a table of 6 bytes, which is the length of the table below. Its 0x2C
    // bytes must not count as an image.
    const Bytes screen = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 3, 0, 0x80, 0, 0};
    const Bytes table = {0x2C, 0x2C, 0x2C, 0x2C, 0x2C, 0x2C};
    const struct {
        const char *name;
        Bytes file;
    } cases[] = {
        {"global table then the trailer", Concat({screen, table, {0x3B}})},
        {"only the screen", Concat({screen, table})},
        {"an extension cut inside its chain", Concat({screen, table, {0x21, 0xFE, 0x05, 'a', 'b'}})},
        {"an extension cut before its terminator", Concat({screen, table, {0x21, 0xFE, 0x01, 'a'}})},
        {"an introducer as the last byte", Concat({screen, table, {0x21}})},
        {"12 bytes of a screen", Prefix(screen, 12)},
        {"not GIF", Concat({{'G', 'I', 'X', '8', '9', 'a', 2, 0, 3, 0, 0, 0, 0}, SmallGif{}.Build()})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GifStreamInfo info;
        // Expecting zeros over this fill shows that a bad file clears the record. A failed open
        // leaves it alone, as FailedOpenLeavesTheRecord checks.
        std::memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(ERR_BAD_GIF, ReadInfoOf(c.file, &info));
        EXPECT_EQ(0, info.width);
        EXPECT_EQ(0, info.height);
        EXPECT_EQ(0, info.interlaced);
        EXPECT_EQ(0, info.minCodeSize);
        EXPECT_EQ(0, info.bitsPerPixel);
    }
}

TEST_F(GifInfoTest, FilesCutInsideTheFirstImageAreBad) {
    SmallGif gif;
    gif.screenFlags = 0x80;
    gif.imageFlags = 0x81;  // a local table of 12 bytes
    // The global table has 6 bytes, so the descriptor is at 19, the local table at 29 and the code
    // size byte at 41. The first 41 bytes are therefore one too few and 42 are enough; no image
    // data is needed.
    const Bytes whole = gif.Build();
    const size_t at = gif.DescriptorOffset();
    const struct {
        const char *name;
        size_t length;
        int16_t status;
    } cases[] = {{"just the separator", at + 1, ERR_BAD_GIF},
                 {"inside the image descriptor", at + 5, ERR_BAD_GIF},
                 {"before the image flags", at + 9, ERR_BAD_GIF},
                 {"inside the local table", at + 10 + 5, ERR_BAD_GIF},
                 {"before the minimum code size", gif.CodeSizeOffset(), ERR_BAD_GIF},
                 {"just the minimum code size", gif.CodeSizeOffset() + 1, ERR_NONE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GifStreamInfo info;
        std::memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(c.status, ReadInfoOf(Prefix(whole, c.length), &info));
        // The record is filled completely or not at all: the screen's width and height are present
        // in each of the cut files, yet they come back as 0 when the image part is incomplete.
        const bool gathered = c.status == ERR_NONE;
        EXPECT_EQ(gathered ? 2 : 0, info.width);
        EXPECT_EQ(gathered ? 3 : 0, info.height);
        EXPECT_EQ(gathered ? 2 : 0, info.minCodeSize);
        EXPECT_EQ(gathered ? 8 : 0, info.bitsPerPixel);
    }
}

TEST_F(GifInfoTest, FailedOpenLeavesTheRecord) {
    GifStreamInfo info{};
    SmallGif gif;
    gif.screenFlags = 0x87;
    // This good read also leaves a valid file at path, which the second half of the test needs:
    // there the open must fail because of the recorded error and not for want of a file.
    ASSERT_EQ(ERR_NONE, ReadInfoOf(gif.Build(), &info));
    ASSERT_EQ(768, info.colorTableBytes);

    std::memset(&info, 0xAB, sizeof info);
    Channel missing(dir.File("missing.gif"));
    EXPECT_EQ(ERR_OPEN_SOURCE, ReadGifInfo(missing.Handle(), &info));
    EXPECT_EQ(0xABAB, info.width);
    // The field is signed, so the fill pattern reads as a negative number; without the cast the
    // comparison with 0xABAB, a positive int, would fail.
    EXPECT_EQ(static_cast<int16_t>(0xABAB), info.colorTableBytes);
    EXPECT_EQ(-1, missing.FileHandle());

    // An open the system grants but that reports an earlier error: no close follows.
    Channel recorded(path);
    // The earlier error is planted before the call. ReadGifInfo still answers ERR_OPEN_SOURCE and
    // does not pass ERR_PARAM on.
    recorded.Body()->lastError = ERR_PARAM;
    EXPECT_EQ(ERR_OPEN_SOURCE, ReadGifInfo(recorded.Handle(), &info));
    EXPECT_EQ(0xABAB, info.width);
    // The file handle exists although the call failed, so a caller cannot take ERR_OPEN_SOURCE to
    // mean that the channel is closed.
    EXPECT_NE(-1, recorded.FileHandle());
}

TEST_F(GifInfoTest, SkipSubBlocksStepsOverAChainByItsLengths) {
    // A walk that began at offset 0 instead of 2 would take 0xAA for a length of 170.
    const Bytes lead = {0xAA, 0xBB};  // the chain begins at offset 2
    const struct {
        const char *name;
        Bytes chain;
        int32_t next;
    } cases[] = {{"terminator only", {0x00}, 3},
                 {"one sub-block", Chain({3}), 2 + 5},
                 {"longest sub-blocks", Chain({255, 255}), 2 + 2 * 256 + 1},
                 {"data that looks like lengths", Chain({4}, 0x00), 2 + 6},
                 {"cut inside the data", {0x05, 1, 2}, -1},
                 {"cut before the terminator", {0x01, 9}, -1},
                 {"nothing", {}, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path, Concat({lead, c.chain}));
        Channel channel(path);
        ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
        // The answer is the offset just past the terminator: for Chain({3}) that is 2 + 1 + 3 + 1
        // = 7. In the case with zero data bytes the terminator is at 7 and the answer is 8; taking
        // the first data byte for a length would give 4. If the file ends before a terminator the
        // answer is -1.
        EXPECT_EQ(c.next, SkipSubBlocks(channel.Handle(), 2));
        EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    }
}
