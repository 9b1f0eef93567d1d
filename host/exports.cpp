// The seven exports: thin entries that check the host's pointers and the channel state, then hand
// the work to the reader, the writer or the fill.
#include "giffilter/exports.h"

#include "host/fill.h"
#include "host/host.h"
#include "reader/reader.h"
#include "storage/progress.h"
#include "storage/storage.h"
#include "writer/writer.h"

static_assert(sizeof(RGBQUAD) == 4, "palette entries are packed quads");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "the standard bitmap header");
static_assert(sizeof(BitmapSize) == 6, "three 16-bit fields");
static_assert(offsetof(BitmapSize, height) == 2 && offsetof(BitmapSize, bitsPerPixel) == 4, "size layout");
static_assert(offsetof(BitmapRequest, pixels) == 0, "the pixel pointer leads");
static_assert(offsetof(BitmapRequest, left) == sizeof(void *), "corners follow the pixel pointer");
static_assert(offsetof(BitmapRequest, stride) == sizeof(void *) + 8, "stride after the corners");
// 32-bit hosts pass the record byte for byte as they lay it out; every offset is pinned.
static_assert(sizeof(void *) != 4 || sizeof(BitmapRequest) == 32, "32-bit hosts pass 32 bytes");
static_assert(sizeof(void *) != 4 || (offsetof(BitmapRequest, left) == 4 && offsetof(BitmapRequest, top) == 6 &&
                                      offsetof(BitmapRequest, right) == 8 && offsetof(BitmapRequest, bottom) == 10),
              "32-bit layout: corners");
static_assert(sizeof(void *) != 4 || offsetof(BitmapRequest, stride) == 12, "32-bit layout");
static_assert(sizeof(void *) != 4 || offsetof(BitmapRequest, palette) == 16, "32-bit layout");
static_assert(sizeof(void *) != 4 || offsetof(BitmapRequest, paletteCount) == 20, "32-bit layout");
static_assert(sizeof(void *) != 4 || offsetof(BitmapRequest, flags) == 22, "32-bit layout");
static_assert(sizeof(void *) != 4 || offsetof(BitmapRequest, header) == 24, "32-bit layout");
static_assert(sizeof(void *) != 4 || offsetof(BitmapRequest, reserved2) == 28, "32-bit layout");
static_assert(sizeof(void *) != 4 || sizeof(ProgressHook) == 8, "32-bit hook");
static_assert(sizeof(void *) != 8 || sizeof(BitmapRequest) == 56, "64-bit pointers widen in place");
static_assert(sizeof(void *) != 8 || offsetof(BitmapRequest, palette) == 24, "64-bit layout");
static_assert(sizeof(void *) != 8 || offsetof(BitmapRequest, paletteCount) == 32, "64-bit layout");
static_assert(sizeof(void *) != 8 || offsetof(BitmapRequest, flags) == 34, "64-bit layout");
static_assert(sizeof(void *) != 8 || offsetof(BitmapRequest, header) == 40, "64-bit layout");
static_assert(sizeof(void *) != 8 || offsetof(BitmapRequest, reserved2) == 48, "64-bit layout");
static_assert(sizeof(void *) != 8 || sizeof(ProgressHook) == 16, "64-bit hook");
static_assert(offsetof(ProgressHook, userValue) == sizeof(void *), "user value after the function");
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 4 && offsetof(BITMAPINFOHEADER, biHeight) == 8,
              "the fields validation reads");
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == 14 && offsetof(BITMAPINFOHEADER, biCompression) == 16 &&
                  offsetof(BITMAPINFOHEADER, biClrUsed) == 32,
              "the fields validation and the grey ramp read");
static_assert(offsetof(FileChannelBody, handle) == CHANNEL_HANDLE_OFFSET, "channel body layout");
static_assert(offsetof(FileChannelBody, lastError) == CHANNEL_ERROR_OFFSET, "channel body layout");
static_assert(offsetof(FileChannelBody, path) == CHANNEL_PATH_OFFSET, "channel body layout");

namespace {

// True on a thread while its READBITMAP or WRITEBITMAP runs, which is when the host's progress
// function can call back in. Set and cleared by PipelineCall; read by the exports that use the
// thread's records, which refuse such a nested call before touching anything.
thread_local bool pipelineRunning;

class PipelineCall {
public:
    PipelineCall() { pipelineRunning = true; }
    ~PipelineCall() { pipelineRunning = false; }
    PipelineCall(const PipelineCall &) = delete;
    PipelineCall &operator=(const PipelineCall &) = delete;
};

// Brackets a reading export's file work, so that read-ahead and the read's held file end with the
// export: the host finds an open channel's descriptor where plain reads would have left it. Reads
// leave nothing to store.
using ReadBatch = FileBatch;

}  // namespace

