// Limits of the LZW code stream of GIF image data, which the reader and the writer share: codes of
// up to 12 bits, and so at most 4096 of them in a string table.
#pragma once

#include <cstdint>

constexpr uint16_t MAX_CODE_WIDTH = 12;
constexpr uint16_t MAX_CODES = 4096;  // table slots; the smallest value no 12-bit code takes
