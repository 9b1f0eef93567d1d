// The order in which the encoder draws pixels: left to right within a row, rows from the top, counted
// down so that the encoder learns where the image ends.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

// Returned once every pixel has been delivered; pixel values are 0 to 255, so never mistaken for one.
constexpr uint16_t END_OF_PIXELS = 0xFFFF;

// Where the writer's pixels come from: the colour index (0 to 255) at column x and row y, counted from
// the image's top-left pixel. The encoder takes any callable of this shape as a template argument, so
// that the one source of the module (RequestPixel) is inlined into the per-pixel loop.
using PixelSource = uint16_t (*)(uint16_t x, uint16_t y);

struct PixelCursor {
    uint16_t width;      // pixels per row, at least 1
    uint16_t height;     // rows, at least 1
    uint32_t remaining;  // pixels still to deliver; width x height fits, at most 4048 x 32768
    uint16_t column;     // of the next pixel; 0 right after the last pixel of a row
    uint16_t row;        // of the next pixel; equals height once the image is exhausted
};

// Started by WriteGifStream for every stream; advanced by NextPixel, and a row at a time by the
// encoder's row walk (MoveCursorTo); read by LzwEncode for its progress reports.
extern thread_local PixelCursor pixelCursor;

inline void StartPixelCursor(PixelCursor &cursor, uint16_t width, uint16_t height) {
    cursor.width = width;
    cursor.height = height;
    cursor.remaining = static_cast<uint32_t>(width) * height;
    cursor.column = 0;
    cursor.row = 0;
}
inline void StartPixelCursor(uint16_t width, uint16_t height) { StartPixelCursor(pixelCursor, width, height); }

// Moves past the pixel just delivered. The row is not compared with the height: remaining ends the image.
inline void AdvanceCursor(PixelCursor &cursor) {
    if (++cursor.column != cursor.width) return;
    cursor.column = 0;
    ++cursor.row;
}
inline void AdvanceCursor() { AdvanceCursor(pixelCursor); }

// Moves the cursor past the pixels of its row before column (at most the width), as the advances
// after each of them would; true when that completed the row.
inline bool MoveCursorTo(PixelCursor &cursor, uint32_t column) {
    cursor.remaining -= column - cursor.column;
    if (column != cursor.width) {
        cursor.column = static_cast<uint16_t>(column);
        return false;
    }
    cursor.column = 0;
    ++cursor.row;
    return true;
}

// The next pixel in order, or END_OF_PIXELS without calling the source once the image is exhausted.
template <typename Source>
inline uint16_t NextPixel(PixelCursor &cursor, Source &&source) {
    if (cursor.remaining == 0) return END_OF_PIXELS;
    --cursor.remaining;
    const uint16_t value = source(cursor.column, cursor.row);
    AdvanceCursor(cursor);
    return value;
}
template <typename Source>
inline uint16_t NextPixel(Source &&source) {
    return NextPixel(pixelCursor, source);
}

// One row of a source, read by column. A source that also has Row(y), a pointer to the row's pixel
// in column 0 with the rest of the row's pixels behind it, is read through that pointer, so that a
// pixel costs one load; any other source is called once per pixel, in the order NextPixel calls it.
template <typename Source, typename = void>
class SourceRow {
public:
    SourceRow(Source &source, uint16_t y) : source_(source), y_(y) {}
    uint32_t operator[](uint32_t x) const { return source_(static_cast<uint16_t>(x), y_); }

private:
    Source &source_;
    uint16_t y_;
};

template <typename Source>
class SourceRow<Source, std::void_t<decltype(std::declval<const Source &>().Row(uint16_t{}))>> {
public:
    SourceRow(const Source &source, uint16_t y) : pixels_(source.Row(y)) {}
    uint32_t operator[](uint32_t x) const { return pixels_[x]; }

private:
    const uint8_t *pixels_;
};
