// read through the tool: BMP and PNG files that hold what READBITMAP decodes, rectangles, the
// module's limits, the answers probe, info and read share, transparency, cut images, the progress
// bar, and the refusals.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "giffilter/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

// Builds the path without looking for the file; the test that uses the corpus checks FileExists
// first and goes on without a file that isn't there.
std::string Corpus(const char *name) { return std::string(GIFFILTER_CORPUS_DIR) + "/gifs/" + name; }

// What the module itself decodes, called in this process: the reference for the tool's files.
struct ModuleRead {
    // Holds the first failure, or the result of READBITMAP once GETBITMAPINFO has succeeded.
    // Callers must check it before they use the image.
    int16_t status = ERR_NONE;
    TestImage image;
};

// The order of the two calls matters: GETBITMAPINFO gives the size from which the receiving bitmap
// is allocated, and READBITMAP then fills that bitmap. If the first call fails, the image stays
// empty. If the second fails, the image is still copied out, so only the status tells a good read
// from a bad one. The channel is local, so its scope ends before the caller starts the tool on the
// same file.
ModuleRead ReadWithModule(const std::string &path) {
    ModuleRead read;
    Channel channel(path);
    BitmapSize size{};
    read.status = GETBITMAPINFO(channel.Handle(), &size);
    if (read.status != ERR_NONE) return read;
    HostBitmap bitmap(size.width, size.height);
    BitmapRequest request = bitmap.Whole();
    read.status = READBITMAP(channel.Handle(), &request, nullptr);
    read.image.width = size.width;
    read.image.height = size.height;
    read.image.rows = bitmap.TopDownIndices();
    const std::vector<RGBQUAD> palette = bitmap.Palette();
    // The count is taken from the request after READBITMAP has run, and limits the copy to that
    // many entries. An RGBQUAD stores blue first, so the fields are named one by one to give Rgb
    // its red, green, blue order.
    for (int i = 0; i < request.paletteCount; ++i)
        read.image.palette.push_back(Rgb{palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue});
    return read;
}

// The tool's file holds the module's pixels, and its palette begins with the module's entries
// (it may go on, black, to cover indices beyond them).
void ExpectSameImage(const TestImage &expected, const TestImage &actual) {
    // Size and pixel mismatches are EXPECTs, so one run reports them all together.
    EXPECT_EQ(expected.width, actual.width);
    EXPECT_EQ(expected.height, actual.height);
    EXPECT_EQ(expected.rows, actual.rows);
    // Must stop here when the file's palette is the shorter one: the comparison below would
    // otherwise build a range past its end. ASSERT returns from this helper alone, so the calling
    // test goes on to its next step.
    ASSERT_GE(actual.palette.size(), expected.palette.size());
    EXPECT_EQ(expected.palette,
              std::vector<Rgb>(actual.palette.begin(), actual.palette.begin() + expected.palette.size()));
}

}  // namespace

