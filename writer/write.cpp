// The write pipeline behind WRITEBITMAP: the target file's life and the capture of the request and
// its palette.
#include "writer/writer.h"

#include <cassert>

#include "storage/storage.h"
#include "writer/pixel_order.h"
#include "writer/stream_layout.h"

namespace {

void CapturePalette(const BitmapRequest *request) {
    int16_t count = request->paletteCount;
    if (count > 256) count = 256;
    if (count < 0 || request->palette == nullptr) count = 0;
    const RGBQUAD *palette = request->palette;
    for (int16_t i = 0; i < count; ++i) {
        writerPalette.red[i] = palette[i].rgbRed;
        writerPalette.green[i] = palette[i].rgbGreen;
        writerPalette.blue[i] = palette[i].rgbBlue;
    }
    // Indices the palette does not cover are black in the file.
    for (int16_t i = count; i < 256; ++i) {
        writerPalette.red[i] = 0;
        writerPalette.green[i] = 0;
        writerPalette.blue[i] = 0;
    }
}

// Captures the validated 8-bit request and its palette, then writes the stream on the open channel.
[[nodiscard]] int16_t EncodeRequest(BlockHandle channel, const BitmapRequest *request) {
    // Validated: width 1 to 4048 and height 1 to 32768, which needs all 16 bits unsigned.
    const auto width = static_cast<uint16_t>(request->right - request->left + 1);
    const auto height = static_cast<uint16_t>(request->bottom - request->top + 1);
    CaptureSource(request);
    CapturePalette(request);
    return WriteGifStream(channel, width, height, 0, request->header->biBitCount);
}

}  // namespace

int16_t WriteGifFile(BlockHandle channel, BitmapRequest *request) {
    // The export validated the request: 8 bits, pixels, and every row inside its stride.
    assert(request->pixels != nullptr && request->header->biBitCount == 8);
    int16_t status;

    // Neither result matters here: a missing file is the ordinary case, and a failed create stays
    // recorded in the channel, so the open below reports it.
    ChannelDelete(channel);
    ChannelCreate(channel);
    if (ChannelOpen(channel, OPEN_READWRITE) < 0) return ERR_OPEN_TARGET;
    status = EncodeRequest(channel, request);
    ChannelClose(channel);
    // No partial file stays at the path.
    if (status != ERR_NONE) ChannelDelete(channel);
    return status;
}
