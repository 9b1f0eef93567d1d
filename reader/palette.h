// Reader-internal: the palette import and the grey ramp that finish a successful read.
#pragma once

#include <cstdint>

#include "reader/reader.h"

// The number of entries the host's palette holds as its header declares it: the low 16 bits of
// biClrUsed, or 256 when they are 0.
[[nodiscard]] uint16_t PaletteRoom(const BITMAPINFOHEADER *header);

// Copies the colour table that applies to the first image, as the read's information record info
// places it, into palette (at most room entries, and at most 256) and returns the number written;
// 0 when the file has no table or the channel cannot be opened for it; ERR_BAD_GIF for a code size
// outside 1 to 8, ERR_NO_MEMORY without scratch. The read holds its file, so the record gathered
// at its start is the file's: no second walk. The channel is closed on entry and return.
[[nodiscard]] int16_t ImportPalette(BlockHandle channel, const GifStreamInfo &info, RGBQUAD *palette, uint16_t room);

// The number of grey entries the header asks for: the low 16 bits of biClrUsed, else 2^biBitCount.
[[nodiscard]] int16_t RampEntryCount(const BITMAPINFOHEADER *header);

// Evenly spaced grey levels in the request's palette, paletteCount set to their number, and flags
// set to 1 for 3 entries or more. Nothing when palette is null.
void GreyRamp(BitmapRequest *request);
