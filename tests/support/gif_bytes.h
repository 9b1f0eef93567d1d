// LZW code streams beyond literal codes, for tests and seed inputs: a real compressor whose clear
// can be deferred past a full table, and a single-colour stream for huge images. Both give the
// code stream's bytes; SubBlocks (gif_builder.h) makes image data of them.
#pragma once

#include <cstdint>
#include <vector>

// A real LZW compression, clear code first and end code last. deferredCodes: codes sent at 12 bits
// with the table full before the clear that restarts it.
std::vector<uint8_t> CompressedCodes(unsigned minCodeSize, const std::vector<uint8_t> &indices,
                                     uint32_t deferredCodes = 0);
// pixelCount pixels of one colour: each string one longer than the one before until the table is
// full, then the longest string again and again (under 2 MB for 65535 x 65535 pixels).
std::vector<uint8_t> SingleColourCodes(unsigned minCodeSize, uint8_t colour, uint64_t pixelCount);
