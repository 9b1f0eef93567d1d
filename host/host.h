// The host layer's own parts: request validation, which the exports run before handing a request
// to the reader or the writer, and the bit copy of the fill.
#pragma once

#include <cstdint>

#include "giffilter/exports.h"

constexpr uint16_t WIDTH_LIMIT = 4048;
constexpr uint16_t WIDTH_LIMIT_1BIT = 32384;
constexpr uint32_t ROW_LIMIT = 32768;

// Puts reversed corners in order (kept even when a later check fails) and checks the rectangle
// and stride against the header. A null pixels pointer passes unexamined; callers refuse it.
[[nodiscard]] int16_t ValidateRequest(BitmapRequest *request);
// The checks of a read's and of a write's request, in the order the pipelines made them: validation
// first, which puts reversed corners in order, then the null pixels pointer, the 24-bit bitmaps
// neither takes, and (for a read, whose rows are placed from the image) rows that reach past stride.
[[nodiscard]] int16_t ValidateReadRequest(BitmapRequest *request);
[[nodiscard]] int16_t ValidateWriteRequest(BitmapRequest *request);
// As ValidateRequest, with 1 bit per pixel also supported.
[[nodiscard]] int16_t ValidateFillRequest(BitmapRequest *request);
// True when every byte of the rectangle's rows lies within stride bytes of its row's start; the
// stride check of validation works on 16 bits and does not ensure it for very wide rows.
[[nodiscard]] bool RectangleFitsStride(const BitmapRequest *request);

// The masked copy of a run of n bits (n >= 1) to the row byte dst, starting at bit start % 8.
void CopyBits(uint8_t *dst, const uint8_t *src, uint16_t start, int16_t n);
