// What the GIF reader offers the host layer: the signature test, the image information and the
// read pipeline behind READBITMAP.
#pragma once

#include <cstdint>

#include "giffilter/exports.h"

// Facts about a GIF file and its first image, gathered by ReadGifInfo into the caller's record.
struct GifStreamInfo {
    uint16_t width;
    uint16_t height;
    uint16_t colorResolution;
    uint16_t colorTableBits;  // size field + 1 of the table that applies to the first image
    uint16_t background;
    uint16_t interlaced;
    int16_t minCodeSize;    // the code size byte taken as signed
    int16_t version;        // 87, 89, or whatever number the version characters begin with
    uint16_t bitsPerPixel;  // 8, set only when the whole record was gathered
    // The colour table that applies to the first image: its local table, else the global one;
    // offset and size 0 when it has neither.
    int32_t colorTableOffset;
    int16_t colorTableBytes;
};

// The test behind GETBITMAPVALID: "GIF8", any byte, "a".
[[nodiscard]] bool IsGifSignature(const uint8_t *bytes, int32_t count);

// Opens the closed channel read-only, reads the header, screen descriptor and first image
// descriptor, and closes it again (not after a failed open). ERR_NONE, ERR_OPEN_SOURCE or ERR_BAD_GIF.
[[nodiscard]] int16_t ReadGifInfo(BlockHandle channel, GifStreamInfo *info);

// The offset of the first image separator found from start on, or -1 when the file ends first.
[[nodiscard]] int32_t FindImageDescriptor(BlockHandle channel, int32_t start);
// The offset just past the terminator of the sub-block chain at offset, or -1 at the end of file.
[[nodiscard]] int32_t SkipSubBlocks(BlockHandle channel, int32_t offset);

inline uint16_t ReadLE16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// The read pipeline on a closed channel and the private copy of the host's request: validation,
// the image information, the stream walk and decode, then the palette. Writes the normalised
// corners and, after a successful decode, paletteCount and flags into request.
[[nodiscard]] int16_t ReadGifFile(BlockHandle channel, BitmapRequest *request);
