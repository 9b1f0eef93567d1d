// The write pipeline behind WRITEBITMAP: the target file's life, the capture of the request and its
// palette, and the pixel source that reads the host's bottom-up bitmap.
#include "writer/write.h"

#include <cassert>

#include "host/host.h"
#include "storage/storage.h"
#include "writer/stream_layout.h"
#include "writer/writer.h"

// Set by EncodeRequest for every write; read by RequestPixel. Zero at load.
thread_local SourceBitmap sourceBitmap;
// Set by EncodeRequest for every write, all 768 entries; read by WriteStreamHead. Zero at load.
thread_local WriterPalette writerPalette;

namespace {

// RequestPixel as a type of its own, so that the encoder's loop is instantiated for it, with the
// rectangle's rows as well: the encoder walks only the rectangle, so it reads each row through its
// address and tests no position.
struct RequestPixelSource {
    uint16_t operator()(uint16_t x, uint16_t y) const { return RequestPixel(x, y); }
    const uint8_t *Row(uint16_t y) const { return RequestRow(y); }
};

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

}  // namespace

int16_t EncodeRequest(BlockHandle channel, const BitmapRequest *request) {
    // Validated: width 1 to 4048 and height 1 to 32768, which needs all 16 bits unsigned.
    const auto width = static_cast<uint16_t>(request->right - request->left + 1);
    const auto height = static_cast<uint16_t>(request->bottom - request->top + 1);
    CopyBytes(&sourceBitmap.request, request, sizeof sourceBitmap.request);
    sourceBitmap.bitmapHeight = request->header->biHeight;
    CapturePalette(request);
    return WriteGifStream(channel, width, height, 0, request->header->biBitCount, RequestPixelSource{});
}

int16_t WriteGifFile(BlockHandle channel, BitmapRequest *request) {
    int16_t status = ValidateRequest(request);
    if (status != ERR_NONE) return status;
    // Validation lets a null pixels pointer through unexamined, header and all; nothing may be read
    // through either, and the file at the path stays as it is.
    if (request->pixels == nullptr) return ERR_BAD_REQUEST;
    if (request->header->biBitCount == 24) return ERR_UNSUPPORTED_DEPTH;
    assert(request->header->biBitCount == 8 && RectangleFitsStride(request));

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
