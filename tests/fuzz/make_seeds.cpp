// Writes the seed corpus of the fuzz targets into the folder given (tests/fuzz/corpus): a few small
// inputs per target, made by the test builders so that they are known to be well formed (or cut
// on purpose). The fuzzer mutates from these; the replay tests run them as they are.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/gif_builder.h"
#include "tests/support/gif_bytes.h"

namespace {

// main sets this before calling the three seed functions, and Save puts the target folders below
// it.
std::filesystem::path root;

// Creates the target's folder on first use; a folder that already exists is no error. Binary mode
// keeps the bytes as built, and truncation replaces a seed left by an earlier run.
void Save(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::filesystem::path folder = root / target;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The first argument is taken by value, so ReadSeeds can put the same parameter block in front of
// several files without changing it.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The casts keep the low eight bits, so the colours wrap round instead of running out of range.
// Entry 7 is 259, 178 and 35, stored as 3, 178 and 35.
std::vector<Rgb> Table(size_t entries) {
    std::vector<Rgb> table;
    for (size_t i = 0; i < entries; ++i) {
        table.push_back(
            {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i * 11), static_cast<uint8_t>(i * 5)});
    }
    return table;
}

// Indices run row by row from the top and stay below colours, which must not be zero. Column 7 of
// row 3 with 4 colours gives 2 + 6 + 1 = 9, stored as 1. Row 0 is made of runs of three equal
// pixels, and later rows are less regular.
std::vector<uint8_t> Pattern(uint32_t width, uint32_t height, uint32_t colours) {
    std::vector<uint8_t> indices;
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t x = 0; x < width; ++x)
            indices.push_back(static_cast<uint8_t>((x / 3 + row * 2 + (x * row) % 5) % colours));
    }
    return indices;
}

// One sub-block of four bytes. The delay is the middle pair, low byte first, so 0x0A 0x00 is 10
// hundredths of a second.
Bytes GraphicControl() { return Extension(0xF9, {{0x00, 0x0A, 0x00, 0x00}}); }
Bytes Comment(const std::string &text) { return Extension(0xFE, {Bytes(text.begin(), text.end())}); }
// Two sub-blocks: the identifier, which must be exactly 11 bytes, then the loop data, whose last
// two bytes are a count of 0 for endless looping.
Bytes Looping() {
    const std::string name = "NETSCAPE2.0";
    return Extension(0xFF, {Bytes(name.begin(), name.end()), {0x01, 0x00, 0x00}});
}

void ReadSeeds() {
    // Parameter bytes (40): all 0 = palette, closed channel, no failure, no cancel, whole image.
    const std::vector<uint8_t> whole(40, 0);
    std::vector<uint8_t> tricky(40, 0);
    tricky[0] = 0x5A;   // open channel, cancel at a report, biClrUsed 3
    tricky[5] = 2;      // cancel at report 3
    tricky[11] = 0x0C;  // own rectangle, then a second read
    tricky[20] = 0x40;  // stride nudge
    // Fills bytes 21 to 36 with varied values, wrapping at 256: byte 21 gets 609, stored as 97.
    // The last three parameter bytes stay 0.
    for (int i = 21; i < 37; ++i) tricky[i] = static_cast<uint8_t>(i * 29);

    GifLayout plain;
    plain.width = 16;
    plain.height = 8;
    plain.globalTable = Table(4);
    // The code size has to cover the indices: two bits hold 0 to 3, matching the four table
    // entries.
    plain.minCodeSize = 2;
    plain.indices = Pattern(16, 8, 4);
    const std::vector<uint8_t> plainFile = BuildGif(plain);
    Save("fuzz_read", "plain-16x8", Concat(whole, plainFile));

    GifLayout interlaced = plain;
    interlaced.width = 13;
    interlaced.height = 11;
    interlaced.interlaced = true;
    // The copy still holds the 128 indices of the 16 x 8 picture, so they are made again for 13 x
    // 11, which needs 143.
    interlaced.indices = Pattern(13, 11, 4);
    Save("fuzz_read", "interlaced-13x11", Concat(tricky, BuildGif(interlaced)));

    GifLayout local;
    local.version = "87a";
    local.width = 9;
    local.height = 5;
    // Eight entries go with a code size of 3 and indices 0 to 7, this time with the table attached
    // to the image.
    local.localTable = Table(8);
    local.minCodeSize = 3;
    local.indices = Pattern(9, 5, 8);
    Save("fuzz_read", "local-table", Concat(whole, BuildGif(local)));

    GifLayout extensions;
    extensions.width = 40;
    extensions.height = 6;
    extensions.globalTable = Table(256);
    // The comma and exclamation mark are the bytes that introduce an image and an extension in a
    // GIF. A reader has to step over the comment by its block lengths, since searching for those
    // bytes would stop inside the text.
    extensions.blocksBeforeImage = {GraphicControl(), Comment("seed, with a , and a ! inside"), Looping()};
    // The largest possible sum here is 13 + 10 + 4 = 27, so the indices use just the start of the
    // 256-entry table.
    extensions.indices = Pattern(40, 6, 200);
    extensions.imageData = SubBlocks(CompressedCodes(8, extensions.indices));
    const std::vector<uint8_t> extensionsFile = BuildGif(extensions);
    Save("fuzz_read", "extensions", Concat(tricky, extensionsFile));
    // Drops the last 40 bytes, trailer included. The 768-byte colour table alone makes the file
    // long enough for that subtraction.
    Save("fuzz_read", "truncated-in-data",
         Concat(whole, std::vector<uint8_t>(extensionsFile.begin(), extensionsFile.end() - 40)));

    // No colour table anywhere, code size 2, and the image data only the terminator.
    const std::vector<uint8_t> bare = {'G',  'I', 'F', '8', '9', 'a', 3, 0, 2, 0, 0,    0,    0,
                                       0x2C, 0,   0,   0,   0,   3,   0, 2, 0, 0, 0x02, 0x00, 0x3B};
    Save("fuzz_read", "no-table-no-data", Concat(whole, bare));
    // The signature, screen descriptor and four-entry table take 6 + 7 + 12 = 25 bytes, so a cut
    // at 30 leaves half of the ten-byte image descriptor.
    Save("fuzz_read", "truncated-in-descriptor",
         Concat(whole, std::vector<uint8_t>(plainFile.begin(), plainFile.begin() + 30)));

    GifLayout big;
    big.width = 64;
    big.height = 64;
    big.interlaced = true;
    big.blocksBeforeImage = {GraphicControl(), Comment("64 x 64")};
    big.localTable = Table(16);
    big.minCodeSize = 4;
    big.indices = Pattern(64, 64, 16);
    std::vector<uint8_t> stored;
    // Puts the rows in the order an interlaced file stores them before they are compressed. Row 8
    // is stored second, so indices 512 to 575 are copied to position 64.
    for (uint32_t row : InterlacedRowOrder(64))
        stored.insert(stored.end(), big.indices.begin() + row * 64, big.indices.begin() + row * 64 + 64);
    big.imageData = SubBlocks(CompressedCodes(4, stored));
    Save("fuzz_read", "interlaced-64x64-local", Concat(whole, BuildGif(big)));
}

