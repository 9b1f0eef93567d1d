// write of truecolour files: PNG, BMP and JPEG images quantised to at most 256 colours, laid over
// a background where they are transparent, and the options that steer it.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <set>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

// Three bytes a pixel, red, green, blue, top row first.
using RgbPixels = std::vector<uint8_t>;

// Smooth gradients that wander through every hue at different speeds, plus noise: a stand-in for a
// photograph, with far more than 256 colours and no palette that fits it exactly.
RgbPixels PhotoPixels(int width, int height) {
    RgbPixels rgb;
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double base[3] = {128 + 100 * std::sin(x / 23.0) * std::cos(y / 31.0),
                                    128 + 90 * std::sin((x + 2 * y) / 41.0),
                                    128 + 110 * std::cos((x - y) / 37.0) * std::sin(y / 19.0)};
            for (double level : base) {
                seed = seed * 1664525u + 1013904223u;
                const double noise = static_cast<double>(seed >> 24) / 255.0 * 16 - 8;
                rgb.push_back(static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, level + noise)))));
            }
        }
    }
    return rgb;
}

// Five flat colours in an asymmetric layout, so that a flip, a swap of channels or a lost row shows.
RgbPixels FewColourPixels(int width, int height) {
    const uint8_t colours[5][3] = {{250, 20, 10}, {10, 200, 40}, {30, 60, 240}, {255, 255, 0}, {17, 34, 51}};
    RgbPixels rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int which = x < width / 3 ? (y < height / 4 ? 0 : 1) : (x * 2 + y) % 7 < 2 ? 2 : (x > y ? 3 : 4);
            rgb.insert(rgb.end(), colours[which], colours[which] + 3);
        }
    }
    return rgb;
}

// The RGB pixels as TestImage rows of the given channels: 3 (RGB) or 4 (RGB and this alpha).
TestImage AsRows(int width, int height, const RgbPixels &rgb, int channels, uint8_t alpha = 255) {
    TestImage image;
    image.width = width;
    image.height = height;
    image.bitCount = 8 * channels;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        image.rows.insert(image.rows.end(), rgb.begin() + static_cast<long>(i), rgb.begin() + static_cast<long>(i) + 3);
        if (channels == 4) image.rows.push_back(alpha);
    }
    return image;
}

// A BMP's rows keep blue, green, red (and a fourth byte) in that order.
TestImage AsBmpRows(int width, int height, const RgbPixels &rgb, int channels, uint8_t fourth = 0) {
    TestImage image = AsRows(width, height, rgb, channels, fourth);
    for (size_t i = 0; i < image.rows.size(); i += channels) std::swap(image.rows[i], image.rows[i + 2]);
    return image;
}

RgbPixels GifPixels(const PeerImage &gif) {
    RgbPixels rgb;
    for (uint8_t index : gif.indices) rgb.insert(rgb.end(), gif.palette[index].begin(), gif.palette[index].end());
    return rgb;
}

double Psnr(const RgbPixels &a, const RgbPixels &b) {
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
    const double mse = squares / static_cast<double>(a.size());
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

// The fixed-palette baseline: each channel to the nearest of six levels, the 6 x 6 x 6 cube of
// web-safe colours, without dithering.
RgbPixels CubeQuantised(const RgbPixels &rgb) {
    RgbPixels cube = rgb;
    for (uint8_t &v : cube) v = static_cast<uint8_t>((v + 25) / 51 * 51);
    return cube;
}

// Runs write and decodes the GIF it made with giflib.
PeerImage WriteAndDecode(const std::vector<std::string> &arguments, ToolResult *result) {
    *result = RunTool(arguments);
    if (result->exitCode != 0) return PeerImage{};
    return PeerDecode(arguments[2]);
}

size_t DistinctIndices(const PeerImage &gif) {
    return std::set<uint8_t>(gif.indices.begin(), gif.indices.end()).size();
}

// Neighbours across a row that got different indices: dithering scatters them, mapping each pixel
// to its nearest colour leaves runs.
size_t ChangesAlongRows(const PeerImage &gif) {
    size_t changes = 0;
    for (int y = 0; y < gif.height; ++y) {
        for (int x = 1; x < gif.width; ++x) {
            const size_t at = static_cast<size_t>(y) * gif.width + x;
            changes += gif.indices[at] != gif.indices[at - 1] ? 1 : 0;
        }
    }
    return changes;
}

constexpr int PHOTO_WIDTH = 192;
constexpr int PHOTO_HEIGHT = 128;

}  // namespace

