// What the GIF writer offers the host layer: the write pipeline behind WRITEBITMAP.
#pragma once

#include <cstdint>

#include "giffilter/exports.h"

// Writes the private copy of the host's request as a new GIF file at the channel's path: validation,
// then the stream into a temporary file beside the path, which replaces the path's file once it is
// whole and closed, and is removed after any failure; the path is touched only by that last step.
// ERR_NONE, a validation status, ERR_UNSUPPORTED_DEPTH for 24 bits, ERR_BAD_REQUEST for null pixels,
// ERR_PERMISSION for a path whose file the caller may not write or that is a directory (nothing is
// created in these cases), ERR_OPEN_TARGET, ERR_NO_MEMORY, ERR_CANCELLED, the channel's
// ERR_DISK_FULL / ERR_PERMISSION when a write failed or fell short, ERR_PARAM for a failed close,
// and ERR_PERMISSION / ERR_FILE_NOT_FOUND when the path could not be replaced at the end.
[[nodiscard]] int16_t WriteGifFile(BlockHandle channel, BitmapRequest *request);
