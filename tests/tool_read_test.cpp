// read through the tool: BMP and PNG files that hold what READBITMAP decodes, rectangles, the
// progress bar, and the refusals.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "giffilter/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

std::string Corpus(const char *name) { return std::string(GIFFILTER_CORPUS_DIR) + "/gifs/" + name; }

// What the module itself decodes, called in this process: the reference for the tool's files.
struct ModuleRead {
    int16_t status = ERR_NONE;
    TestImage image;
};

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
    for (int i = 0; i < request.paletteCount; ++i)
        read.image.palette.push_back(Rgb{palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue});
    return read;
}

// The tool's file holds the module's pixels, and its palette begins with the module's entries
// (it may go on, black, to cover indices beyond them).
void ExpectSameImage(const TestImage &expected, const TestImage &actual) {
    EXPECT_EQ(expected.width, actual.width);
    EXPECT_EQ(expected.height, actual.height);
    EXPECT_EQ(expected.rows, actual.rows);
    ASSERT_GE(actual.palette.size(), expected.palette.size());
    EXPECT_EQ(expected.palette,
              std::vector<Rgb>(actual.palette.begin(), actual.palette.begin() + expected.palette.size()));
}

}  // namespace

TEST(ToolRead, BmpAndPngHoldTheModulesBitmapAndPalette) {
    TempDir dir;
    // A built file with a local table on the image and one without any table (a grey ramp).
    GifLayout local;
    local.width = 21;
    local.height = 11;
    local.globalTable = {{1, 2, 3}, {4, 5, 6}};
    local.localTable = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    for (int i = 0; i < 21 * 11; ++i) local.indices.push_back(static_cast<uint8_t>((i * i) % 4));
    WriteFileBytes(dir.File("local.gif"), BuildGif(local));
    GifLayout grey = local;
    grey.globalTable.clear();
    grey.localTable.clear();
    WriteFileBytes(dir.File("grey.gif"), BuildGif(grey));

    std::vector<std::string> files = {dir.File("local.gif"), dir.File("grey.gif")};
    for (const char *name : {"static_nontransparent.gif", "animated_loop_interlaced.gif", "static_transparent.gif"}) {
        if (FileExists(Corpus(name))) files.push_back(Corpus(name));
    }
    for (const std::string &gif : files) {
        SCOPED_TRACE(gif);
        const ModuleRead reference = ReadWithModule(gif);
        ASSERT_EQ(ERR_NONE, reference.status);
        // giflib as a second opinion on the reference itself.
        const PeerImage peer = PeerDecode(gif);
        ASSERT_TRUE(peer.ok) << peer.error;
        EXPECT_EQ(peer.indices, reference.image.rows);
        for (const char *extension : {".bmp", ".png"}) {
            SCOPED_TRACE(extension);
            const std::string out = dir.File(std::string("out") + extension);
            const ToolResult result = RunTool({"read", gif, out});
            ASSERT_EQ(0, result.exitCode) << result.err;
            EXPECT_EQ("", result.err) << "no progress bar or note when standard error is a pipe";
            EXPECT_NE(std::string::npos, result.out.find(out + ": " + std::to_string(reference.image.width) + " x " +
                                                         std::to_string(reference.image.height) + " pixels"));
            TestImage image;
            ASSERT_TRUE(std::string(extension) == ".bmp" ? ReadBmp(out, &image) : ReadIndexedPng(out, &image));
            EXPECT_EQ(8, image.bitCount);
            ExpectSameImage(reference.image, image);
        }
    }
}

