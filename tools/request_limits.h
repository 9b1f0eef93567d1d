// The module's limits on a request, as its validation applies them, and the tool's checks of an
// image and of --rect against them, in the words a user reads.
#pragma once

#include <cstdint>
#include <string>

// Columns 0 to 4047 at 8 and 24 bits per pixel, 0 to 32383 in a 1-bit bitmap (a fill), rows 0 to
// 32767 at every depth, and rows of at most 65535 bytes, a request's stride being 16 bits.
constexpr int MODULE_COLUMNS = 4048;
constexpr int MODULE_COLUMNS_1BIT = 32384;
constexpr int MODULE_ROWS = 32768;
constexpr int MODULE_STRIDE = 65535;

// An inclusive rectangle with its corners in order.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left + 1; }
    int Height() const { return bottom - top + 1; }
};

// The rectangle of --rect L,T,R,B with reversed corners put in order, as the module does.
Rect OrderedRect(const uint16_t given[4]);
// "L,T,R,B" as given.
std::string RectText(const uint16_t given[4]);

// Empty when the module takes the whole image; else why not, with the --rect that takes the part
// it does: "wider than the 4048 columns the module reads: --rect 0,0,4047,199 reads its left part".
// verb is what the module does with it: "reads" or "writes". offerResize puts the --resize that
// scales it to fit first.
std::string BeyondModuleLimits(int width, int height, const char *verb, bool offerResize = false);

// Empty when the rectangle lies inside the image and within the module's columns (columnLimit)
// and rows; else why not, naming the edge it passes and the image's size.
std::string RectProblem(const uint16_t given[4], int width, int height, int columnLimit, const char *verb);
