// What the GIF writer offers the host layer: the write pipeline behind WRITEBITMAP.
#pragma once

#include <cstdint>

#include "host/exports.h"

// Writes the private copy of the host's request as a new GIF file at the channel's path: validation,
// delete, create, open, the stream, close, and removal of the file after any failure.
[[nodiscard]] int16_t WriteGifFile(BlockHandle channel, BitmapRequest *request);
