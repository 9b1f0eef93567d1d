// --resize through the tool: the sizes it gives against ImageMagick's geometry, the quality of its
// scaling against ImageMagick's -resize of the same picture (PSNR), its order with --rect, read's
// scaled images with their transparency, and its refusals.
#include <png.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

constexpr char CONVERT[] = "/usr/bin/convert";

bool HaveConvert() { return ::access(CONVERT, X_OK) == 0; }

// ImageMagick's convert with the arguments; its standard output.
ToolResult Convert(const std::vector<std::string> &arguments) {
    RunOptions options;
    options.program = CONVERT;
    return RunTool(arguments, options);
}

// Smooth grey gradients with fine detail and noise, a stand-in for a photograph in grey: its
// scaled pixels stay grey, so at most 256 levels, which write keeps exactly, and what the GIF holds
// is the scaling alone.
TestImage GreyPhoto(int width, int height) {
    TestImage image;
    image.width = width;
    image.height = height;
    uint32_t seed = 777;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double level = 128 + 70 * std::sin(x / 17.0) * std::cos(y / 23.0) + 30 * std::sin((x + y) / 5.0) +
                                 static_cast<double>(seed >> 24) / 255.0 * 20 - 10;
            image.rows.push_back(static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, level)))));
        }
    }
    return image;
}

double Psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
    const double mse = squares / static_cast<double>(a.size());
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

// The grey levels of a decoded GIF, one a pixel.
std::vector<uint8_t> GreyLevels(const PeerImage &gif) {
    std::vector<uint8_t> levels;
    for (const uint8_t index : gif.indices) levels.push_back(gif.palette[index][0]);
    return levels;
}

}  // namespace

// Each size is the one ImageMagick's -resize gives the same geometry, for boxes, single sides and
// percentages, and an image that fits already keeps its size.
TEST(ToolResize, SizesAreImageMagicksForTheSameGeometry) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    TempDir dir;
    TestImage image = GreyPhoto(301, 200);
    ASSERT_TRUE(WritePng(dir.File("in.png"), image, PNG_COLOR_TYPE_GRAY, 8));
    for (const char *geometry : {"100x100", "100x", "x50", "150x150", "33%", "12.5%", "1x1", "400x400", "301x"}) {
        SCOPED_TRACE(geometry);
        const ToolResult magick = Convert(
            {"-size", "301x200", "xc:white", "-resize", std::string(geometry) + ">", "-format", "%w x %h", "info:"});
        ASSERT_EQ(0, magick.exitCode) << magick.err;
        const ToolResult result = RunTool({"write", dir.File("in.png"), dir.File("out.gif"), "--resize", geometry});
        ASSERT_EQ(0, result.exitCode) << result.err;
        EXPECT_EQ(0u, result.out.find(dir.File("out.gif") + ": " + magick.out + " pixels")) << result.out;
        const bool scaled = magick.out != "301 x 200";
        EXPECT_EQ(scaled, result.out.find(", scaled from 301 x 200") != std::string::npos) << result.out;
    }
}

// Measured here, against ImageMagick's -resize (Lanczos) of the same grey photo: the tool's scaling
// (stb's Catmull-Rom) is 49.3 dB at 50%, 47.2 dB at 810 columns of 816 and 41.7 dB at 20%.
// ImageMagick's own -sample (every n-th pixel) comes to 31.4, 36.6 and 32.6 dB, a triangle
// filter to 46.5, 43.3 and 36.8 dB, and its -resize shifted by one pixel to 28.0, 29.6 and 20.8 dB:
// the floor of 40 dB catches a sampling, a shift, and at 20% a filter too soft to keep the detail.
TEST(ToolResize, ScalingIsAsCloseToImageMagicksResizeAsTwoGoodFiltersGet) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    TempDir dir;
    const int width = 816, height = 612;
    TestImage image = GreyPhoto(width, height);
    ASSERT_TRUE(WritePng(dir.File("photo.png"), image, PNG_COLOR_TYPE_GRAY, 8));
    for (const char *geometry : {"50%", "810x", "20%"}) {
        SCOPED_TRACE(geometry);
        const ToolResult magick =
            Convert({dir.File("photo.png"), "-resize", geometry, "-depth", "8", "gray:" + dir.File("magick.raw")});
        ASSERT_EQ(0, magick.exitCode) << magick.err;
        const ToolResult result = RunTool({"write", dir.File("photo.png"), dir.File("out.gif"), "--resize", geometry});
        ASSERT_EQ(0, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos, result.out.find("kept exactly")) << result.out;
        const PeerImage gif = PeerDecode(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        const std::vector<uint8_t> reference = ReadFileBytes(dir.File("magick.raw"));
        ASSERT_EQ(reference.size(), static_cast<size_t>(gif.width) * gif.height);
        const double psnr = Psnr(reference, GreyLevels(gif));
        std::printf("--resize %s: %d x %d, %.1f dB from ImageMagick's -resize\n", geometry, gif.width, gif.height,
                    psnr);
        EXPECT_GT(psnr, 40.0);
    }
}