// Measured here: the photo written through the tool is 30.9 dB from its source (31.6 dB without
// dithering), the six-level cube 24.9 dB, and a fixed palette of all 256 entries (8 x 8 x 4 levels)
// 23.2 dB. The floor of 29 dB, an error of 9 levels in 255 (RMS), leaves 2 dB for another release
// of libimagequant and still lies 4 dB above the best fixed palette; a quantiser that lost the
// gradients' hues, or pixels mapped to the wrong entries, falls far below it.
TEST(ToolQuantise, APhotoIsQuantisedAsCloseAsAGoodQuantiserGetsAndCloserThanAFixedPalette) {
    TempDir dir;
    const RgbPixels photo = PhotoPixels(PHOTO_WIDTH, PHOTO_HEIGHT);
    ASSERT_TRUE(WritePng(dir.File("photo.png"), AsRows(PHOTO_WIDTH, PHOTO_HEIGHT, photo, 3), PNG_COLOR_TYPE_RGB, 8));
    WriteFileBytes(dir.File("photo.bmp"), BmpBytes(AsBmpRows(PHOTO_WIDTH, PHOTO_HEIGHT, photo, 3)));
    ASSERT_TRUE(WriteJpeg(dir.File("photo.jpg"), PHOTO_WIDTH, PHOTO_HEIGHT, 3, JCS_RGB, photo, 95));
    RgbPixels decodedJpeg;
    ASSERT_TRUE(ReadJpegRgb(dir.File("photo.jpg"), &decodedJpeg));
    const struct {
        const char *in;
        const RgbPixels &source;  // what the tool reads from the file
    } cases[] = {{"photo.png", photo}, {"photo.bmp", photo}, {"photo.jpg", decodedJpeg}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        ToolResult result;
        const std::string gif = dir.File(std::string(c.in) + ".gif");
        const PeerImage decoded = WriteAndDecode({"write", dir.File(c.in), gif}, &result);
        ASSERT_EQ(0, result.exitCode) << result.err;
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_NE(std::string::npos, result.out.find(gif + ": 192 x 128 pixels from " + dir.File(c.in) + " (" +
                                                     std::to_string(ReadFileBytes(dir.File(c.in)).size()) +
                                                     " bytes), quantised to 256 colours, "))
            << result.out;
        const double quantised = Psnr(c.source, GifPixels(decoded));
        const double cube = Psnr(c.source, CubeQuantised(c.source));
        std::printf("%s: %.1f dB, the six-level cube %.1f dB\n", c.in, quantised, cube);
        EXPECT_GT(quantised, 29.0);
        EXPECT_GT(quantised, cube + 4.0);
    }
}

