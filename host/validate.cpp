// Validation of the host's bitmap request against its header.
#include "host/host.h"

int16_t ValidateRequest(BitmapRequest *request) {
    if (request->pixels == nullptr) return ERR_NONE;
    const BITMAPINFOHEADER *header = request->header;
    if (header == nullptr) return ERR_BAD_REQUEST;

    if (request->left > request->right) {
        const uint16_t swap = request->left;
        request->left = request->right;
        request->right = swap;
    }
    if (request->top > request->bottom) {
        const uint16_t swap = request->top;
        request->top = request->bottom;
        request->bottom = swap;
    }

    if (request->right >= static_cast<uint16_t>(header->biWidth)) return ERR_BAD_REQUEST;
    const uint16_t widthLimit = header->biBitCount == 1 ? WIDTH_LIMIT_1BIT : WIDTH_LIMIT;
    if (request->right >= widthLimit) return ERR_BAD_REQUEST;
    if (header->biHeight < 0 || request->bottom >= static_cast<uint16_t>(header->biHeight)) {
        return ERR_BAD_REQUEST;
    }
    if (request->bottom >= ROW_LIMIT) return ERR_BAD_REQUEST;

    // The product wraps as a 32-bit one would; computed wide to stay defined.
    const int64_t wide = static_cast<int64_t>(header->biBitCount) * header->biWidth;
    const auto product = static_cast<int32_t>(static_cast<uint32_t>(wide));
    const int32_t rowBytes = product / 8;
    if (static_cast<uint16_t>(rowBytes) > request->stride) return ERR_BAD_REQUEST;

    const int16_t depth =
        header->biBitCount == 8 || header->biBitCount == 24 ? ERR_NONE : ERR_UNSUPPORTED_DEPTH;
    if (header->biCompression != 0) return ERR_COMPRESSED_BITMAP;
    return depth;
}

int16_t ValidateFillRequest(BitmapRequest *request) {
    const int16_t status = ValidateRequest(request);
    if (status == ERR_UNSUPPORTED_DEPTH && request->header->biBitCount == 1) return ERR_NONE;
    return status;
}

bool RectangleFitsStride(const BitmapRequest *request) {
    const uint32_t bits = request->header->biBitCount;
    const uint32_t lastByte = (static_cast<uint32_t>(request->right) * bits + bits - 1) / 8;
    return lastByte < request->stride;
}