extern "C" {

int32_t GIFFILTER_CALL LibMain(uint32_t) { return 1; }

int16_t GIFFILTER_CALL GETWRITERCAPABILITY(int32_t kind, int32_t) { return kind == 2 ? 1 : 0; }

int16_t GIFFILTER_CALL GETBITMAPVALID(BlockHandle channel) {
    if (pipelineRunning || !ChannelUsable(channel)) return ERR_BAD_REQUEST;
    const ReadBatch batch;
    const bool wasOpen = IsChannelOpen(channel);
    if (!wasOpen && ChannelOpen(channel, OPEN_READ) < 0) return ERR_OPEN_SOURCE;
    uint8_t buffer[256];
    ChannelSeek(channel, 0, 0);
    const int16_t n = ChannelRead(channel, buffer, sizeof buffer);
    const int16_t status = IsGifSignature(buffer, n) ? ERR_NONE : ERR_NOT_GIF;
    ChannelSeek(channel, 0, 0);
    if (!wasOpen) ChannelClose(channel);
    return status;
}

int16_t GIFFILTER_CALL GETBITMAPINFO(BlockHandle channel, BitmapSize *size) {
    if (pipelineRunning || size == nullptr || !ChannelUsable(channel)) return ERR_BAD_REQUEST;
    const ReadBatch batch;
    const bool wasOpen = IsChannelOpen(channel);
    GifStreamInfo info{};
    int16_t status = ERR_BAD_GIF;
    if (!wasOpen || ChannelClose(channel) == ERR_NONE) status = ReadGifInfo(channel, &info);
    const bool gathered = status == ERR_NONE;
    size->width = gathered ? info.width : 0;
    size->height = gathered ? info.height : 0;
    size->bitsPerPixel = gathered ? static_cast<int16_t>(info.bitsPerPixel) : 0;
    if (!wasOpen) return status;
    // The channel goes back to the host open; a failed re-open is the result, and otherwise the
    // reader's own status, so a failure is never reported as success.
    const int16_t reopen = ChannelOpen(channel, OPEN_READ);
    return reopen != ERR_NONE ? reopen : status;
}

int16_t GIFFILTER_CALL READBITMAP(BlockHandle channel, BitmapRequest *request, ProgressHook *hook) {
    // Refused before anything is read, written, opened or registered.
    if (pipelineRunning || request == nullptr || request->pixels == nullptr || !ChannelUsable(channel)) {
        return ERR_BAD_REQUEST;
    }
    const PipelineCall call;
    RegisterProgress(hook);
    const ReadBatch batch;
    const bool wasOpen = IsChannelOpen(channel);
    if (wasOpen) ChannelClose(channel);
    BitmapRequest copy;
    CopyBytes(&copy, request, sizeof copy);
    int16_t status = ValidateReadRequest(&copy);
    if (status == ERR_NONE) status = ReadGifFile(channel, &copy);
    // Copied back whatever the status: the host sees the normalised rectangle.
    CopyBytes(request, &copy, sizeof copy);
    if (!wasOpen) return status;
    const int16_t reopen = ChannelOpen(channel, OPEN_READ);
    return reopen != ERR_NONE ? reopen : status;
}

int16_t GIFFILTER_CALL WRITEBITMAP(BitmapRequest *request, BlockHandle channel, ProgressHook *hook) {
    if (pipelineRunning || request == nullptr || request->pixels == nullptr || !ChannelUsable(channel)) {
        return ERR_BAD_REQUEST;
    }
    const PipelineCall call;
    RegisterProgress(hook);
    // A private copy: validation's normalisation never reaches the host's record.
    BitmapRequest copy;
    CopyBytes(&copy, request, sizeof copy);
    int16_t status = ValidateWriteRequest(&copy);
    if (status != ERR_NONE) return status;
    return WriteGifFile(channel, &copy);
}

int16_t GIFFILTER_CALL zeroimage(int32_t value, BitmapRequest *request) {
    // Uses no record of the thread's but scratch memory, so it runs inside a progress function too.
    if (request == nullptr || request->pixels == nullptr) return ERR_BAD_REQUEST;
    return FillRectangle(static_cast<int16_t>(value), request);
}

}  // extern "C"