TEST(ToolQuantise, AnImageOfFewColoursKeepsEachPixelsColourExactlyWhateverTheFileKind) {
    TempDir dir;
    const int width = 37, height = 23;
    const RgbPixels few = FewColourPixels(width, height);
    TestImage grey = AsRows(width, height, few, 3);
    grey.bitCount = 8;
    grey.rows.clear();
    RgbPixels greyRgb;
    for (size_t i = 0; i < few.size(); i += 3) {
        grey.rows.push_back(few[i]);
        greyRgb.insert(greyRgb.end(), {few[i], few[i], few[i]});
    }
    TestImage wide = AsRows(width, height, few, 3);  // 16 bits a channel, the high byte first
    wide.bitCount = 48;
    wide.rows.clear();
    for (uint8_t v : few) wide.rows.insert(wide.rows.end(), {v, v});
    ASSERT_TRUE(WritePng(dir.File("rgb.png"), AsRows(width, height, few, 3), PNG_COLOR_TYPE_RGB, 8));
    ASSERT_TRUE(WritePng(dir.File("rgba.png"), AsRows(width, height, few, 4), PNG_COLOR_TYPE_RGB_ALPHA, 8));
    ASSERT_TRUE(WritePng(dir.File("rgb16.png"), wide, PNG_COLOR_TYPE_RGB, 16));
    ASSERT_TRUE(WritePng(dir.File("grey.png"), grey, PNG_COLOR_TYPE_GRAY, 8));
    WriteFileBytes(dir.File("bottom-up.bmp"), BmpBytes(AsBmpRows(width, height, few, 3)));
    WriteFileBytes(dir.File("top-down.bmp"), BmpBytes(AsBmpRows(width, height, few, 3), BmpOptions{true}));
    // The fourth byte of a plain 32-bit pixel is unused, whatever it holds.
    WriteFileBytes(dir.File("32.bmp"), BmpBytes(AsBmpRows(width, height, few, 4, 0x5A)));
    // Masks that put red in the lowest byte and blue in the third, the reverse of the plain order:
    // the bytes are then red, green, blue, unused.
    BmpOptions reversed;
    reversed.compression = 3;
    reversed.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
    WriteFileBytes(dir.File("masks.bmp"), BmpBytes(AsRows(width, height, few, 4, 0x77), reversed));
    // A version 4 header whose alpha mask covers bytes left 0: unused, so the image is opaque.
    BmpOptions unusedAlpha;
    unusedAlpha.compression = 3;
    unusedAlpha.infoBytes = 108;
    unusedAlpha.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    WriteFileBytes(dir.File("alpha0.bmp"), BmpBytes(AsBmpRows(width, height, few, 4, 0), unusedAlpha));
    const struct {
        const char *in;
        const RgbPixels &expected;
    } cases[] = {
        {"rgb.png", few},      {"rgba.png", few}, {"rgb16.png", few}, {"grey.png", greyRgb}, {"bottom-up.bmp", few},
        {"top-down.bmp", few}, {"32.bmp", few},   {"masks.bmp", few}, {"alpha0.bmp", few},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        ToolResult result;
        const std::string gif = dir.File(std::string(c.in) + ".gif");
        const PeerImage decoded = WriteAndDecode({"write", dir.File(c.in), gif}, &result);
        ASSERT_EQ(0, result.exitCode) << result.err;
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ("", result.err);
        // Five colours, and five greys from their red.
        EXPECT_NE(std::string::npos, result.out.find(" bytes), its 5 colours kept exactly, ")) << result.out;
        EXPECT_EQ(width, decoded.width);
        EXPECT_EQ(height, decoded.height);
        EXPECT_TRUE(c.expected == GifPixels(decoded));
    }
}

