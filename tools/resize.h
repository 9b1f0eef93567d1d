// --resize: the size an image is scaled down to, and the scaling itself, with stb's resampler.
#pragma once

#include <string>

#include "tools/image_files.h"

// What --resize asks for: a box the image must fit in (a side of 0 is free), or a percentage.
struct ResizeSpec {
    bool given = false;
    int width = 0;
    int height = 0;
    double percent = 0;  // above 0 for a percentage
};

// "WxH", "Wx" or "W", "xH", and "P%" (1 to 100, decimals allowed); false for anything else.
bool ParseResize(const std::string &text, ResizeSpec *spec);
// "4048x3048" as it was given.
std::string ResizeText(const ResizeSpec &spec);

// The size an image of width x height becomes: scaled down, keeping its aspect, to fit the box,
// or scaled by the percentage; never enlarged, and never below 1 x 1. Each side is rounded to
// the nearest pixel, as ImageMagick rounds its geometry.
void FitSize(const ResizeSpec &spec, int width, int height, int *fitWidth, int *fitHeight);

// in scaled to width x height into out, with a Catmull-Rom filter on the pixels' stored values (as
// ImageMagick resizes), its alpha premultiplied, the edges clamped. The rows are made in strips, each
// reported to progress; false when progress asks to stop or memory runs out (with a message).
bool ResizeRgba(const RgbaImage &in, int width, int height, RgbaImage *out, const StageProgress &progress,
                std::string *error);
