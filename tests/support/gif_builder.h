// GIF files for tests, built byte by byte: a minimal valid file by default, with knobs for the
// image size, interlace, colour tables, extensions and the image data itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

using Rgb = std::array<uint8_t, 3>;
using Bytes = std::vector<uint8_t>;

struct GifLayout {
    const char *version = "89a";  // three characters
    uint16_t width = 1;
    uint16_t height = 1;
    bool interlaced = false;
    std::vector<Rgb> globalTable;          // none when empty; padded to a power of two from 2 to 256
    std::vector<Rgb> localTable;           // none when empty; padded likewise
    std::vector<Bytes> blocksBeforeImage;  // raw bytes (extensions, stray bytes) after the tables
    uint8_t minCodeSize = 8;
    // Colour indices, top row first, width x height of them (missing ones are 0). Stored in pass
    // order when interlaced.
    Bytes indices;
    std::optional<Bytes> imageData;  // raw bytes after the code size byte, replacing the encoding
    size_t subBlockBytes = 255;      // data sub-block length of the encoded image data
    bool trailer = true;
};

// The file the layout describes.
Bytes BuildGif(const GifLayout &layout);

// A 1 x 1 GIF89a image of index 0, no colour tables.
Bytes MinimalGif();

// The offset of the first image separator of a file BuildGif made.
size_t ImageDescriptorOffset(const Bytes &gif);

// An extension block: 0x21, the label, each payload as one sub-block, then the terminator.
Bytes Extension(uint8_t label, const std::vector<Bytes> &payloads);

// Codes packed least significant bit first, each with its own width, as GIF image data lays them.
struct Code {
    uint16_t value;
    uint8_t width;
};
Bytes PackCodes(const std::vector<Code> &codes);

// Bytes cut into data sub-blocks of subBlockBytes (1 to 255), then the terminator.
Bytes SubBlocks(const Bytes &data, size_t subBlockBytes = 255);

// Image data (sub-blocks and terminator) for indices: a clear code, one literal code per index
// with the code width a decoder follows, a clear code whenever the table fills, and the end code.
// Every index must be below 2^minCodeSize.
Bytes LiteralImageData(const Bytes &indices, uint8_t minCodeSize, size_t subBlockBytes = 255);

// The rows of an interlaced image in stored order: pass 1 (every 8th row from 0), pass 2 (from 4),
// pass 3 (every 4th from 2), pass 4 (every 2nd from 1).
std::vector<uint32_t> InterlacedRowOrder(uint32_t height);