TEST(ToolQuantise, PixelsThatAreNotOpaqueAreLaidOverTheBackground) {
    TempDir dir;
    const int width = 30, height = 9;
    const RgbPixels few = FewColourPixels(width, height);
    // Alpha 0, 128 and 255 by column, so that every colour meets each.
    TestImage rgba = AsRows(width, height, few, 4);
    TestImage greyAlpha = rgba;
    greyAlpha.bitCount = 16;
    greyAlpha.rows.clear();
    std::vector<uint8_t> alpha;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto a = static_cast<uint8_t>(x % 3 == 0 ? 0 : x % 3 == 1 ? 128 : 255);
            const size_t at = static_cast<size_t>(y) * width + x;
            alpha.push_back(a);
            rgba.rows[4 * at + 3] = a;
            greyAlpha.rows.insert(greyAlpha.rows.end(), {few[3 * at], a});
        }
    }
    ASSERT_TRUE(WritePng(dir.File("rgba.png"), rgba, PNG_COLOR_TYPE_RGB_ALPHA, 8));
    ASSERT_TRUE(WritePng(dir.File("grey-alpha.png"), greyAlpha, PNG_COLOR_TYPE_GRAY_ALPHA, 8));
    // A version 4 BMP header with an alpha mask that is used.
    BmpOptions withAlpha;
    withAlpha.compression = 3;
    withAlpha.infoBytes = 108;
    withAlpha.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    TestImage bmp = AsBmpRows(width, height, few, 4);
    for (size_t i = 0; i < alpha.size(); ++i) bmp.rows[4 * i + 3] = alpha[i];
    WriteFileBytes(dir.File("alpha.bmp"), BmpBytes(bmp, withAlpha));

    // The source's colour laid over the background: the source where opaque, the background where
    // clear, half of each between (give or take the rounding).
    const auto over = [&](bool grey, const uint8_t *background) {
        RgbPixels rgb;
        for (size_t i = 0; i < alpha.size(); ++i) {
            for (int c = 0; c < 3; ++c) {
                const int source = few[3 * i + (grey ? 0 : c)];
                rgb.push_back(static_cast<uint8_t>((source * alpha[i] + background[c] * (255 - alpha[i]) + 127) / 255));
            }
        }
        return rgb;
    };
    const uint8_t white[3] = {255, 255, 255}, black[3] = {0, 0, 0}, blue[3] = {0x33, 0x66, 0xCC};
    const struct {
        const char *in;
        std::vector<std::string> options;
        bool grey;
        const uint8_t *background;
    } cases[] = {
        {"rgba.png", {}, false, white},
        {"rgba.png", {"--background", "000000"}, false, black},
        {"rgba.png", {"--background", "3366cc"}, false, blue},
        {"rgba.png", {"--background=#3366CC"}, false, blue},
        {"grey-alpha.png", {"--background", "3366cc"}, true, blue},
        {"alpha.bmp", {"--background", "000000"}, false, black},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in) + (c.options.empty() ? "" : " " + c.options.back()));
        std::vector<std::string> arguments = {"write", dir.File(c.in), dir.File("out.gif")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ToolResult result;
        const PeerImage decoded = WriteAndDecode(arguments, &result);
        ASSERT_EQ(0, result.exitCode) << result.err;
        ASSERT_TRUE(decoded.ok) << decoded.error;
        const RgbPixels expected = over(c.grey, c.background);
        const RgbPixels got = GifPixels(decoded);
        ASSERT_EQ(expected.size(), got.size());
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
        EXPECT_LE(worst, 1);
    }

    // A transparent colour (tRNS) in an RGB PNG: that colour alone becomes the background.
    const Rgb yellow = {255, 255, 0};
    ASSERT_TRUE(WritePng(dir.File("trns.png"), AsRows(width, height, few, 3), PNG_COLOR_TYPE_RGB, 8, &yellow));
    ToolResult result;
    const PeerImage decoded =
        WriteAndDecode({"write", dir.File("trns.png"), dir.File("out.gif"), "--background", "000000"}, &result);
    ASSERT_EQ(0, result.exitCode) << result.err;
    RgbPixels expected = few;
    for (size_t i = 0; i < expected.size(); i += 3) {
        if (expected[i] == 255 && expected[i + 1] == 255 && expected[i + 2] == 0) expected[i] = expected[i + 1] = 0;
    }
    EXPECT_TRUE(expected == GifPixels(decoded));
    EXPECT_NE(std::string::npos, result.err.find("laid over the background colour 000000")) << result.err;

    // An indexed PNG whose palette has transparent entries keeps its pixels, each entry laid over
    // the background, quantised or not; one note says so.
    TestImage indexed = PatternImage(width, height, 8);
    indexed.alphas = {0, 128, 255, 0, 64};
    ASSERT_TRUE(WritePng(dir.File("indexed.png"), indexed, PNG_COLOR_TYPE_PALETTE, 8));
    const PeerImage composited =
        WriteAndDecode({"write", dir.File("indexed.png"), dir.File("out.gif"), "--background", "3366cc"}, &result);
    ASSERT_EQ(0, result.exitCode) << result.err;
    ASSERT_TRUE(composited.ok) << composited.error;
    EXPECT_EQ(indexed.rows, composited.indices);
    RgbPixels laid;
    for (const uint8_t index : indexed.rows) {
        const int a = index < indexed.alphas.size() ? indexed.alphas[index] : 255;
        for (int c = 0; c < 3; ++c)
            laid.push_back(static_cast<uint8_t>((indexed.palette[index][c] * a + blue[c] * (255 - a) + 127) / 255));
    }
    EXPECT_TRUE(laid == GifPixels(composited));
    EXPECT_EQ("giffilter: " + dir.File("indexed.png") +
                  ": note: its transparent parts are laid over the background colour 3366cc (--background); GIF87a "
                  "keeps no transparency\n",
              result.err);
}