TEST(ToolRead, ARectangleGivesTheRectangleAlone) {
    TempDir dir;
    GifLayout layout;
    layout.width = 40;
    layout.height = 30;
    layout.globalTable.resize(256);
    for (int i = 0; i < 256; ++i)
        layout.globalTable[i] = Rgb{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7};
    const TestImage pattern = PatternImage(40, 30);
    layout.indices = pattern.rows;
    const std::string gif = dir.File("pattern.gif");
    WriteFileBytes(gif, BuildGif(layout));
    TestImage whole = pattern;
    whole.palette = layout.globalTable;

    // Beyond the image the rectangle holds 0: the module places nothing there.
    TestImage beyond = Crop(whole, 30, 25, 39, 29);
    TestImage padded;
    padded.width = 15;
    padded.height = 8;
    padded.palette = whole.palette;
    padded.rows.assign(15 * 8, 0);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 10; ++x) padded.rows[static_cast<size_t>(y) * 15 + x] = beyond.At(x, y);
    }
    const struct {
        const char *name;
        std::string rect;
        TestImage expected;
        bool note;
    } cases[] = {
        {"inside", "5,3,24,17", Crop(whole, 5, 3, 24, 17), false},
        {"corners reversed", "24,17,5,3", Crop(whole, 5, 3, 24, 17), false},
        {"one pixel", "39,0,39,0", Crop(whole, 39, 0, 39, 0), false},
        {"reaching beyond the image", "30,25,44,32", padded, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult result = RunTool({"read", gif, dir.File("part.png"), "--rect", c.rect});
        ASSERT_EQ(0, result.exitCode) << result.err;
        EXPECT_EQ(c.note, result.err.find("the rectangle reaches beyond the 40 x 30 image") != std::string::npos)
            << result.err;
        TestImage image;
        ASSERT_TRUE(ReadIndexedPng(dir.File("part.png"), &image));
        ExpectSameImage(c.expected, image);
    }
}

TEST(ToolRead, RefusalsNameTheFileAndLeaveNoOutput) {
    TempDir dir;
    WriteFileBytes(dir.File("text.gif"), {'n', 'o', 't', ' ', 'a', ' ', 'G', 'I', 'F'});
    GifLayout wide;
    wide.width = 5000;
    wide.height = 2;
    WriteFileBytes(dir.File("wide.gif"), BuildGif(wide));
    WriteFileBytes(dir.File("small.gif"), MinimalGif());
    GifLayout widest;
    widest.width = 65535;
    widest.imageData = Bytes{0};  // never decoded: the tool refuses the size first
    WriteFileBytes(dir.File("widest.gif"), BuildGif(widest));
    ASSERT_EQ(0, ::mkdir(dir.File("taken.png").c_str(), 0700));
    const struct {
        const char *name;
        std::string in;
        std::string out;
        int exitCode;
        std::string message;
    } cases[] = {
        {"not a GIF file", "text.gif", "out.png", 1, dir.File("text.gif") + ": " + StatusLine(ERR_BAD_GIF)},
        {"wider than a request may reach", "wide.gif", "out.bmp", 1,
         dir.File("wide.gif") + ": " + StatusLine(ERR_BAD_REQUEST)},
        {"rows too long for a request's stride", "widest.gif", "out.png", 2,
         dir.File("widest.gif") + ": 65535 pixels at 8 bits make rows of 65536 bytes"},
        {"a missing input", "none.gif", "out.png", 2, dir.File("none.gif") + ": No such file or directory"},
        {"an input that is a directory", "taken.png", "out.png", 2, dir.File("taken.png") + ": is a directory"},
        {"an output in a missing directory", "small.gif", "no/out.png", 2,
         dir.File("no/out.png") + ": No such file or directory"},
        {"an output that is a directory", "small.gif", "taken.png", 2, dir.File("taken.png") + ": Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult result = RunTool({"read", dir.File(c.in), dir.File(c.out)});
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
        EXPECT_FALSE(FileExists(dir.File("out.png")) || FileExists(dir.File("out.bmp")));
    }
}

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

TEST(ToolRead, APaletteTheModuleCouldNotImportIsWrittenAsAGreyRampWithANote) {
    TempDir dir;
    // A code size of 9 decodes, but the palette import refuses it and reports ERR_BAD_GIF instead.
    GifLayout layout;
    layout.width = 4;
    layout.height = 3;
    layout.minCodeSize = 9;
    layout.globalTable = {{10, 20, 30}, {40, 50, 60}};
    layout.indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    WriteFileBytes(dir.File("nine.gif"), BuildGif(layout));
    const ToolResult result = RunTool({"read", dir.File("nine.gif"), dir.File("nine.bmp")});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("the palette could not be read (ERR_BAD_GIF (-537))")) << result.err;
    TestImage image;
    ASSERT_TRUE(ReadBmp(dir.File("nine.bmp"), &image));
    EXPECT_EQ(layout.indices, image.rows);
    ASSERT_EQ(256u, image.palette.size());
    for (int i = 0; i < 256; ++i) {
        const auto level = static_cast<uint8_t>(i);
        EXPECT_EQ((Rgb{level, level, level}), image.palette[i]) << i;
    }
}
