// What the GIF writer offers the host layer: the write pipeline behind WRITEBITMAP.
#pragma once

#include <cstdint>

#include "giffilter/exports.h"

// Writes the private copy of the host's request as a new GIF file at the channel's path: validation,
// delete, create, open, the stream, close, and removal of the file after any failure. ERR_NONE, a
// validation status, ERR_UNSUPPORTED_DEPTH for 24 bits, ERR_BAD_REQUEST for null pixels (the path
// untouched in these cases), ERR_OPEN_TARGET, ERR_NO_MEMORY, ERR_CANCELLED, or the channel's
// ERR_DISK_FULL / ERR_PERMISSION when a write failed or fell short.
[[nodiscard]] int16_t WriteGifFile(BlockHandle channel, BitmapRequest *request);
