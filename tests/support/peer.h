// giflib as an independent peer: decodes a file's first image, and encodes images that the
// module's reader is then compared on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct PeerImage {
    bool ok = false;
    std::string error;
    int width = 0;
    int height = 0;
    bool interlaced = false;
    std::vector<uint8_t> indices;                 // top row first, de-interlaced
    std::vector<std::array<uint8_t, 3>> palette;  // the table that applies to the first image
};

// The first image of a file, as giflib's DGifSlurp gives it.
PeerImage PeerDecode(const std::string &path);

struct PeerEncodeOptions {
    bool interlaced = false;
    bool localTable = false;        // the palette as the image's local table, no global table
    std::string comment;            // a comment extension before the image when not empty
    bool applicationBlock = false;  // a looping application extension before the image
};

// Writes indices (top row first) as a GIF89a file with giflib; false when giflib refuses.
bool PeerEncode(const std::string &path, int width, int height, const std::vector<uint8_t> &indices,
                const std::vector<std::array<uint8_t, 3>> &palette, const PeerEncodeOptions &options = {});