// Each GIF is decoded three ways: by the module in this process, by the peer decoder, and by the
// tool into a BMP and a PNG. The first is checked against the second, and the tool's files against
// the first, so a failure shows which side went astray.
TEST(ToolRead, BmpAndPngHoldTheModulesBitmapAndPalette) {
    TempDir dir;
    // A built file with a local table on the image and one without any table (a grey ramp).
    GifLayout local;
    // At 8 bits per pixel a row of 21 takes 21 bytes, which a BMP pads to 24, so a reader or
    // writer that ignored the padding would shift the rows.
    local.width = 21;
    local.height = 11;
    local.globalTable = {{1, 2, 3}, {4, 5, 6}};
    local.localTable = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    // The square of an even i leaves 0 when divided by 4 and that of an odd i leaves 1, so the
    // pixels alternate between indices 0 and 1. As the width is odd, the second row starts with 1
    // (i = 21, 441 % 4 = 1), and neighbouring rows differ.
    for (int i = 0; i < 21 * 11; ++i) local.indices.push_back(static_cast<uint8_t>((i * i) % 4));
    WriteFileBytes(dir.File("local.gif"), BuildGif(local));
    // Copied from the first layout, so both files have the same pixels and differ in their tables
    // alone.
    GifLayout grey = local;
    grey.globalTable.clear();
    grey.localTable.clear();
    WriteFileBytes(dir.File("grey.gif"), BuildGif(grey));

    std::vector<std::string> files = {dir.File("local.gif"), dir.File("grey.gif")};
    // Copies: the module opens a file for exclusive use, and other test programs read the corpus too.
    for (const char *name : {"static_nontransparent.gif", "animated_loop_interlaced.gif", "static_transparent.gif"}) {
        // A corpus file that is absent is passed over; the two built files are tested in any case.
        if (!FileExists(Corpus(name))) continue;
        files.push_back(dir.File(name));
        WriteFileBytes(files.back(), ReadFileBytes(Corpus(name)));
    }
    for (const std::string &gif : files) {
        SCOPED_TRACE(gif);
        const ModuleRead reference = ReadWithModule(gif);
        ASSERT_EQ(ERR_NONE, reference.status);
        // giflib as a second opinion on the reference itself.
        const PeerImage peer = PeerDecode(gif);
        ASSERT_TRUE(peer.ok) << peer.error;
        // Only the pixels are compared with the peer, not the palette.
        EXPECT_EQ(peer.indices, reference.image.rows);
        for (const char *extension : {".bmp", ".png"}) {
            SCOPED_TRACE(extension);
            // The two output names are the same for every GIF, so from the second GIF on the tool
            // writes over the output of the one before.
            const std::string out = dir.File(std::string("out") + extension);
            const ToolResult result = RunTool({"read", gif, out});
            ASSERT_EQ(0, result.exitCode) << result.err;
            // No progress bar when standard error is a pipe, and no note but the one a BMP of a
            // transparent image gets and the one an animation gets.
            const bool transparent = gif == dir.File("static_transparent.gif") && std::string(extension) == ".bmp";
            const bool animated = gif == dir.File("animated_loop_interlaced.gif");
            // One line is expected for each note. The transparent GIF gives 1 for its BMP and 0
            // for its PNG, the animated one gives 1 for both, and the others give 0. The exact
            // count also catches a stray message that the searches below would miss.
            EXPECT_EQ(static_cast<long>(transparent) + static_cast<long>(animated),
                      std::count(result.err.begin(), result.err.end(), '\n'))
                << result.err;
            if (transparent) EXPECT_NE(std::string::npos, result.err.find("is not kept in a BMP file")) << result.err;
            if (animated) EXPECT_NE(std::string::npos, result.err.find(": note: the first of its ")) << result.err;
            EXPECT_NE(std::string::npos, result.out.find(out + ": " + std::to_string(reference.image.width) + " x " +
                                                         std::to_string(reference.image.height) + " pixels"));
            TestImage image;
            ASSERT_TRUE(std::string(extension) == ".bmp" ? ReadBmp(out, &image) : ReadIndexedPng(out, &image));
            // Files stay at 8 bits per pixel even when the image uses just a few colours, as the
            // built ones do.
            EXPECT_EQ(8, image.bitCount);
            ExpectSameImage(reference.image, image);
        }
    }
}

