// Validation of the host's bitmap request against its header.
#include "host/host.h"

#include <cassert>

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

    const int16_t depth = header->biBitCount == 8 || header->biBitCount == 24 ? ERR_NONE : ERR_UNSUPPORTED_DEPTH;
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

int16_t ValidateReadRequest(BitmapRequest *request) {
    // Nothing is read or written through a null pixel pointer.
    if (request->pixels == nullptr) return ERR_BAD_REQUEST;
    const int16_t status = ValidateRequest(request);
    if (status != ERR_NONE) return status;
    if (request->header->biBitCount == 24) return ERR_UNSUPPORTED_DEPTH;
    // Validation's stride test works on 16 bits; every placed byte must lie inside its row.
    return RectangleFitsStride(request) ? ERR_NONE : ERR_BAD_REQUEST;
}

int16_t ValidateWriteRequest(BitmapRequest *request) {
    const int16_t status = ValidateRequest(request);
    if (status != ERR_NONE) return status;
    // Validation lets a null pixels pointer through unexamined, header and all; nothing may be read
    // through either, and the file at the path stays as it is.
    if (request->pixels == nullptr) return ERR_BAD_REQUEST;
    if (request->header->biBitCount == 24) return ERR_UNSUPPORTED_DEPTH;
    assert(request->header->biBitCount == 8 && RectangleFitsStride(request));
    return ERR_NONE;
}