TEST(ToolQuantise, ColorsBoundsThePaletteAndNoDitherMapsEachPixelToItsNearestColour) {
    TempDir dir;
    const RgbPixels photo = PhotoPixels(PHOTO_WIDTH, PHOTO_HEIGHT);
    ASSERT_TRUE(WritePng(dir.File("photo.png"), AsRows(PHOTO_WIDTH, PHOTO_HEIGHT, photo, 3), PNG_COLOR_TYPE_RGB, 8));
    for (int colours : {2, 16, 255}) {
        SCOPED_TRACE(colours);
        ToolResult result;
        const PeerImage decoded =
            WriteAndDecode({"write", dir.File("photo.png"), dir.File("out.gif"), "--colors", std::to_string(colours)},
                           &result);
        ASSERT_EQ(0, result.exitCode) << result.err;
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_LE(DistinctIndices(decoded), static_cast<size_t>(colours));
        EXPECT_GT(DistinctIndices(decoded), static_cast<size_t>(colours) * 3 / 4) << "the photo needs them all";
        EXPECT_NE(std::string::npos, result.out.find("quantised to " + std::to_string(colours) + " colours"))
            << result.out;
    }

    // A slow ramp in eight colours: mapped to the nearest, each row is eight runs; dithered, the
    // colours mix where the ramp lies between two of them.
    const int width = 256, height = 16;
    RgbPixels ramp;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            ramp.insert(ramp.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x / 2 + 40), 90});
    }
    ASSERT_TRUE(WritePng(dir.File("ramp.png"), AsRows(width, height, ramp, 3), PNG_COLOR_TYPE_RGB, 8));
    ToolResult dithered, nearest;
    const PeerImage withDither =
        WriteAndDecode({"write", dir.File("ramp.png"), dir.File("d.gif"), "--colors", "8"}, &dithered);
    const PeerImage without =
        WriteAndDecode({"write", dir.File("ramp.png"), dir.File("n.gif"), "--colors", "8", "--no-dither"}, &nearest);
    ASSERT_EQ(0, dithered.exitCode) << dithered.err;
    ASSERT_EQ(0, nearest.exitCode) << nearest.err;
    ASSERT_TRUE(withDither.ok && without.ok);
    EXPECT_LE(ChangesAlongRows(without), static_cast<size_t>(height) * 8);
    EXPECT_GT(ChangesAlongRows(withDither), 4 * ChangesAlongRows(without));
}

TEST(ToolQuantise, JpegFilesOfEveryColourSpaceAndTheirFaults) {
    TempDir dir;
    const RgbPixels photo = PhotoPixels(PHOTO_WIDTH, PHOTO_HEIGHT);
    std::vector<uint8_t> grey;
    for (size_t i = 0; i < photo.size(); i += 3) grey.push_back(photo[i + 1]);
    ASSERT_TRUE(WriteJpeg(dir.File("grey.jpg"), PHOTO_WIDTH, PHOTO_HEIGHT, 1, JCS_GRAYSCALE, grey, 90));
    RgbPixels greyDecoded;
    ASSERT_TRUE(ReadJpegRgb(dir.File("grey.jpg"), &greyDecoded));
    ToolResult result;
    PeerImage decoded = WriteAndDecode({"write", dir.File("grey.jpg"), dir.File("grey.gif")}, &result);
    ASSERT_EQ(0, result.exitCode) << result.err;
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_GT(Psnr(greyDecoded, GifPixels(decoded)), 40.0) << "256 greys hold any grey image closely";

    // CMYK as Adobe's programs store it, inverted (255 is no ink), which libjpeg writes with
    // Adobe's marker: the left half no cyan, some magenta, no yellow or black; the right half full
    // cyan and a little black.
    const int width = 32, height = 16;
    std::vector<uint8_t> cmyk;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::vector<uint8_t> inks =
                x < width / 2 ? std::vector<uint8_t>{255, 55, 255, 255} : std::vector<uint8_t>{0, 255, 255, 200};
            cmyk.insert(cmyk.end(), inks.begin(), inks.end());
        }
    }
    ASSERT_TRUE(WriteJpeg(dir.File("cmyk.jpg"), width, height, 4, JCS_CMYK, cmyk, 95));
    decoded = WriteAndDecode({"write", dir.File("cmyk.jpg"), dir.File("cmyk.gif")}, &result);
    ASSERT_EQ(0, result.exitCode) << result.err;
    ASSERT_TRUE(decoded.ok) << decoded.error;
    const RgbPixels got = GifPixels(decoded);
    const struct {
        int x;
        Rgb expected;
    } probes[] = {{3, Rgb{255, 55, 255}}, {28, Rgb{0, 200, 200}}};
    for (const auto &probe : probes) {
        SCOPED_TRACE(probe.x);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(probe.expected[c], got[3 * (8 * width + probe.x) + c], 6);
    }

    ASSERT_TRUE(WriteJpeg(dir.File("photo.jpg"), PHOTO_WIDTH, PHOTO_HEIGHT, 3, JCS_RGB, photo, 90));
    const std::vector<uint8_t> jpeg = ReadFileBytes(dir.File("photo.jpg"));
    WriteFileBytes(dir.File("cut.jpg"), Prefix(jpeg, jpeg.size() / 2));
    WriteFileBytes(dir.File("junk.jpg"), {0xFF, 0xD8, 0xFF, 0x00, 'j', 'u', 'n', 'k'});
    const struct {
        const char *in;
        const char *message;
    } faults[] = {
        {"cut.jpg", "cut.jpg: the JPEG data end before the image does"},
        {"junk.jpg", "junk.jpg: libjpeg refuses the file: "},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.in);
        result = RunTool({"write", dir.File(fault.in), dir.File("fault.gif")});
        EXPECT_EQ(2, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find(fault.message)) << result.err;
        EXPECT_FALSE(FileExists(dir.File("fault.gif")));
    }
}