// The corners of a rectangle are both included: 5,3,24,17 is 24 - 5 + 1 = 20 columns by 17 - 3 + 1
// = 15 rows, and 39,0,39,0 is a single pixel in the top right corner of the 40 x 30 image.
TEST(ToolRead, ARectangleGivesTheRectangleAlone) {
    TempDir dir;
    GifLayout layout;
    layout.width = 40;
    layout.height = 30;
    // A full table in which no two entries are alike, since red is the index itself: entry 5 is
    // (5, 250, 7). A palette that was shifted or reordered would not compare equal.
    layout.globalTable.resize(256);
    for (int i = 0; i < 256; ++i)
        layout.globalTable[i] = Rgb{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7};
    const TestImage pattern = PatternImage(40, 30);
    layout.indices = pattern.rows;
    const std::string gif = dir.File("pattern.gif");
    WriteFileBytes(gif, BuildGif(layout));
    // The GIF is written with the table built above and not with the pattern's own palette, so the
    // reference has to take that table too before it is cropped.
    TestImage whole = pattern;
    whole.palette = layout.globalTable;

    const struct {
        const char *name;
        std::string rect;
        TestImage expected;
    } cases[] = {
        {"inside", "5,3,24,17", Crop(whole, 5, 3, 24, 17)},
        {"corners reversed", "24,17,5,3", Crop(whole, 5, 3, 24, 17)},
        {"one pixel", "39,0,39,0", Crop(whole, 39, 0, 39, 0)},
        {"the bottom right corner", "30,20,39,29", Crop(whole, 30, 20, 39, 29)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult result = RunTool({"read", gif, dir.File("part.png"), "--rect", c.rect});
        ASSERT_EQ(0, result.exitCode) << result.err;
        // Reading a part that was asked for is a plain success, with no note about the rest of the
        // image.
        EXPECT_EQ("", result.err);
        TestImage image;
        ASSERT_TRUE(ReadIndexedPng(dir.File("part.png"), &image));
        ExpectSameImage(c.expected, image);
    }
}

// Exit code 1 stands for an input or a rectangle the tool refuses, 2 for an error from the system
// such as a missing file or a directory in a file's place.
TEST(ToolRead, RefusalsNameTheFileAndLeaveNoOutput) {
    TempDir dir;
    WriteFileBytes(dir.File("text.gif"), {'n', 'o', 't', ' ', 'a', ' ', 'G', 'I', 'F'});
    // No pixels or tables are given here, as the cases that use this file are refused for their
    // rectangle or their output path.
    GifLayout small;
    small.width = 40;
    small.height = 30;
    WriteFileBytes(dir.File("small.gif"), BuildGif(small));
    GifLayout wide;
    wide.width = 5000;
    wide.height = 2;
    WriteFileBytes(dir.File("wide.gif"), BuildGif(wide));
    GifLayout widest;
    widest.width = 65535;
    widest.imageData = Bytes{0};  // never decoded: the tool refuses the size first
    WriteFileBytes(dir.File("widest.gif"), BuildGif(widest));
    // One directory serves two cases: as the input that cannot be read and as the output that
    // cannot be written.
    ASSERT_EQ(0, ::mkdir(dir.File("taken.png").c_str(), 0700));
    // The rectangle offered ends at the last column the module reads, 4048 - 1 = 4047, and at the
    // image's last row, 2 - 1 = 1 for the 5000 x 2 file. The file of one row therefore needs its
    // own text, ending in 0.
    const std::string limit = "wider than the 4048 columns the module reads: --rect 0,0,4047,1 reads its left part";
    // Paths are relative to the temporary directory. A rectangle with reversed corners is judged
    // by its sorted corners but quoted as typed: 0,30,5,0 covers rows 0 to 30 and passes the last
    // row, 29, yet the message repeats 0,30,5,0. The image's edge and the module's limit are
    // separate refusals: column 4500 lies inside an image 5000 wide but beyond column 4047.
    const struct {
        const char *name;
        std::string in;
        std::string out;
        std::vector<std::string> options;
        int exitCode;
        std::string message;
    } cases[] = {
        {"not a GIF file",
         "text.gif",
         "out.png",
         {},
         1,
         "text.gif: not a GIF file: it does not begin with a GIF signature " + StatusTag(ERR_NOT_GIF)},
        {"wider than the module reads", "wide.gif", "out.bmp", {}, 1, "wide.gif: 5000 x 2, " + limit},
        {"far wider, rows too long for a request's stride",
         "widest.gif",
         "out.png",
         {},
         1,
         "widest.gif: 65535 x 1, wider than the 4048 columns the module reads: --rect 0,0,4047,0 reads its left part"},
        {"a rectangle past the right and bottom edges",
         "small.gif",
         "out.png",
         {"--rect", "30,25,44,32"},
         1,
         "small.gif: --rect 30,25,44,32 reaches past the image's right and bottom edges: the image is 40 x 30 "
         "pixels (columns 0 to 39, rows 0 to 29)"},
        {"a rectangle past the bottom edge, corners reversed",
         "small.gif",
         "out.png",
         {"--rect", "0,30,5,0"},
         1,
         "small.gif: --rect 0,30,5,0 reaches past the image's bottom edge"},
        {"a rectangle wholly outside the image",
         "small.gif",
         "out.png",
         {"--rect", "200,200,300,300"},
         1,
         "small.gif: --rect 200,200,300,300 reaches past the image's right and bottom edges"},
        {"a rectangle inside the image, beyond the module's columns",
         "wide.gif",
         "out.png",
         {"--rect", "0,0,4500,1"},
         1,
         "wide.gif: --rect 0,0,4500,1 reaches column 4500; the module reads columns 0 to 4047 only"},
        {"a missing input", "none.gif", "out.png", {}, 2, "none.gif: No such file or directory"},
        {"an input that is a directory", "taken.png", "out.png", {}, 2, "taken.png: Is a directory"},
        {"an output in a missing directory", "small.gif", "no/out.png", {}, 2, "no/out.png: No such file or directory"},
        {"an output that is a directory", "small.gif", "taken.png", {}, 2, "taken.png: Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"read", dir.File(c.in), dir.File(c.out)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ToolResult result = RunTool(arguments);
        EXPECT_EQ(c.exitCode, result.exitCode);
        // A search and not an equality, so a case may give just the beginning of a longer message,
        // as the later rectangle cases do.
        EXPECT_NE(std::string::npos, result.err.find("giffilter: " + dir.Path() + "/" + c.message)) << result.err;
        // Both names are checked because the cases write to either; the directory taken.png is
        // there by design and is left out.
        EXPECT_FALSE(FileExists(dir.File("out.png")) || FileExists(dir.File("out.bmp")));
    }
}

// The module's limits: info marks an image it cannot read whole with the --rect that reads its
// part, read refuses it with the same words, and reads that part when asked.
TEST(ToolRead, AnImageBeyondTheModulesLimitsIsMarkedRefusedAndReadInPart) {
    TempDir dir;
    const TestImage pattern = PatternImage(5000, 3);
    GifLayout wide;
    wide.width = 5000;
    wide.height = 3;
    wide.globalTable = pattern.palette;
    wide.indices = pattern.rows;
    WriteFileBytes(dir.File("wide.gif"), BuildGif(wide));
    GifLayout tall;
    tall.width = 2;
    tall.height = 40000;
    WriteFileBytes(dir.File("tall.gif"), BuildGif(tall));
    GifLayout both;
    // One column and one row more than the limits of 4048 and 32768, so this file also pins down
    // where they lie.
    both.width = 4049;
    both.height = 32769;
    // A single byte in place of the encoded pixels spares the test from building 4049 x 32769,
    // over 132 million, of them. Both commands are expected to answer from the size and not from
    // the image data.
    both.imageData = Bytes{0};
    WriteFileBytes(dir.File("both.gif"), BuildGif(both));
    // Each reason is stored once and compared with both commands, which keeps their wording the
    // same. The rectangle in it ends one below the smaller of the image's size and the limit in
    // each direction: 5000 x 3 gives 4047,2 and 2 x 40000 gives 1,32767.
    const struct {
        const char *name;
        const char *size;
        const char *why;
    } cases[] = {
        {"wide.gif", "5000 x 3", "wider than the 4048 columns the module reads: --rect 0,0,4047,2 reads its left part"},
        {"tall.gif", "2 x 40000", "taller than the 32768 rows the module reads: --rect 0,0,1,32767 reads its top part"},
        {"both.gif", "4049 x 32769",
         "wider than the 4048 columns and taller than the 32768 rows the module reads: --rect 0,0,4047,32767 reads "
         "its top left part"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string gif = dir.File(c.name);
        const ToolResult info = RunTool({"info", gif});
        // Being too large for the module is not a failure for info, which still reports the size
        // and exits with 0; read exits with 1 on the same file.
        EXPECT_EQ(0, info.exitCode);
        EXPECT_EQ(gif + ": " + c.size + ", 8 bits per pixel (" + c.why + ")\n", info.out);
        const ToolResult read = RunTool({"read", gif, dir.File("out.png")});
        EXPECT_EQ(1, read.exitCode);
        EXPECT_EQ("giffilter: " + gif + ": " + c.size + ", " + c.why + "\n", read.err);
        EXPECT_FALSE(FileExists(dir.File("out.png")));
    }
    // The part the message names is read.
    const ToolResult part = RunTool({"read", dir.File("wide.gif"), dir.File("left.png"), "--rect", "0,0,4047,2"});
    ASSERT_EQ(0, part.exitCode) << part.err;
    TestImage left;
    ASSERT_TRUE(ReadIndexedPng(dir.File("left.png"), &left));
    // The expected part is 4048 x 3: the first 4048 of the 5000 columns, and all the rows.
    TestImage expected = Crop(pattern, 0, 0, 4047, 2);
    ExpectSameImage(expected, left);
    // And the help gives the limits.
    const ToolResult help = RunTool({"help", "read"});
    for (const char *limit : {"4048 x 32768 pixels", "columns 0 to 4047", "rows 0 to 32767"}) {
        EXPECT_NE(std::string::npos, help.out.find(limit)) << limit;
    }
}

// probe, info and read ask the module the same question first (GETBITMAPVALID), so a file is a
// GIF file to all three or to none; what the module refuses later is said in words.
TEST(ToolRead, ProbeInfoAndReadAgreeOnOddHeaders) {
    TempDir dir;
    GifLayout layout;
    layout.width = 3;
    layout.height = 2;
    layout.indices = {0, 1, 0, 1, 0, 1};
    layout.globalTable = {{0, 0, 0}, {255, 255, 255}};
    const Bytes good = BuildGif(layout);
    // Overwrites the six bytes of signature and version in a copy, leaving the good file as it was
    // for the next case. The text passed in must have at least six characters, since six are
    // copied whatever its length.
    const auto withHeader = [&](const char *header) {
        Bytes bytes = good;
        std::copy(header, header + 6, bytes.begin());
        return bytes;
    };
    const std::string notGif = "not a GIF file: it does not begin with a GIF signature " + StatusTag(ERR_NOT_GIF);
    // Begins with a space so that it can be appended directly to a sentence.
    const std::string badGif = " " + StatusTag(ERR_BAD_GIF);
    // The cut lengths follow the GIF layout: 6 bytes of signature and version and 7 of screen
    // descriptor make 13, and a global table of two colours adds 2 x 3 = 6. A prefix of 12 thus
    // lacks one byte of the header, and one of 13 + 6 stops just where the first block would
    // begin.
    const struct {
        const char *name;
        Bytes bytes;
        bool gif;          // what probe says
        std::string info;  // info's line on standard output, or its refusal on standard error
        std::string read;  // "" when read writes the image, else its refusal
    } cases[] = {
        {"GIF89a", good, true, "3 x 2, 8 bits per pixel", ""},
        {"GIF87a", withHeader("GIF87a"), true, "3 x 2, 8 bits per pixel", ""},
        {"GIF90a", withHeader("GIF90a"), false, notGif, notGif},
        {"gif89a", withHeader("gif89a"), false, notGif, notGif},
        {"GIF87b", withHeader("GIF87b"), false, notGif, notGif},
        {"GIF8 alone", Prefix(good, 4), false, notGif, notGif},
        {"GIF89 alone", Prefix(good, 5), false, notGif, notGif},
        {"an empty file", {}, false, notGif, notGif},
        {"GIF8Za: the version the module's read refuses", withHeader("GIF8Za"), true,
         "3 x 2, 8 bits per pixel (its version GIF8Za is neither GIF87a nor GIF89a, the two the module reads)",
         "its version GIF8Za is neither GIF87a nor GIF89a, the two the module reads" + badGif},
        {"the header cut at 12 bytes", Prefix(good, 12), true,
         "the file ends inside its header, after 12 of the 13 bytes of its signature, version and screen descriptor" +
             badGif,
         "the file ends inside its header, after 12 of the 13 bytes of its signature, version and screen descriptor" +
             badGif},
        {"a header and screen alone", Prefix(good, 13 + 6), true, "the file ends before its first image" + badGif,
         "the file ends before its first image" + badGif},
        {"a trailer before any image",
         [&] {
             // Header and colour table, followed by 0x3B, the byte that ends a GIF file, where the
             // image should start.
             Bytes bytes = Prefix(good, 13 + 6);
             bytes.push_back(0x3B);
             return bytes;
         }(),
         true, "the file holds no image: its trailer comes first" + badGif,
         "the file holds no image: its trailer comes first" + badGif},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string gif = dir.File("odd.gif");
        WriteFileBytes(gif, c.bytes);
        const ToolResult probe = RunTool({"probe", gif});
        // For probe, "not GIF" is an answer as well as an exit code: the line goes to standard
        // output in both cases.
        EXPECT_EQ(c.gif ? 0 : 1, probe.exitCode);
        EXPECT_EQ(gif + (c.gif ? ": GIF\n" : ": not GIF\n"), probe.out);

        const ToolResult info = RunTool({"info", gif});
        // A size such as "3 x 2" marks the text as info's normal line; the refusals in the table
        // hold no " x ". The choice decides the exit code and which stream has the text, while the
        // other stream must be empty. GIF8Za counts as sized: info succeeds with a remark, and
        // read refuses the file.
        const bool sized = c.info.find(" x ") != std::string::npos;
        EXPECT_EQ(sized ? 0 : 1, info.exitCode);
        EXPECT_EQ(sized ? gif + ": " + c.info + "\n" : "", info.out);
        EXPECT_EQ(sized ? "" : "giffilter: " + gif + ": " + c.info + "\n", info.err);

        const std::string png = dir.File("odd.png");
        // Even with -q a refusal has to appear on standard error in full.
        const ToolResult read = RunTool({"read", "-q", gif, png});
        EXPECT_EQ(c.read.empty() ? 0 : 1, read.exitCode);
        EXPECT_EQ(c.read.empty() ? "" : "giffilter: " + gif + ": " + c.read + "\n", read.err);
        EXPECT_EQ(c.read.empty(), FileExists(png));
        // Needed because the next case uses the same name: a PNG left by a successful read would
        // make the following refusal look as if it had written output.
        std::remove(png.c_str());
        // Not a GIF file to probe is not one to the others; a GIF file to info is one to probe.
        EXPECT_EQ(!c.gif, c.info == notGif);
        EXPECT_EQ(!c.gif, c.read == notGif);
    }
}

// The first image's transparent colour becomes the PNG's tRNS entry, as libpng reads it back: that
// entry's alpha 0, the entries before it opaque. A BMP keeps none, and says so.
TEST(ToolRead, TheFirstImagesTransparentColourBecomesThePngsTrnsEntry) {
    TempDir dir;
    GifLayout layout;
    layout.width = 6;
    layout.height = 4;
    const TestImage pattern = PatternImage(6, 4, 8);
    layout.globalTable = pattern.palette;
    layout.indices = pattern.rows;
    // The four bytes of a graphic control are its flags, a delay in two bytes and the transparent
    // index. Bit 0 of the flags says whether the index counts, so flags 0x00 with index 5 means no
    // transparent colour.
    const auto control = [](uint8_t flags, uint8_t index) { return Extension(0xF9, {Bytes{flags, 0, 0, index}}); };
    const Bytes comment = Extension(0xFE, {Bytes{'h', 'i'}});
    const struct {
        const char *name;
        std::vector<Bytes> blocks;  // before the first image
        int transparent;            // -1 for none
    } cases[] = {
        {"index 5", {control(0x01, 5)}, 5},
        {"index 0, after a comment", {comment, control(0x01, 0)}, 0},
        {"the last of two graphic controls", {control(0x01, 2), control(0x01, 6)}, 6},
        {"a graphic control without its transparency flag", {control(0x00, 5)}, -1},
        {"an index beyond the palette the file holds", {control(0x01, 200)}, -1},
        {"no graphic control", {}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GifLayout withBlocks = layout;
        withBlocks.blocksBeforeImage = c.blocks;
        const std::string gif = dir.File("t.gif");
        WriteFileBytes(gif, BuildGif(withBlocks));
        const ToolResult png = RunTool({"read", gif, dir.File("t.png")});
        ASSERT_EQ(0, png.exitCode) << png.err;
        EXPECT_EQ("", png.err);
        TestImage image;
        ASSERT_TRUE(ReadIndexedPng(dir.File("t.png"), &image));
        EXPECT_EQ(pattern.rows, image.rows);
        std::vector<uint8_t> alphas;
        ASSERT_TRUE(ReadPngTransparency(dir.File("t.png"), &alphas));
        std::vector<uint8_t> expected;
        // For index 5 this gives six entries, five of 255 and then 0; for index 0 it gives the
        // single entry 0. With -1 the list stays empty, meaning the PNG has no transparency
        // entries. That holds for index 200 too, as a PNG may not list more alphas than it has
        // palette entries.
        if (c.transparent >= 0) {
            expected.assign(static_cast<size_t>(c.transparent) + 1, 255);
            expected.back() = 0;
        }
        EXPECT_EQ(expected, alphas);

        const ToolResult bmp = RunTool({"read", gif, dir.File("t.bmp")});
        ASSERT_EQ(0, bmp.exitCode) << bmp.err;
        // The whole of standard error is compared, so an image without a usable transparent colour
        // must get no note at all, and the others the one note with their index.
        EXPECT_EQ(c.transparent < 0 ? ""
                                    : "giffilter: " + gif + ": note: its transparent colour, index " +
                                          std::to_string(c.transparent) + ", is not kept in a BMP file\n",
                  bmp.err);
    }
}

// An image whose data run out is refused with no output, unless --partial writes what was decoded;
// info tells before.
TEST(ToolRead, ACutImageIsRefusedUnlessPartialIsGiven) {
    TempDir dir;
    GifLayout layout;
    layout.width = 20;
    layout.height = 10;
    const TestImage pattern = PatternImage(20, 10, 16);
    layout.globalTable = pattern.palette;
    layout.indices = pattern.rows;
    const Bytes whole = BuildGif(layout);
    const std::string gif = dir.File("cut.gif");
    // Half of the image data: the first rows are there, the rest is not.
    const size_t at = ImageDescriptorOffset(whole);
    // The cut is measured from the image descriptor onwards, which leaves the header and the
    // colour table complete. The size and the palette can still be read, and just the pixels run
    // out.
    WriteFileBytes(gif, Prefix(whole, at + (whole.size() - at) / 2));
    const std::string png = dir.File("cut.png");
    // The output exists beforehand with known bytes. After the refusal they must still be there,
    // which shows that the tool doesn't empty or replace the file before it knows that the read
    // succeeded.
    WriteFileBytes(png, {'o', 'l', 'd'});

    EXPECT_EQ(gif +
                  ": 20 x 10, 8 bits per pixel (its image data end before the image does: read refuses it, and "
                  "--partial reads what there is)\n",
              RunTool({"info", gif}).out);
    const ToolResult refused = RunTool({"read", gif, png});
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_EQ("giffilter: " + gif +
                  ": its image data end or break before the last pixel; --partial writes what "
                  "was decoded " +
                  StatusTag(ERR_BAD_GIF) + "\n",
              refused.err);
    EXPECT_EQ((Bytes{'o', 'l', 'd'}), ReadFileBytes(png));

    const ToolResult partial = RunTool({"read", gif, png, "--partial"});
    EXPECT_EQ(0, partial.exitCode) << partial.err;
    EXPECT_NE(std::string::npos, partial.err.find(gif + ": warning: its image data end or break before the last "
                                                        "pixel; what was decoded is written"))
        << partial.err;
    TestImage image;
    ASSERT_TRUE(ReadIndexedPng(png, &image));
    // Has to hold before the iterator arithmetic below, which takes the first and the last 20
    // entries, one row of 20 pixels each.
    ASSERT_EQ(pattern.rows.size(), image.rows.size());
    // The first row is whole, the last filled.
    EXPECT_TRUE(std::equal(pattern.rows.begin(), pattern.rows.begin() + 20, image.rows.begin()));
    // Pixels that were never decoded come out as index 255.
    EXPECT_EQ(std::vector<uint8_t>(20, 255), std::vector<uint8_t>(image.rows.end() - 20, image.rows.end()));
}

// The bar's redraws: each "\\r" starts one, and "\\033[K" erases what a longer one left. The
// terminal turns each "\\n" into "\\r\\n".
std::vector<std::string> BarFrames(std::string err) {
    // Drops the carriage return of each line end first, as it would otherwise be taken for the
    // start of a redraw. After the erase, the position points at the newline, from where the
    // search goes on.
    for (size_t at = err.find("\r\n"); at != std::string::npos; at = err.find("\r\n", at)) err.erase(at, 1);
    std::vector<std::string> frames;
    size_t start = err.find('\r');
    while (start != std::string::npos) {
        // A frame runs to the next carriage return, to a newline or to the end of the text,
        // whichever comes first.
        const size_t end = err.find_first_of("\r\n", start + 1);
        std::string frame = err.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        const size_t erase = frame.find("\033[K");
        // Cuts the frame from the erase sequence to its end, so that its length is the number of
        // characters on the screen.
        if (erase != std::string::npos) frame.erase(erase);
        frames.push_back(frame);
        // A carriage return that ends one frame also starts the next; after a newline the search
        // skips ordinary text up to the next one. Two redraws, "ab" with the erase sequence and
        // then "abc" with a newline, give the frames "ab" and "abc". When the text has ended, the
        // search finds nothing and the loop stops.
        start = end != std::string::npos && err[end] == '\r' ? end : err.find('\r', end);
    }
    return frames;
}

// The same read is run three times; the bar needs both a terminal on standard error and the
// absence of --quiet. Without it, standard error has to be empty.
TEST(ToolRead, TheProgressBarIsDrawnOnlyOnATerminal) {
    TempDir dir;
    GifLayout layout;
    layout.width = 30;
    layout.height = 50;
    const std::string gif = dir.File("bar.gif");
    WriteFileBytes(gif, BuildGif(layout));
    const struct {
        const char *name;
        bool terminal;
        std::vector<std::string> options;
        bool bar;
    } cases[] = {
        {"a pipe", false, {}, false},
        {"a terminal", true, {}, true},
        {"a terminal, quiet", true, {"--quiet"}, false},
    };
    // Skips the whole test, the pipe case included, when the system has no pseudo-terminal.
    if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal to draw the bar on";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"read", gif, dir.File("bar.bmp")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ToolProcess process(arguments, RunOptions{c.terminal, "", ""});
        const ToolResult result = process.Wait();
        ASSERT_EQ(0, result.exitCode) << result.err;
        if (c.bar) {
            EXPECT_NE(std::string::npos, result.err.find("bar.gif [")) << result.err;
            EXPECT_NE(std::string::npos, result.err.find("] 100%")) << result.err;
        } else {
            EXPECT_EQ("", result.err);
        }
    }
}

// The bar fits the terminal: no redraw takes its last column, so none wraps; the bar grows with
// the width, and the file's name gives way before the bar does. 100% is shown once, last, when
// the PNG has been written and has its name.
TEST(ToolRead, TheBarFitsTheTerminalAndReachesFullOnlyWithTheOutputWritten) {
    if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal to draw the bar on";
    TempDir dir;
    const TestImage pattern = PatternImage(600, 400);
    const std::string gif = dir.File("pattern-picture.gif");
    ASSERT_TRUE(PeerEncode(gif, 600, 400, pattern.rows, pattern.palette));
    // Carries the bar's length from one width to the next. The widths must stay in rising order,
    // as each bar has to be strictly longer than the one before.
    size_t lastBar = 0;
    for (const int columns : {40, 60, 120}) {
        SCOPED_TRACE(columns);
        const std::string png = dir.File("bar" + std::to_string(columns) + ".png");
        RunOptions options{true, "", ""};
        options.columns = columns;
        ToolProcess process({"read", gif, png}, options);
        ASSERT_TRUE(process.WaitForStderr("100%", 120));
        // Checked as soon as 100% is seen and before waiting for the tool to finish: once it has
        // exited, the file would be there in any case and the check would say nothing about the
        // order.
        EXPECT_TRUE(FileExists(png)) << "100% before the output was written";
        const ToolResult result = process.Wait();
        ASSERT_EQ(0, result.exitCode) << result.err;
        const std::vector<std::string> frames = BarFrames(result.err);
        // Asks for several redraws, so that the checks below see a bar that moved and not one
        // final frame.
        ASSERT_GT(frames.size(), 3u) << result.err;
        // Strictly less than the width: at 40 columns a frame may have at most 39 characters.
        for (const std::string &frame : frames) EXPECT_LT(frame.size(), static_cast<size_t>(columns)) << frame;
        size_t full = 0;
        for (const std::string &frame : frames) full += frame.find("100%") != std::string::npos ? 1 : 0;
        EXPECT_EQ(1u, full);
        const std::string &last = frames.back();
        EXPECT_NE(std::string::npos, last.find("] 100%")) << last;
        // Position 0, so the frame has to begin with this word.
        EXPECT_EQ(0u, last.find("reading ")) << last;
        // The name keeps its end when it gives way.
        EXPECT_NE(std::string::npos, last.find(columns == 120 ? "/pattern-picture.gif [" : "...")) << last;
        EXPECT_NE(std::string::npos, last.find("gif [")) << last;
        // The filled part of the bar is counted by its marks. The last frame is at 100%, which
        // makes the counts of different terminals comparable.
        const size_t bar = static_cast<size_t>(std::count(last.begin(), last.end(), '#'));
        EXPECT_GT(bar, lastBar) << last;
        lastBar = bar;
        EXPECT_EQ(0u, result.out.find(png + ": 600 x 400 pixels, ")) << result.out;
    }
}

// A terminal made narrower while the tool runs gets narrower redraws from then on.
TEST(ToolRead, TheBarFollowsTheTerminalsWidth) {
    if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal to draw the bar on";
    TempDir dir;
    // Six million pixels give the tool enough work to be still drawing when the terminal is
    // resized below.
    const TestImage pattern = PatternImage(3000, 2000);
    const std::string gif = dir.File("wide.gif");
    ASSERT_TRUE(PeerEncode(gif, 3000, 2000, pattern.rows, pattern.palette));
    RunOptions options{true, "", ""};
    options.columns = 120;
    ToolProcess process({"read", gif, dir.File("wide.png")}, options);
    // Waits for an early frame, so at least one redraw at 120 columns comes before the change to
    // 40.
    ASSERT_TRUE(process.WaitForStderr("  1%", 120));
    process.Resize(40);
    const ToolResult result = process.Wait();
    ASSERT_EQ(0, result.exitCode) << result.err;
    const std::vector<std::string> frames = BarFrames(result.err);
    ASSERT_FALSE(frames.empty());
    // Only the first and the last frame are checked. The change arrives at no fixed point between
    // them, so the number of wide frames isn't known beforehand.
    EXPECT_GE(frames.front().size(), 40u) << frames.front();
    EXPECT_LT(frames.back().size(), 40u) << frames.back();
    EXPECT_NE(std::string::npos, frames.back().find("100%")) << frames.back();
}

// The module decodes code sizes 9 to 11 but gives no palette for them: read refuses such an image,
// naming its code size, and --partial writes its pixels with a grey palette and a warning.
TEST(ToolRead, AnImageWhosePaletteTheModuleCannotGiveIsRefusedUnlessPartialIsGiven) {
    TempDir dir;
    GifLayout layout;
    layout.width = 4;
    layout.height = 3;
    layout.minCodeSize = 9;
    layout.globalTable = {{10, 20, 30}, {40, 50, 60}};
    // Twelve different indices, of which the two-colour table covers just 0 and 1. Each pixel can
    // be told from the others, so the check of the rows below would notice any that moved.
    layout.indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    WriteFileBytes(dir.File("nine.gif"), BuildGif(layout));
    // The part shared by the refusal and the warning. It begins with the file's name and ": ", and
    // the warning cuts off those size() + 2 characters to put "warning: " between the name and the
    // sentence.
    const std::string words = dir.File("nine.gif") +
                              ": its first image's LZW minimum code size is 9, beyond the 2 to 8 of GIF files: its "
                              "colours cannot be read";
    const ToolResult refused = RunTool({"read", dir.File("nine.gif"), dir.File("nine.bmp")});
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_EQ("giffilter: " + words + "; --partial writes its pixels with a grey palette " + StatusTag(ERR_BAD_GIF) +
                  "\n",
              refused.err);
    EXPECT_FALSE(FileExists(dir.File("nine.bmp")));

    const ToolResult result = RunTool({"read", dir.File("nine.gif"), dir.File("nine.bmp"), "--partial"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ("giffilter: " + dir.File("nine.gif") + ": warning: " + words.substr(dir.File("nine.gif").size() + 2) +
                  "; its pixels are written with a grey palette " + StatusTag(ERR_BAD_GIF) + "\n",
              result.err);
    TestImage image;
    ASSERT_TRUE(ReadBmp(dir.File("nine.bmp"), &image));
    EXPECT_EQ(layout.indices, image.rows);
    // Guards the loop below, which reads entries 0 to 255.
    ASSERT_EQ(256u, image.palette.size());
    for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        // Entry i is the grey of level i, so entry 0 is black and not the (10, 20, 30) of the
        // GIF's own table.
        EXPECT_EQ((Rgb{level, level, level}), image.palette[i]) << i;
    }
}
