// The rectangle fill that zeroimage exports.
#pragma once

#include <cstdint>

#include "giffilter/exports.h"

// Fills the request's rectangle with value; validates and normalises the host's own request.
[[nodiscard]] int16_t FillRectangle(int16_t value, BitmapRequest *request);