TEST(ToolQuantise, BadValuesAndOptionsOfOtherCommandsAreUsageErrors) {
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"write", "a.png", "b.gif", "--colors", "1"}, "--colors 1: expected a number of colours from 2 to 256"},
        {{"write", "a.png", "b.gif", "--colors", "257"}, "--colors 257: expected"},
        {{"write", "a.png", "b.gif", "--colors=16x"}, "--colors 16x: expected"},
        {{"write", "a.png", "b.gif", "--colors="}, "--colors : expected"},
        {{"write", "a.png", "b.gif", "--colors"}, "--colors needs a value"},
        {{"write", "a.png", "b.gif", "--background", "fffff"}, "--background fffff: expected RRGGBB"},
        {{"write", "a.png", "b.gif", "--background", "1234567"}, "--background 1234567: expected RRGGBB"},
        {{"write", "a.png", "b.gif", "--background", "12345g"}, "--background 12345g: expected RRGGBB"},
        {{"write", "a.png", "b.gif", "--background", "#12345"}, "--background #12345: expected RRGGBB"},
        {{"write", "a.png", "b.gif", "--no-dither=yes"}, "--no-dither takes no value"},
        {{"read", "a.gif", "b.png", "--colors", "16"}, "--colors does not apply to read"},
        {{"probe", "a.gif", "--no-dither"}, "--no-dither does not apply to probe"},
        {{"fill", "a.bmp", "b.bmp", "1", "--rect", "0,0,1,1", "--background", "000000"},
         "--background does not apply to fill"},
    };
    for (const auto &c : cases) (void)ExpectUsageError(c.arguments, c.message);
}

TEST(ToolQuantise, IndexedImagesIgnoreTheQuantisingOptionsWithANote) {
    TempDir dir;
    const TestImage image = PatternImage(20, 10);
    ASSERT_TRUE(WritePng(dir.File("indexed.png"), image, PNG_COLOR_TYPE_PALETTE, 8));
    ToolResult result;
    const PeerImage decoded =
        WriteAndDecode({"write", dir.File("indexed.png"), dir.File("out.gif"), "--colors", "4", "--no-dither"},
                       &result);
    ASSERT_EQ(0, result.exitCode) << result.err;
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_NE(std::string::npos, result.err.find("indexed.png: note: an indexed image is written with its own palette"))
        << result.err;
    EXPECT_EQ(std::string::npos, result.out.find("quantised")) << result.out;
    EXPECT_EQ(image.rows, decoded.indices);
    EXPECT_EQ(image.palette, std::vector<Rgb>(decoded.palette.begin(), decoded.palette.begin() + 256));
}
