// The writer's source and pixel cursor.
#include "writer/pixel_order.h"

// Set by CaptureSource for every write; read through RequestRow. Each thread's own.
thread_local SourceBitmap sourceBitmap;
// Started by WriteGifStream; advanced through NextPixel and MoveCursorTo. Each thread's own.
thread_local PixelCursor pixelCursor;

void CaptureSource(const BitmapRequest *request) {
    CopyBytes(&sourceBitmap.request, request, sizeof sourceBitmap.request);
    sourceBitmap.bitmapHeight = request->header->biHeight;
}

void StartPixelCursor(uint16_t width, uint16_t height) {
    PixelCursor &cursor = pixelCursor;
    cursor.width = width;
    cursor.height = height;
    cursor.remaining = static_cast<uint32_t>(width) * height;
    cursor.column = 0;
    cursor.row = 0;
}

uint16_t NextPixel() {
    PixelCursor &cursor = pixelCursor;
    if (cursor.remaining == 0) return END_OF_PIXELS;
    const uint16_t value = RequestRow(cursor.row)[cursor.column];
    (void)MoveCursorTo(cursor, cursor.column + 1u);  // counts the pixel off remaining
    return value;
}