void WriteSeeds() {
    // mode, depth, compression, width, height, stride nudge, left, right, top, bottom, cancel, failure.
    auto params = [](uint8_t mode, uint32_t width, uint32_t height, uint32_t left, uint32_t right, uint32_t top,
                     uint32_t bottom) {
        std::vector<uint8_t> p = {mode, 0, 0};
        // Writes the low byte first whatever the byte order of the machine: 599 becomes 0x57,
        // 0x02, 0, 0.
        auto put32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        // Width and height are stored less one, while the corners below are stored as given.
        put32(width - 1);
        put32(height - 1);
        p.push_back(0);
        for (uint32_t v : {left, right, top, bottom}) put32(v);
        put32(4);  // the report that cancels, when the mode asks for one
        // The fields so far take 32 bytes; the resize adds four zeros for the failure setting, so
        // the pixel data starts at byte 36.
        p.resize(36, 0);
        return p;
    };
    std::vector<uint8_t> ramp;
    for (int i = 0; i < 256; ++i) ramp.push_back(static_cast<uint8_t>(i));
    Save("fuzz_write", "small-whole", Concat(params(0x00, 12, 7, 0, 11, 0, 6), ramp));
    // Seven data bytes for a rectangle of 586 by 28 pixels, so the input is far shorter than the
    // picture it describes.
    Save("fuzz_write", "wide-part",
         Concat(params(0x23, 600, 40, 5, 590, 3, 30), std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 4}));
    // Both pairs of corners are reversed and together cover the whole 30 x 20 picture.
    Save("fuzz_write", "two-colours-cancel", Concat(params(0x2A, 30, 20, 29, 0, 19, 0), std::vector<uint8_t>{0, 1}));
    std::vector<uint8_t> noise;
    uint32_t seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        // Unsigned arithmetic wraps, and the fixed start gives the same noise on each run. The
        // byte comes from bits 16 to 23 because the lowest bits of such a generator repeat after a
        // short cycle.
        seed = seed * 1103515245 + 12345;
        noise.push_back(static_cast<uint8_t>(seed >> 16));
    }
    Save("fuzz_write", "noise-table-restarts", Concat(params(0x03, 200, 100, 0, 199, 0, 99), noise));
}

void FillSeeds() {
    // shape (depth index in the low bits), width, compression, height, stride nudge, corners, value.
    auto seed = [](uint8_t shape, uint32_t width, uint8_t height, uint16_t left, uint16_t right, uint16_t top,
                   uint16_t bottom, uint8_t value) {
        std::vector<uint8_t> p = {shape};
        // The width is stored less one in four bytes, low byte first, whereas the height takes a
        // single byte and is stored as given. The whole seed is 18 bytes long.
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>((width - 1) >> (8 * i)));
        p.push_back(height);
        p.push_back(0);
        for (uint16_t v : {left, right, top, bottom}) {
            p.push_back(static_cast<uint8_t>(v));
            p.push_back(static_cast<uint8_t>(v >> 8));
        }
        p.push_back(value);
        p.push_back(0);
        p.push_back(0x3C);
        return p;
    };
    Save("fuzz_fill", "eight-bit", seed(1, 20, 9, 2, 17, 1, 7, 0x42));
    // Columns 3 to 70 start and end inside a byte, so neighbouring pixels share both end bytes.
    Save("fuzz_fill", "one-bit-unaligned", seed(0, 77, 5, 3, 70, 0, 4, 1));
    Save("fuzz_fill", "one-bit-single-byte", seed(4, 16, 3, 6, 9, 2, 2, 0));
    // Left and right, and top and bottom, are given in reverse order.
    Save("fuzz_fill", "twenty-four-bit", seed(2, 33, 4, 30, 1, 3, 0, 0x80));
    Save("fuzz_fill", "bad-value", seed(0x08 | 1, 8, 2, 0, 7, 0, 1, 0));
}

}  // namespace

int main(int argc, char **argv) {
    // Exactly one argument is accepted, so a wrong call ends with status 2 before anything is
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    root = argv[1];
    ReadSeeds();
    WriteSeeds();
    FillSeeds();
    return 0;
}
