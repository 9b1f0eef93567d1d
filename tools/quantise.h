// Truecolour images to the 8-bit indexed bitmaps the module writes, through libimagequant.
#pragma once

#include <cstdint>
#include <string>

#include "tools/image_files.h"

struct QuantiseSettings {
    int colours = 256;  // at most this many palette entries, 2 to 256
    bool dither = true;
    uint8_t background[3] = {255, 255, 255};  // red, green, blue under pixels that are not opaque
};

// Lays every pixel that is not opaque over the background, in place, leaving the image opaque:
// the module writes GIF87a, which has no transparency.
void CompositeOnto(RgbaImage *image, const uint8_t background[3]);

struct QuantiseOutcome {
    bool exact = false;      // the image had no more colours than allowed and keeps them all
    bool cancelled = false;  // Ctrl-C stopped it
};

// Maps an opaque image to an 8-bit bitmap of at most settings.colours palette entries. An image
// of no more colours than that keeps exactly its own; any other is quantised by libimagequant,
// dithered unless the settings say not. Ctrl-C stops it; other failures come with a message.
bool Quantise(const RgbaImage &image, const QuantiseSettings &settings, Bitmap *bitmap, QuantiseOutcome *outcome,
              std::string *error);

// Quantise on the calling thread alone from now on: libimagequant may spread its work over OpenMP
// threads, and a batch that keeps every processor busy with a file each would only have them
// wait for processors (spinning, as OpenMP waits by default). Does nothing when libimagequant
// was built without OpenMP.
void QuantiseOnCallingThreadOnly();
