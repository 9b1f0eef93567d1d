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

// The same for an indexed image's palette, whose entries' alpha becomes 255: each pixel then has
// the colour it would have had laid over the background itself.
void CompositePaletteOnto(Bitmap *bitmap, const uint8_t background[3]);

struct QuantiseOutcome {
    bool exact = false;      // the image had no more colours than allowed and keeps them all
    bool cancelled = false;  // Ctrl-C stopped it
};

// Maps an image to an 8-bit bitmap of at most settings.colours palette entries, each with its
// alpha (the bitmap's), which an opaque image leaves at 255. An image
// of no more colours than that keeps exactly its own; any other is quantised by libimagequant,
// dithered unless the settings say not, reporting to progress (when given) as it goes. Ctrl-C,
// or progress answering false, stops it; other failures come with a message.
bool Quantise(const RgbaImage &image, const QuantiseSettings &settings, Bitmap *bitmap, QuantiseOutcome *outcome,
              std::string *error, const StageProgress *progress = nullptr);

// libimagequant spreads its work over OpenMP threads, one a processor unless told otherwise, and
// OpenMP's threads spin while they wait for work: on a busy machine they take processors from
// everything else for little gain, and in a batch that keeps every processor busy with a file
// each they only wait for processors. Quantising on this thread uses at most `threads` from now
// on (1: the calling thread alone). Does nothing when libimagequant was built without OpenMP.
void LimitQuantiseThreads(int threads);
// The bound a single file's quantising takes: a few threads, and no more than the processors.
int QuantiseThreadsForOneFile(int processors);
