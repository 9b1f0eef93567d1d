// write through the tool: 8-bit indexed BMP and indexed PNG files become GIF files that read
// back identical; files it cannot read are refused before the module is called. Truecolour
// inputs are tool_quantise_test.cpp's.
#include <png.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "giffilter/status.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

// Compares indices as well as colours, so a writer that reordered the palette would fail even if
// the picture looked the same. The ASSERT lines return from this helper alone; the calling test
// then goes on with its next statement.
void ExpectGifHolds(const std::string &gif, const TestImage &expected) {
    const PeerImage peer = PeerDecode(gif);
    ASSERT_TRUE(peer.ok) << peer.error;
    EXPECT_EQ(expected.width, peer.width);
    EXPECT_EQ(expected.height, peer.height);
    EXPECT_EQ(expected.rows, peer.indices);
    // The colour table has 256 entries: the image's palette, then black.
    ASSERT_EQ(256u, peer.palette.size());
    // An image of 4 colours is checked as 4 entries of its own and 252 of black.
    for (size_t i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        const Rgb entry = i < expected.palette.size() ? expected.palette[i] : Rgb{0, 0, 0};
        EXPECT_EQ(entry, peer.palette[i]);
    }
}

// Four pixels to a byte, as a 2-bit indexed PNG stores them.
TestImage PackedTwoBit(const TestImage &image) {
    // The copy keeps the size and palette; only the bit depth and the rows change. Pixels are read
    // from the original below, because the copy's rows are cleared first.
    TestImage packed = image;
    packed.bitCount = 2;
    // Rounded up to whole bytes, so a last byte may be partly used: 19 pixels take (19 + 3) / 4 =
    // 5 bytes, the fifth holding three pixels and two zero bits.
    const size_t rowBytes = (static_cast<size_t>(image.width) + 3) / 4;
    packed.rows.assign(rowBytes * image.height, 0);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // The leftmost pixel takes the top two bits: x = 5 goes to byte 1 of its row, shifted
            // left by 6 - 2 * 1 = 4. The OR relies on the rows starting as zeros, and an index
            // above 3 would spill into its neighbour's bits.
            packed.rows[rowBytes * y + x / 4] |= static_cast<uint8_t>(image.At(x, y) << (6 - 2 * (x % 4)));
        }
    }
    return packed;
}

}  // namespace

// Every GIF is checked twice, first by the peer decoder and then through the tool's own read, so a
// mistake that the tool's writer and reader share would still show in the first check.
TEST(ToolWrite, BmpAndPngFilesBecomeGifFilesThatReadBackIdentical) {
    TempDir dir;
    const TestImage image = PatternImage(67, 41);
    const TestImage four = PatternImage(19, 7, 4);
    WriteFileBytes(dir.File("bottom-up.bmp"), BmpBytes(image));
    WriteFileBytes(dir.File("top-down.bmp"), BmpBytes(image, BmpOptions{true}));
    ASSERT_TRUE(WritePng(dir.File("indexed.png"), image, PNG_COLOR_TYPE_PALETTE, 8));
    ASSERT_TRUE(WritePng(dir.File("two-bit.png"), PackedTwoBit(four), PNG_COLOR_TYPE_PALETTE, 2));
    // The expected images are held by reference, so they must outlive the table. The 2-bit PNG is
    // compared with the unpacked image, because the decoded GIF has one index a pixel.
    const struct {
        const char *in;
        const TestImage &expected;
    } cases[] = {
        {"bottom-up.bmp", image},
        {"top-down.bmp", image},
        {"indexed.png", image},
        {"two-bit.png", four},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The input's full name stays in the output's, as in top-down.bmp.gif, so no case
        // overwrites another's GIF; back.bmp is written anew in every round.
        const std::string gif = dir.File(std::string(c.in) + ".gif");
        const ToolResult result = RunTool({"write", dir.File(c.in), gif});
        ASSERT_EQ(0, result.exitCode) << result.err;
        EXPECT_EQ("", result.err);
        EXPECT_NE(std::string::npos, result.out.find(gif + ": " + std::to_string(c.expected.width) + " x " +
                                                     std::to_string(c.expected.height) + " pixels from"));
        ExpectGifHolds(gif, c.expected);

        // And back through the module's reader: the same pixels and palette again.
        const ToolResult back = RunTool({"read", gif, dir.File("back.bmp")});
        ASSERT_EQ(0, back.exitCode) << back.err;
        TestImage read;
        ASSERT_TRUE(ReadBmp(dir.File("back.bmp"), &read));
        EXPECT_EQ(c.expected.rows, read.rows);
        // Only as many entries as the source palette has are compared; the black that fills up the
        // GIF's table is left out here.
        EXPECT_EQ(c.expected.palette,
                  std::vector<Rgb>(read.palette.begin(), read.palette.begin() + c.expected.palette.size()));
    }
}

