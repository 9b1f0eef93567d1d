// READBITMAP against giflib on files no one here wrote: GIFs that giflib and ImageMagick encode at
// test time, and the shared corpus with its recorded first-image hashes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/peer.h"

namespace {

// Checks READBITMAP against an independent decoder. Pattern and Palette make repeatable pixels and
// colours, giflib or ImageMagick encodes them into a temporary directory, and ExpectSameAsPeer
// decodes each file both ways and compares the results. IsStatusCode serves the files giflib
// refuses, where there is no image to compare and a known status is enough. The corpus test adds
// hashes recorded beforehand, so a mistake that both decoders share can still be found there.
bool IsStatusCode(int16_t status) {
#define GIFFILTER_STATUS_MATCH(name, value, meaning) \
  if (status == (value)) return true;
    GIFFILTER_STATUS_TABLE(GIFFILTER_STATUS_MATCH)
#undef GIFFILTER_STATUS_MATCH
    return false;
}

// Pseudo-random indices below colours, in runs and repeats so the encoders build long strings.
std::vector<uint8_t> Pattern(int width, int height, int colours, uint32_t seed) {
    std::vector<uint8_t> out(static_cast<size_t>(width) * height);
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            // The generator's low bits repeat after few steps, so both the choice and the noise
            // come from higher ones. About one pixel in four gets noise; the others follow the
            // regular pattern.
            const uint32_t noise = (state >> 16) % 4 == 0 ? (state >> 8) : 0;
            // The modulo is unsigned because noise is, so the result stays below colours, which
            // must be 1 to 256 for the index to fit a byte. For x 7, y 12 and no noise the sum is
            // 2 + 2 + 0 = 4, which gives index 1 with 3 colours.
            out[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>((x / 3 + y / 5 + (x * y) / 101 + noise) % colours);
        }
    }
    return out;
}

std::vector<Rgb> Palette(int colours) {
    std::vector<Rgb> out;
    // Values wrap at 256: entry 7 gets red 270 - 256 = 14, green 248 and blue 637 - 512 = 125.
    // Green falls by one per entry, so up to 256 entries are distinct colours.
    for (int i = 0; i < colours; ++i)
        out.push_back({static_cast<uint8_t>(i * 37 + 11), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 91)});
    return out;
}

// Decodes path with READBITMAP and with giflib; they must agree on the size, every index and the
// palette. A file giflib refuses must still get a status of the table and leave the bitmap's
// guards whole.
void ExpectSameAsPeer(const std::string &path) {
    const PeerImage peer = PeerDecode(path);
    Channel channel(path);
    BitmapSize size{};
    const int16_t infoStatus = GETBITMAPINFO(channel.Handle(), &size);
    if (!peer.ok) {
        // The size may still be zero or hold extreme values when the header is bad, so a side that
        // is not positive, or a width of 4048 or more, becomes 1 before a bitmap is made from it.
        HostBitmap bitmap(size.width > 0 && size.width < 4048 ? size.width : 1, size.height > 0 ? size.height : 1);
        BitmapRequest request = bitmap.Whole();
        EXPECT_TRUE(IsStatusCode(READBITMAP(channel.Handle(), &request, nullptr))) << peer.error;
        EXPECT_TRUE(bitmap.GuardsIntact());
        return;
    }
    // An ASSERT leaves this helper but not its caller, so the remaining files of a loop are still
    // tried. The sizes must agree first, as they shape the bitmap and the row comparison.
    ASSERT_EQ(ERR_NONE, infoStatus);
    ASSERT_EQ(peer.width, size.width);
    ASSERT_EQ(peer.height, size.height);
    HostBitmap bitmap(peer.width, peer.height);
    BitmapRequest request = bitmap.Whole();
    ASSERT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &request, nullptr));
    const std::vector<uint8_t> ours = bitmap.TopDownIndices();
    // Equal lengths must be settled before the loop, since std::equal reads a full row from both
    // vectors.
    ASSERT_EQ(peer.indices.size(), ours.size());
    for (int row = 0; row < peer.height; ++row) {
        const size_t at = static_cast<size_t>(row) * peer.width;
        ASSERT_TRUE(std::equal(ours.begin() + at, ours.begin() + at + peer.width, peer.indices.begin() + at))
            << "row " << row;
    }
    // Has to stop on a mismatch, because the loop below indexes the read palette by giflib's
    // count.
    ASSERT_EQ(static_cast<int>(peer.palette.size()), request.paletteCount);
    const std::vector<RGBQUAD> palette = bitmap.Palette();
    for (size_t i = 0; i < peer.palette.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peer.palette[i][0], palette[i].rgbRed);
        EXPECT_EQ(peer.palette[i][1], palette[i].rgbGreen);
        EXPECT_EQ(peer.palette[i][2], palette[i].rgbBlue);
        EXPECT_EQ(0, palette[i].rgbReserved);
    }
    EXPECT_TRUE(bitmap.GuardsIntact());
}