// --rect takes its part of the input first, and --resize scales that part; read scales the
// image it decoded and keeps its transparent colour transparent in the PNG.
TEST(ToolResize, RectCutsFirstAndReadKeepsTransparency) {
    TempDir dir;
    TestImage image = GreyPhoto(200, 100);
    // The left half dark, the right half light: the part taken shows in the scaled picture.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) image.rows[static_cast<size_t>(y) * 200 + x] = x < 100 ? 10 : 240;
    ASSERT_TRUE(WritePng(dir.File("halves.png"), image, PNG_COLOR_TYPE_GRAY, 8));
    const ToolResult part =
        RunTool({"write", dir.File("halves.png"), dir.File("part.gif"), "--rect", "100,0,199,99", "--resize", "50x50"});
    ASSERT_EQ(0, part.exitCode) << part.err;
    const PeerImage gif = PeerDecode(dir.File("part.gif"));
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(50, gif.width);
    EXPECT_EQ(50, gif.height);
    for (const uint8_t level : GreyLevels(gif)) ASSERT_EQ(240, level);

    // A GIF whose transparent colour covers its left half.
    GifLayout layout;
    layout.width = 40;
    layout.height = 20;
    layout.globalTable = {{200, 30, 30}, {0, 0, 0}};
    layout.blocksBeforeImage = {Extension(0xF9, {Bytes{0x01, 0, 0, 1}})};
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) layout.indices.push_back(x < 20 ? 1 : 0);
    WriteFileBytes(dir.File("clear.gif"), BuildGif(layout));
    const ToolResult read = RunTool({"read", dir.File("clear.gif"), dir.File("small.png"), "--resize", "50%"});
    ASSERT_EQ(0, read.exitCode) << read.err;
    EXPECT_EQ(0u, read.out.find(dir.File("small.png") + ": 20 x 10 pixels, ")) << read.out;
    EXPECT_NE(std::string::npos, read.out.find("scaled from 40 x 20")) << read.out;
    TestImage small;
    ASSERT_TRUE(ReadIndexedPng(dir.File("small.png"), &small));
    std::vector<uint8_t> alphas;
    ASSERT_TRUE(ReadPngTransparency(dir.File("small.png"), &alphas));
    const auto alphaOf = [&](uint8_t index) { return index < alphas.size() ? alphas[index] : 255; };
    // Clear on the left, opaque red on the right, away from the edge between them.
    EXPECT_EQ(0, alphaOf(small.At(2, 5)));
    EXPECT_EQ(255, alphaOf(small.At(17, 5)));
    EXPECT_EQ((Rgb{200, 30, 30}), small.palette[small.At(17, 5)]);
}

TEST(ToolResize, SizesBeyondTheModuleAndBadGeometriesAreRefused) {
    TempDir dir;
    TestImage image;
    image.width = 6000;
    image.height = 30;
    image.rows.assign(6000 * 30, 100);
    ASSERT_TRUE(WritePng(dir.File("wide.png"), image, PNG_COLOR_TYPE_GRAY, 8));
    const ToolResult beyond = RunTool({"write", dir.File("wide.png"), dir.File("out.gif"), "--resize", "5000x"});
    EXPECT_EQ(1, beyond.exitCode);
    EXPECT_EQ("giffilter: " + dir.File("wide.png") +
                  ": --resize 5000x makes it 5000 x 25 pixels, wider than the 4048 columns the module writes: "
                  "--resize 4048x scales it to fit, --rect 0,0,4047,24 writes its left part\n",
              beyond.err);
    EXPECT_FALSE(FileExists(dir.File("out.gif")));

    const std::string expected = "expected WxH, Wx or xH (1 to 65535 pixels each) or a percentage from 1% to 100%";
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"write", "a.png", "b.gif", "--resize", "0x10"}, "--resize 0x10: " + expected},
        {{"write", "a.png", "b.gif", "--resize", "x"}, "--resize x: " + expected},
        {{"write", "a.png", "b.gif", "--resize", "150%"}, "--resize 150%: " + expected},
        {{"write", "a.png", "b.gif", "--resize", "10x10x10"}, "--resize 10x10x10: " + expected},
        {{"read", "a.gif", "b.png", "--resize", "-5"}, "--resize -5: " + expected},
        {{"write", "a.png", "b.gif", "--resize", "10x", "--resize", "20x"},
         "--resize is given twice (10x, then 20x); a run takes one size"},
        {{"info", "a.gif", "--resize", "10x"}, "--resize does not apply to info"},
    };
    for (const auto &c : cases) {
        const ToolResult result = ExpectUsageError(c.arguments, c.message);
        EXPECT_NE(std::string::npos, result.err.find("Try 'giffilter " + c.arguments[0] + " --help'")) << result.err;
    }
}
