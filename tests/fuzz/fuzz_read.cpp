// File bytes through GETBITMAPVALID, GETBITMAPINFO and READBITMAP. The input's first bytes choose the
// request (rectangle, stride, palette, biClrUsed), a cancelling progress function, an open or closed
// channel and a failing allocation; the rest is the file. Bitmap and palette lie between guard
// zones, checked after every call, and a failed read must leave every host byte as it was.
#include <algorithm>
#include <cstring>

#include "storage/storage.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fault_platform.h"

namespace {

// The parameters take a fixed 40 bytes, so that a seed's file starts at a known offset:
// 0 mode, 1 allocation to fail, 5 report that cancels, 9 depth, 10 compression, 11 fit, 12 width,
// 16 height, 20 stride nudge, 21 left, 25 right, 29 top, 33 bottom, 37 canary.
constexpr size_t PARAMETER_BYTES = 40;
constexpr int32_t MAX_BITMAP_ROWS = 256;

struct ProgressLog {
    uint32_t reports;
    uint32_t cancelAt;  // the report that answers -128; 0 for none
    int32_t lastPercent;
    bool ordered;  // every percent in 0..99 and none below the one before
};
ProgressLog progressLog;

int32_t GIFFILTER_CALL Progress(int32_t userValue, int32_t percent) {
    FUZZ_CHECK(userValue == 0x5EED, "user value %d not handed back", userValue);
    ++progressLog.reports;
    if (percent < 0 || percent > 99 || percent < progressLog.lastPercent) progressLog.ordered = false;
    progressLog.lastPercent = percent;
    return progressLog.reports == progressLog.cancelAt ? -128 : 0;
}

bool LooksLikeGif(const uint8_t *file, size_t size) {
    return size >= 6 && file[0] == 'G' && file[1] == 'I' && file[2] == 'F' && file[3] == '8' && file[5] == 'a';
}

struct ReadOutcome {
    int16_t status;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> palette;
    int16_t paletteCount;
    uint16_t flags;
    uint32_t reports;
};

struct ReadSetup {
    BITMAPINFOHEADER header;
    BitmapRequest request;  // pixels and palette filled in per run
    size_t paletteEntries;
    bool withPalette;
    bool openChannel;
    uint32_t failAt;
    uint32_t cancelAt;
    uint8_t fill;
};

ReadOutcome RunRead(const std::string &path, const ReadSetup &setup) {
    const size_t rows = static_cast<size_t>(setup.header.biHeight > 0 ? setup.header.biHeight : 0);
    GuardedBuffer pixels(rows * setup.request.stride, setup.fill);
    GuardedBuffer palette(setup.paletteEntries * sizeof(RGBQUAD), static_cast<uint8_t>(~setup.fill));
    const std::vector<uint8_t> pixelsBefore = pixels.Copy();
    const std::vector<uint8_t> paletteBefore = palette.Copy();
    BITMAPINFOHEADER header = setup.header;
    BitmapRequest request = setup.request;
    request.pixels = pixels.Data();
    request.palette = setup.withPalette ? reinterpret_cast<RGBQUAD *>(palette.Data()) : nullptr;
    request.header = &header;
    request.paletteCount = 0x1234;
    request.flags = 0xFFFF;

    HostChannel channel(path);
    // Open on entry, as a host passes a channel it has been reading itself.
    if (setup.openChannel) FUZZ_CHECK(ChannelOpen(channel.Handle(), OPEN_READ) == ERR_NONE, "channel open failed");
    progressLog = ProgressLog{0, setup.cancelAt, 0, true};
    ProgressHook hook{Progress, 0x5EED};
    ResetAllocationProbe(setup.failAt);
    const int16_t status = READBITMAP(channel.Handle(), &request, &hook);
    const AllocationProbe probe = allocationProbe;
    ResetAllocationProbe();

    FUZZ_CHECK(pixels.Intact(), "READBITMAP wrote outside the bitmap (status %d)", status);
    FUZZ_CHECK(palette.Intact(), "READBITMAP wrote outside the palette (status %d)", status);
    FUZZ_CHECK(probe.live == 0, "READBITMAP left %d allocations", probe.live);
    FUZZ_CHECK(probe.largest <= 65535 + 4, "allocation of %u bytes", probe.largest);
    FUZZ_CHECK(channel.Closed() != setup.openChannel, "channel state changed (status %d)", status);
    FUZZ_CHECK(progressLog.ordered, "progress out of order");
    FUZZ_CHECK(StatusIn(status, {ERR_NONE, ERR_BAD_REQUEST, ERR_COMPRESSED_BITMAP, ERR_UNSUPPORTED_DEPTH, ERR_BAD_GIF,
                                 ERR_NO_MEMORY, ERR_CANCELLED}),
               "unexpected READBITMAP status %d", status);
    FUZZ_CHECK(request.pixels == pixels.Data() && request.header == &header && request.stride == setup.request.stride,
               "request fields changed");

    ReadOutcome out{status, pixels.Copy(), palette.Copy(), request.paletteCount, request.flags, progressLog.reports};
    // Image data that ran out or broke: ERR_BAD_GIF after every row was placed and the palette
    // imported. Every other failure leaves the palette as it was, and all but a cancel the pixels.
    const bool incomplete = status == ERR_BAD_GIF && out.paletteCount != 0x1234;
    if (status != ERR_NONE && !incomplete) {
        FUZZ_CHECK(out.palette == paletteBefore, "palette written by a read that answered %d", status);
        FUZZ_CHECK(out.paletteCount == 0x1234 && out.flags == 0xFFFF, "paletteCount or flags written (status %d)",
                   status);
    }
    if (status != ERR_NONE && status != ERR_CANCELLED && !incomplete) {
        FUZZ_CHECK(out.pixels == pixelsBefore, "pixels written by a read that answered %d", status);
    }
    if (incomplete) FUZZ_CHECK(out.flags != 0xFFFF, "an incomplete image without its palette step");
    if ((status == ERR_NONE || incomplete) && out.paletteCount > 0) {
        FUZZ_CHECK(setup.withPalette && static_cast<size_t>(out.paletteCount) <= setup.paletteEntries,
                   "paletteCount %d for %zu entries", out.paletteCount, setup.paletteEntries);
    }
    if (status == ERR_CANCELLED) FUZZ_CHECK(setup.cancelAt != 0 && out.reports == setup.cancelAt, "cancelled unasked");
    // Placement reaches only buffer rows 0..bottom-top and columns left..right of the normalised
    // rectangle; every other byte keeps its value.
    if (status == ERR_NONE || status == ERR_CANCELLED || incomplete) {
        const size_t stride = request.stride;
        const size_t placedRows = static_cast<size_t>(request.bottom - request.top) + 1;
        const size_t left = std::min<size_t>(request.left, stride);
        const size_t end = std::min<size_t>(static_cast<size_t>(request.right) + 1, stride);
        for (size_t row = 0; row < rows; ++row) {
            const uint8_t *got = out.pixels.data() + row * stride;
            const uint8_t *was = pixelsBefore.data() + row * stride;
            const bool same = row >= placedRows ? std::memcmp(got, was, stride) == 0
                                                : std::memcmp(got, was, left) == 0 &&
                                                      std::memcmp(got + end, was + end, stride - end) == 0;
            FUZZ_CHECK(same, "buffer row %zu written outside the rectangle", row);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < PARAMETER_BYTES) return 0;
    FuzzInput in(data, PARAMETER_BYTES);
    const uint8_t *file = data + PARAMETER_BYTES;
    const size_t fileSize = size - PARAMETER_BYTES;
    static MemoryFile memoryFile;
    memoryFile.SetContents(file, fileSize);
    const std::string &path = memoryFile.Path();

    {
        HostChannel channel(path);
        const int16_t status = GETBITMAPVALID(channel.Handle());
        FUZZ_CHECK(status == (LooksLikeGif(file, fileSize) ? ERR_NONE : ERR_NOT_GIF), "GETBITMAPVALID %d", status);
        FUZZ_CHECK(channel.Closed(), "GETBITMAPVALID left the channel open");
    }
    BitmapSize info{0x1111, 0x2222, 0x3333};
    {
        HostChannel channel(path);
        ResetAllocationProbe();
        const int16_t status = GETBITMAPINFO(channel.Handle(), &info);
        FUZZ_CHECK(allocationProbe.count == 0, "GETBITMAPINFO allocated");
        FUZZ_CHECK(status == ERR_NONE || status == ERR_BAD_GIF, "GETBITMAPINFO %d", status);
        FUZZ_CHECK(channel.Closed(), "GETBITMAPINFO left the channel open");
        if (status == ERR_NONE) {
            FUZZ_CHECK(info.bitsPerPixel == 8, "depth %d", info.bitsPerPixel);
        } else {
            FUZZ_CHECK(info.width == 0 && info.height == 0 && info.bitsPerPixel == 0, "size not zeroed");
        }
    }

    const uint8_t mode = in.U8();
    ReadSetup setup{};
    setup.withPalette = (mode & 0x01) == 0;
    setup.openChannel = (mode & 0x02) != 0;
    const uint32_t failChoice = in.U32();
    const uint32_t cancelChoice = in.U32();
    setup.failAt = (mode & 0x04) != 0 ? 1 + failChoice % 6 : 0;
    setup.cancelAt = (mode & 0x08) != 0 ? 1 + cancelChoice % 40 : 0;
    static const uint32_t clrUsed[] = {0, 0, 0, 1, 2, 3, 16, 100, 255, 256, 300, 0x10000, 0x10010, 0x8001, 7, 0};
    setup.header.biSize = sizeof(BITMAPINFOHEADER);
    setup.header.biPlanes = 1;
    setup.header.biClrUsed = clrUsed[(mode >> 4) & 15];
    const uint8_t depthByte = in.U8();
    setup.header.biBitCount = depthByte < 240 ? 8 : depthByte < 248 ? 24 : depthByte & 7;
    setup.header.biCompression = in.U8() == 0xFF ? 1 : 0;
    // The bitmap fits the image most of the time, so that whole rows are placed and compared.
    const uint8_t fit = in.U8();
    const uint32_t widthChoice = 1 + in.Below(300);
    const uint32_t heightChoice = 1 + in.Below(64);
    const uint32_t width = (fit & 1) == 0 && info.width != 0 ? info.width : widthChoice;
    const uint32_t height = (fit & 2) == 0 && info.height != 0 ? info.height : heightChoice;
    setup.header.biWidth = static_cast<int32_t>(std::min<uint32_t>(width, 2100));
    setup.header.biHeight = static_cast<int32_t>(std::min<uint32_t>(height, MAX_BITMAP_ROWS));
    const uint32_t rowBytes = (static_cast<uint32_t>(setup.header.biWidth) * setup.header.biBitCount + 7) / 8;
    const int32_t nudge = static_cast<int8_t>(in.U8()) / 32;
    setup.request.stride = static_cast<uint16_t>(std::max<int32_t>(0, static_cast<int32_t>(rowBytes) + nudge));
    const uint32_t columnSpan = static_cast<uint32_t>(setup.header.biWidth) + 2;
    const uint32_t rowSpan = static_cast<uint32_t>(setup.header.biHeight) + 2;
    const uint32_t corners[4] = {in.Below(columnSpan), in.Below(columnSpan), in.Below(rowSpan), in.Below(rowSpan)};
    if ((fit & 4) == 0) {
        setup.request.left = 0;
        setup.request.top = 0;
        setup.request.right = static_cast<uint16_t>(std::min<int32_t>(setup.header.biWidth, 4048) - 1);
        setup.request.bottom = static_cast<uint16_t>(setup.header.biHeight - 1);
    } else {
        setup.request.left = static_cast<uint16_t>(corners[0]);
        setup.request.right = static_cast<uint16_t>(corners[1]);
        setup.request.top = static_cast<uint16_t>(corners[2]);
        setup.request.bottom = static_cast<uint16_t>(corners[3]);
    }
    const uint32_t clr = setup.header.biClrUsed & 0xFFFF;
    setup.paletteEntries = clr != 0 ? clr : 256;
    setup.fill = in.U8();

    const ReadOutcome first = RunRead(path, setup);
    // The result depends on the file alone: a second read, after whatever the first left behind,
    // gives the same bytes.
    if ((fit & 8) != 0 && setup.failAt == 0) {
        const ReadOutcome second = RunRead(path, setup);
        FUZZ_CHECK(second.status == first.status && second.pixels == first.pixels && second.palette == first.palette &&
                       second.paletteCount == first.paletteCount && second.flags == first.flags,
                   "a second read differs from the first");
    }
    return 0;
}