void WritePpm(const std::string &path, int width, int height, const std::vector<uint8_t> &indices,
              const std::vector<Rgb> &palette) {
    std::vector<uint8_t> bytes;
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    bytes.insert(bytes.end(), header.begin(), header.end());
    // Each pixel becomes three raw bytes after the newline that ends the header. An index must be
    // below palette.size(), which is not checked here.
    for (uint8_t index : indices) bytes.insert(bytes.end(), palette[index].begin(), palette[index].end());
    WriteFileBytes(path, bytes);
}

PeerEncodeOptions Options(bool interlaced, bool localTable = false, const char *comment = "",
                          bool applicationBlock = false) {
    PeerEncodeOptions options;
    options.interlaced = interlaced;
    options.localTable = localTable;
    options.comment = comment;
    options.applicationBlock = applicationBlock;
    return options;
}

uint64_t Fnv1a64(const std::vector<uint8_t> &bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    // The XOR comes before the multiplication, which is what makes this FNV-1a rather than FNV-1.
    // The product wraps modulo 2^64, as the hash requires.
    for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
    return hash;
}

// Finds the first word that starts with the key and "=", so "OK width=12" gives "12" for "width",
// and a longer key with the same beginning does not match. Values cannot hold white space. A
// missing key gives an empty string, on which the std::stoi calls of the corpus test would throw.
std::string Field(const std::string &line, const std::string &key) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
    }
    return {};
}

}  // namespace

TEST(PeerComparison, GiflibRoundTripIsItsOwnOracle) {
    // The oracle's own interlace handling: what giflib encodes, giflib decodes back unchanged.
    TempDir dir;
    const std::string path = dir.File("peer.gif");
    // Eleven rows give each interlace pass something to do: rows 0 and 8, row 4, rows 2, 6 and 10,
    // then the odd rows.
    const std::vector<uint8_t> indices = Pattern(5, 11, 7, 3);
    ASSERT_TRUE(PeerEncode(path, 5, 11, indices, Palette(7), Options(true)));
    const PeerImage peer = PeerDecode(path);
    ASSERT_TRUE(peer.ok) << peer.error;
    EXPECT_TRUE(peer.interlaced);
    EXPECT_EQ(indices, peer.indices);
}

TEST(PeerComparison, FilesGiflibEncodes) {
    // The interlaced images of 3 and 4 rows have an empty second pass, as that pass starts at row
    // 4. The 4-row image is stored in the order 0, 2, 1, 3.
    const struct {
        const char *name;
        int width, height, colours;
        PeerEncodeOptions options;
    } cases[] = {
        {"1x1 of 2 colours", 1, 1, 2, Options(false)},
        {"3x3 of 2 colours, interlaced", 3, 3, 2, Options(true)},
        {"4x4, interlaced", 4, 4, 3, Options(true)},
        {"9x10 of 16, interlaced, local table", 9, 10, 16, Options(true, true)},
        {"31x17 of 5, comment", 31, 17, 5, Options(false, false, "made at test time")},
        {"64x64 of 256, application block", 64, 64, 256, Options(false, false, "", true)},
        {"200x150 of 100, local table, comment and application block", 200, 150, 100, Options(false, true, "c", true)},
        {"640x480 of 256, interlaced", 640, 480, 256, Options(true)},
        {"3000x300 of 256", 3000, 300, 256, Options(false)},
        {"1000x1000 of 64, interlaced, local table", 1000, 1000, 64, Options(true, true)},
    };
    TempDir dir;
    uint32_t seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("giflib-" + std::to_string(seed) + ".gif");
        ASSERT_TRUE(PeerEncode(path, c.width, c.height, Pattern(c.width, c.height, c.colours, seed++),
                               Palette(c.colours), c.options));
        ExpectSameAsPeer(path);
    }
}

