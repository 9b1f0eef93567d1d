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
    uint8_t *out = Opaque(&writerPalette)->rgb;
    for (int16_t i = 0; i < count; ++i) {
        out[0] = palette[i].rgbRed;
        out[1] = palette[i].rgbGreen;
        out[2] = palette[i].rgbBlue;
        out += 3;
    }
    // Indices the palette does not cover are black in the file.
    FillBytes(out, 0, 3u * static_cast<uint32_t>(256 - count));
}

// The new file of one write: closed and removed at the end, on every path (also when the thread
// ends inside the host's progress function), unless it has taken the target's place.
class PendingReplacement {
public:
    explicit PendingReplacement(BlockHandle channel) : channel_(channel) {}
    ~PendingReplacement() { ChannelDiscardReplacement(channel_, &replacement_); }
    PendingReplacement(const PendingReplacement &) = delete;
    PendingReplacement &operator=(const PendingReplacement &) = delete;
    Replacement *Get() { return &replacement_; }

private:
    BlockHandle channel_;
    Replacement replacement_ = {};
};

// The new file opened on the channel: ERR_PERMISSION for a target the caller may not replace,
// ERR_NO_MEMORY, or ERR_OPEN_TARGET when the file cannot be made (no such folder, one the caller
// may not write, or a name that cannot exist).
[[nodiscard]] int16_t OpenTarget(BlockHandle channel, Replacement *replacement) {
    const int16_t status = ChannelOpenReplacement(channel, replacement);
    if (status == ERR_NONE || status == ERR_PERMISSION || status == ERR_NO_MEMORY) return status;
    return ERR_OPEN_TARGET;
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

    // The stream goes to a new file, which takes the target's place only once it is whole, closed
    // and, where it replaces a file, on the disk: until then the target keeps its bytes for anyone
    // who reads it, and after a failure it is as it was, or still absent.
    PendingReplacement replacement(channel);
    int16_t status;
    {
        // One batch for the writing, so that bytes accepted but not yet stored are settled, and a
        // failure to store them known, before the new file takes the target's place.
        FileBatch batch;
        status = OpenTarget(channel, replacement.Get());
        if (status == ERR_NONE) status = EncodeRequest(channel, request);
        const int16_t stored = batch.End();
        if (status == ERR_NONE) status = stored;
    }
    if (status != ERR_NONE) return status;
    status = ChannelCommitReplacement(channel, replacement.Get());
    // A folder gone meanwhile: the file could not be made where it belongs.
    return status == ERR_FILE_NOT_FOUND ? ERR_OPEN_TARGET : status;
}
