// GIF streams built byte by byte for tests and seed inputs: LZW code packing, a literal-code encoder,
// a full LZW encoder whose clear can be deferred, a single-colour encoder for huge images, and a
// small file builder with knobs for the blocks a reader must walk.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Codes packed least-significant bit first, each in its own width.
class CodePacker {
public:
    void Put(uint32_t code, unsigned width);
    std::vector<uint8_t> Bytes() const;  // the last byte padded with zero bits

private:
    std::vector<uint8_t> bytes_;
    uint32_t bits_ = 0;
    unsigned count_ = 0;
};

// The widths a decoder reads codes in, tracked as codes are emitted.
class CodeWidth {
public:
    explicit CodeWidth(unsigned minCodeSize) : minCodeSize_(minCodeSize) { Clear(); }
    void Clear();
    unsigned Width() const { return width_; }
    uint32_t NextCode() const { return nextCode_; }
    // After each emitted code other than a clear: the decoder's table grows unless this is the first
    // code after a clear or the table is full.
    void Emitted();

private:
    unsigned minCodeSize_;
    unsigned width_ = 0;
    uint32_t nextCode_ = 0;
    uint32_t widthLimit_ = 0;
    bool first_ = true;
};

// Image data codes (clear first, end last) for indices sent as literals, with a clear every
// clearEvery codes (0: only the first), packed into the bytes of the code stream.
std::vector<uint8_t> LiteralCodes(unsigned minCodeSize, const std::vector<uint8_t> &indices, unsigned clearEvery);
// A real LZW compression. deferredCodes: codes sent at 12 bits with the table full before the
// clear that restarts it.
std::vector<uint8_t> CompressedCodes(unsigned minCodeSize, const std::vector<uint8_t> &indices, uint32_t deferredCodes = 0);
// pixelCount pixels of one colour: each string one longer than the last until the table is full,
// then its longest string again and again (a few MB for 65535 x 65535).
std::vector<uint8_t> SingleColourCodes(unsigned minCodeSize, uint8_t colour, uint64_t pixelCount);
// A code stream cut into data sub-blocks of at most chunk bytes, with the terminator.
std::vector<uint8_t> SubBlocks(const std::vector<uint8_t> &stream, size_t chunk = 255, bool terminator = true);

struct GifSpec {
    std::string version = "89a";
    uint16_t width = 1;
    uint16_t height = 1;
    std::vector<std::array<uint8_t, 3>> globalTable;  // empty: none; else 2^k entries
    std::vector<std::array<uint8_t, 3>> localTable;
    bool interlaced = false;
    bool graphicControl = false;
    std::string comment;
    bool application = false;
    unsigned minCodeSize = 8;
    std::vector<uint8_t> indices;  // top row first, width x height
    unsigned clearEvery = 250;     // literal coding
    bool compress = false;         // real LZW in place of literals
};

// The stream order of rows: top first, or the four interlace passes.
std::vector<uint32_t> StoredRowOrder(uint32_t height, bool interlaced);
// A whole file: header, screen, tables, extensions, image, trailer.
std::vector<uint8_t> BuildGif(const GifSpec &spec);