TEST(ToolWrite, ARectangleWritesThatPartAlone) {
    TempDir dir;
    const TestImage image = PatternImage(50, 40);
    WriteFileBytes(dir.File("in.bmp"), BmpBytes(image));
    // Both corners belong to the rectangle, so 3,5,29,22 is 27 x 18 pixels. The second case gives
    // the same corners in reverse and must cut the same part; the third is the single pixel in the
    // bottom right corner.
    const struct {
        const char *rect;
        TestImage expected;
    } cases[] = {
        {"3,5,29,22", Crop(image, 3, 5, 29, 22)},
        {"29,22,3,5", Crop(image, 3, 5, 29, 22)},
        {"49,39,49,39", Crop(image, 49, 39, 49, 39)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rect);
        const ToolResult result = RunTool({"write", dir.File("in.bmp"), dir.File("part.gif"), "--rect", c.rect});
        ASSERT_EQ(0, result.exitCode) << result.err;
        ExpectGifHolds(dir.File("part.gif"), c.expected);
    }
}

// A request beyond the image or the module's limits is refused before the module is called, with
// the input's name; a place where the output cannot be made, with the output's, in the system's
// words. The output that was there stays as it was.
TEST(ToolWrite, RefusalsNameTheFileTheyConcern) {
    TempDir dir;
    WriteFileBytes(dir.File("in.bmp"), BmpBytes(PatternImage(50, 40)));
    WriteFileBytes(dir.File("wide.bmp"), BmpBytes(PatternImage(5000, 2)));
    // The messages leave out the temporary folder, which the loop puts in front, and are compared
    // whole. Exit code 1 stands for a request the image or the module's limits rule out, 2 for a
    // failure the system reports. Column 50 is the first one past an image whose columns end at
    // 49.
    const struct {
        const char *name;
        std::string in;
        std::string out;
        std::vector<std::string> options;
        int exitCode;
        std::string message;
    } cases[] = {
        {"a rectangle past the bitmap's right edge",
         "in.bmp",
         "out.gif",
         {"--rect", "0,0,50,10"},
         1,
         "in.bmp: --rect 0,0,50,10 reaches past the image's right edge: the image is 50 x 40 pixels (columns 0 to "
         "49, rows 0 to 39)"},
        {"a bitmap wider than the module writes",
         "wide.bmp",
         "out.gif",
         {},
         1,
         "wide.bmp: 5000 x 2, wider than the 4048 columns the module writes: --resize 4048x scales it to fit, "
         "--rect 0,0,4047,1 writes its left part"},
        {"a target in a missing folder", "in.bmp", "no/out.gif", {}, 2, "no/out.gif: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Planted again in every round, so that each case shows by itself that the earlier content
        // survived.
        WriteFileBytes(dir.File("out.gif"), {'o', 'l', 'd'});
        std::vector<std::string> arguments = {"write", dir.File(c.in), dir.File(c.out)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ToolResult result = RunTool(arguments);
        // EXPECT, not ASSERT, so that one case can report a wrong code, a wrong message and a
        // changed file together, and the later cases still run.
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_EQ("giffilter: " + dir.Path() + "/" + c.message + "\n", result.err);
        EXPECT_EQ((std::vector<uint8_t>{'o', 'l', 'd'}), ReadFileBytes(dir.File("out.gif")));
    }
    // The part the message names is written.
    const ToolResult part = RunTool({"write", dir.File("wide.bmp"), dir.File("left.gif"), "--rect", "0,0,4047,1"});
    EXPECT_EQ(0, part.exitCode) << part.err;
    // Columns 0 to 4047 are 4048, exactly the widest the module writes, so this also tests the
    // limit from its permitted side. The source picture is generated again, which relies on
    // PatternImage giving the same pixels for the same arguments.
    ExpectGifHolds(dir.File("left.gif"), Crop(PatternImage(5000, 2), 0, 0, 4047, 1));
}

// Each case is one broken or unsupported input. The run must exit with 2, name the input, give the
// reason and leave the earlier output untouched.
TEST(ToolWrite, InputsItCannotReadAreRefusedBeforeTheModuleIsCalled) {
    TempDir dir;
    const TestImage image = PatternImage(9, 5);
    const std::vector<uint8_t> good = BmpBytes(image);
    // The 16-bit and 32-bit images below are copied from this one after its palette is cleared, so
    // they have none either. Rows are sized as width times bytes a pixel times height.
    TestImage rgb = image;
    rgb.bitCount = 24;
    rgb.palette.clear();
    rgb.rows.assign(9 * 3 * 5, 0x40);
    TestImage shorts = rgb;
    shorts.bitCount = 16;
    shorts.rows.assign(9 * 2 * 5, 0x40);
    TestImage quads = rgb;
    quads.bitCount = 32;
    quads.rows.assign(9 * 4 * 5, 0x40);
    TestImage nibbles = image;
    nibbles.bitCount = 4;
    nibbles.palette.resize(16);
    // Nine 4-bit pixels need 4.5 bytes, so 5 a row, times 5 rows. The value 0x12 holds the indices
    // 1 and 2, both inside the 16-entry palette.
    nibbles.rows.assign(5 * 5, 0x12);

    std::vector<uint8_t> lowOffset = good;
    // The pixel data offset is a little-endian number starting at byte 10. The palette begins at
    // 14 + 40 = 54, after the two headers. The second byte is cleared too, because a 256-entry
    // palette would put the pixels at 54 + 1024 = 1078, which needs both bytes.
    lowOffset[10] = 54;  // inside the palette
    lowOffset[11] = 0;
    BmpOptions huge;
    // Both claims fit a signed 32-bit field, but their product, 6 * 10^13 bytes, does not fit 32
    // bits. The expected answer is that the file is truncated, so the size needed must be worked
    // out without wrapping round.
    huge.claimedWidth = 60000;
    huge.claimedHeight = 1000000000;
    BmpOptions manyColours;
    // More than the 256 colours that an 8-bit pixel can select.
    manyColours.colorsUsed = 1000;
    BmpOptions coreHeader;
    coreHeader.infoBytes = 12;
    BmpOptions twoPlanes;
    twoPlanes.planes = 2;
    BmpOptions rle;
    rle.compression = 1;
    BmpOptions noWidth;
    noWidth.claimedWidth = 0;
    BmpOptions noHeight;
    noHeight.claimedHeight = 0;
    BmpOptions gappedMask;
    gappedMask.compression = 3;
    // The first mask has bits 16 to 23 and 4 to 7, with a gap between. It also shares bits 4 to 7
    // with the third mask, so the expected message requires the gap to be reported ahead of the
    // overlap.
    gappedMask.masks = {0x00FF00F0, 0x0000FF00, 0x000000FF};
    BmpOptions overlappingMasks;
    overlappingMasks.compression = 3;
    // The first mask is one unbroken run, bits 8 to 23, and shares bits 8 to 15 with the second,
    // so only the overlap is left to refuse.
    overlappingMasks.masks = {0x00FFFF00, 0x0000FF00, 0x000000FF};
    BmpOptions noBlueMask;
    noBlueMask.compression = 3;
    noBlueMask.masks = {0x00FF0000, 0x0000FF00, 0};
    BmpOptions masksOf24Bits;
    masksOf24Bits.compression = 3;
    // These masks have no gap, overlap or empty entry, so the refusal comes from compression 3 on
    // 24-bit pixels, not from the masks.
    masksOf24Bits.masks = {0xFF0000, 0xFF00, 0xFF};

    ASSERT_TRUE(WritePng(dir.File("indexed.png"), image, PNG_COLOR_TYPE_PALETTE, 8));
    const std::vector<uint8_t> png = ReadFileBytes(dir.File("indexed.png"));
    // The half that is left still has the PNG signature, so the file is taken for a PNG and it is
    // libpng that refuses it.
    WriteFileBytes(dir.File("cut.png"), Prefix(png, png.size() / 2));
    std::vector<uint8_t> badCrc = png;
    // Eight bytes of signature, eight of chunk length and type and 13 of IHDR data put the
    // checksum at byte 29. Flipping all the bits of one byte makes sure it no longer matches.
    badCrc[8 + 8 + 13] ^= 0xFF;  // the IHDR chunk's checksum
    WriteFileBytes(dir.File("crc.png"), badCrc);
    // The name ends in .png but the content is a GIF header, and the expected message calls it a
    // GIF file: the type comes from the bytes, not the name.
    WriteFileBytes(dir.File("gif.png"), {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0});
    WriteFileBytes(dir.File("text.bmp"), {'h', 'e', 'l', 'l', 'o'});
    WriteFileBytes(dir.File("empty.bmp"), {});
    ASSERT_EQ(0, ::mkdir(dir.File("folder.bmp").c_str(), 0700));

    // The cuts fall in different parts of the file: 10 bytes end inside the 14-byte file header,
    // 30 inside the info header that ends at 54, and the last cut drops a single byte of the
    // pixels. The missing file has no bytes here and is not prepared above, so it never exists.
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;  // written to the input unless empty with a file prepared above
        const char *in;
        std::string message;
    } cases[] = {
        {"a 16-bit BMP", BmpBytes(shorts), "c.bmp", "a 16-bit BMP; write takes 8-, 24- and 32-bit BMPs"},
        {"a 4-bit BMP", BmpBytes(nibbles), "c.bmp", "a 4-bit BMP; write takes 8-, 24- and 32-bit BMPs"},
        {"a 32-bit BMP whose mask has a gap", BmpBytes(quads, gappedMask), "c.bmp", "not one run of bits"},
        {"a 32-bit BMP whose masks overlap", BmpBytes(quads, overlappingMasks), "c.bmp", "masks that overlap"},
        {"a 32-bit BMP without a blue mask", BmpBytes(quads, noBlueMask), "c.bmp", "masks that are empty"},
        {"a 24-bit BMP with masks", BmpBytes(rgb, masksOf24Bits), "c.bmp", "a compressed BMP (compression 3)"},
        {"an RLE BMP", BmpBytes(image, rle), "c.bmp", "a compressed BMP (compression 1)"},
        {"a BMP cut inside its file header", Prefix(good, 10), "c.bmp", "too short for a BMP file header"},
        {"a BMP cut inside its info header", Prefix(good, 30), "c.bmp", "truncated inside the BMP info header"},
        {"a BMP with a core header", BmpBytes(image, coreHeader), "c.bmp",
         "a BMP info header of 12 bytes is not supported"},
        {"a BMP of two planes", BmpBytes(image, twoPlanes), "c.bmp", "2 planes"},
        {"a BMP of width 0", BmpBytes(image, noWidth), "c.bmp", "BMP width 0 is not positive"},
        {"a BMP of height 0", BmpBytes(image, noHeight), "c.bmp", "BMP height 0 is not usable"},
        {"a BMP claiming a thousand colours", BmpBytes(image, manyColours), "c.bmp", "a palette of 1000 entries"},
        {"a BMP whose pixels start in its palette", lowOffset, "c.bmp", "the pixel data offset 54 lies inside"},
        {"a BMP claiming 60000 x 10^9 pixels", BmpBytes(image, huge), "c.bmp",
         "truncated: 60000 x 1000000000 pixels need"},
        {"a BMP cut inside its pixels", Prefix(good, good.size() - 1), "c.bmp", "truncated: 9 x 5 pixels need"},
        {"a PNG cut in half", {}, "cut.png", "cut.png: libpng refuses the file: "},
        {"a PNG with a broken checksum", {}, "crc.png", "crc.png: libpng refuses the file: IHDR: CRC error"},
        {"a GIF file", {}, "gif.png", "a GIF file; write takes PNG, BMP and JPEG files"},
        {"a text file", {}, "text.bmp", "not a PNG, BMP or JPEG file"},
        {"an empty file", {}, "empty.bmp", "not a PNG, BMP or JPEG file"},
        {"a directory", {}, "folder.bmp", "Is a directory"},
        {"a missing file", {}, "none.bmp", "No such file or directory"},
    };
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.empty()) WriteFileBytes(dir.File(c.in), c.bytes);
        WriteFileBytes(dir.File("out.gif"), old);
        const ToolResult result = RunTool({"write", dir.File(c.in), dir.File("out.gif")});
        EXPECT_EQ(2, result.exitCode);
        // The path and the reason are looked for separately and anywhere in the output, because
        // several expected messages give only the start or the middle of the tool's sentence.
        EXPECT_NE(std::string::npos, result.err.find(dir.File(c.in) + ": ")) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
        EXPECT_EQ(old, ReadFileBytes(dir.File("out.gif"))) << "the module was not called";
    }
}