TEST(PeerComparison, FilesImageMagickEncodes) {
    if (std::system("convert -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's convert is not installed";
    // ImageMagick 6.9 writes wrong interlaced files of 3 or 4 rows; those come from the builder.
    const struct {
        const char *name;
        int width, height, colours;
        const char *options;
    } cases[] = {
        {"1x1 of 2 colours", 1, 1, 2, ""},
        {"2x2 of 3 colours", 2, 2, 3, ""},
        {"17x5 of 16, comment", 17, 5, 16, "-comment 'made at test time'"},
        {"100x100 of 2, interlaced", 100, 100, 2, "-interlace GIF"},
        {"320x200 of 100, looping application block", 320, 200, 100, "-loop 0"},
        {"640x480 of 256, interlaced, comment", 640, 480, 256, "-interlace GIF -comment x"},
        {"2500x400 of 256", 2500, 400, 256, ""},
        {"1200x900 of 32, interlaced", 1200, 900, 32, "-interlace GIF"},
    };
    TempDir dir;
    uint32_t seed = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ppm = dir.File("in-" + std::to_string(seed) + ".ppm");
        const std::string gif = dir.File("im-" + std::to_string(seed) + ".gif");
        WritePpm(ppm, c.width, c.height, Pattern(c.width, c.height, c.colours, seed++), Palette(c.colours));
        // The paths are quoted for the shell but the options are not, so that they split into
        // separate arguments.
        const std::string command = "convert '" + ppm + "' " + c.options + " '" + gif + "'";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
        // ImageMagick may number the colours in its own order. That does not matter, as both
        // decoders read the finished GIF and neither is compared with Pattern.
        ExpectSameAsPeer(gif);
    }
}

TEST(PeerComparison, FilesThePeerRefusesStillGetAStatus) {
    GifLayout wide;
    wide.width = 9;
    wide.height = 4;
    wide.minCodeSize = 10;  // giflib stops at 8; the reader takes up to 11
    wide.indices = Pattern(9, 4, 256, 5);
    GifLayout cut = wide;
    cut.minCodeSize = 8;
    const Bytes whole = BuildGif(cut);
    GifLayout noImage;
    noImage.blocksBeforeImage = {{0x3B}};
    const struct {
        const char *name;
        Bytes file;
        int16_t status;  // ours
    } cases[] = {
        {"code size 10", BuildGif(wide), ERR_NONE},
        // The peer reports the file as truncated, and so does the reader, rather than success.
        {"image data cut in the middle", Prefix(whole, whole.size() - 12), ERR_BAD_GIF},
        {"a trailer before the image", BuildGif(noImage), ERR_BAD_GIF},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("refused.gif");
        WriteFileBytes(path, c.file);
        // If giflib accepted the file, ExpectSameAsPeer would take its comparison branch and the
        // case would no longer test a refusal.
        ASSERT_FALSE(PeerDecode(path).ok) << "the peer was expected to refuse this file";
        ExpectSameAsPeer(path);
        // ExpectSameAsPeer accepts any status of the table for these files; this second read pins
        // down the exact one.
        HostBitmap bitmap(9, 4);
        BitmapRequest request = bitmap.Whole();
        Channel channel(path);
        EXPECT_EQ(c.status, READBITMAP(channel.Handle(), &request, nullptr));
    }
}

TEST(PeerComparison, CorpusFirstImages) {
    // Every GIF of the corpus against its line in the oracle: "OK" with the first image's size,
    // table entry count and FNV-1a 64 hashes of its indices (top row first) and of its table as
    // the host's blue, green, red, 0 quads; and against giflib.
    const std::string corpus = GIFFILTER_CORPUS_DIR;
    std::ifstream oracle(corpus + "/first-image.oracle.txt");
    if (!oracle) GTEST_SKIP() << "no GIF corpus at " << corpus;
    std::map<std::string, std::string> lines;
    for (std::string line; std::getline(oracle, line);) lines[Field(line, "file")] = line;
    int files = 0;
    // Read from copies: the module opens a file for exclusive use, and other test programs read
    // the same corpus at the same time.
    TempDir copies;
    for (const auto &entry : std::filesystem::directory_iterator(corpus + "/gifs")) {
        if (entry.path().extension() != ".gif") continue;
        const std::string name = "gifs/" + entry.path().filename().string();
        const std::string path = copies.File(entry.path().filename().string());
        WriteFileBytes(path, ReadFileBytes(corpus + "/" + name));
        SCOPED_TRACE(name);
        ++files;
        // The count comes before operator[], which would insert an empty line for an unknown name.
        ASSERT_EQ(1u, lines.count(name)) << "not in the oracle";
        const std::string &line = lines[name];
        // A line without the "OK " mark is not used for sizes or hashes; its file is compared with
        // giflib alone.
        if (line.compare(0, 3, "OK ") != 0) {
            ExpectSameAsPeer(path);
            continue;
        }
        const int width = std::stoi(Field(line, "width"));
        const int height = std::stoi(Field(line, "height"));
        HostBitmap bitmap(width, height);
        BitmapRequest request = bitmap.Whole();
        Channel channel(path);
        ASSERT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &request, nullptr));
        EXPECT_EQ(std::stoi(Field(line, "entries")), request.paletteCount);
        // Sixteen hex digits and the closing NUL. The format keeps leading zeros, so the text can
        // be compared as it stands.
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(bitmap.TopDownIndices())));
        EXPECT_EQ(Field(line, "indices_fnv1a64"), hash);
        std::vector<uint8_t> quads;
        const std::vector<RGBQUAD> palette = bitmap.Palette();
        for (int i = 0; i < request.paletteCount; ++i) {
            // Taken field by field, so the hash follows the blue, green, red, 0 order whatever the
            // layout of the struct.
            quads.insert(quads.end(),
                         {palette[i].rgbBlue, palette[i].rgbGreen, palette[i].rgbRed, palette[i].rgbReserved});
        }
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(quads)));
        EXPECT_EQ(Field(line, "palette_bgr0_fnv1a64"), hash);
        // The channel above is still in scope, so this second open relies on READBITMAP having let
        // go of the file.
        ExpectSameAsPeer(path);
    }
    // An empty directory would otherwise pass without a single comparison.
    EXPECT_GT(files, 0) << "the corpus holds no GIF";
}
