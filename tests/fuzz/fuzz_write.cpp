// Bitmaps through WRITEBITMAP, then READBITMAP of the file it wrote: the rectangle's pixels must come
// back exactly, with the palette's entries, and giflib must read the same image. Width, height,
// rectangle, stride, palette count, a cancelling progress function and a failing allocation come
// from the input's first bytes, the pixels from the rest.
#include <algorithm>
#include <cstring>

#include <dirent.h>
#include <gif_lib.h>
#include <unistd.h>

#include "storage/storage.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fault_platform.h"

namespace {

// The parameters take a fixed 36 bytes: 0 mode, 1 depth, 2 compression, 3 width, 7 height,
// 11 stride nudge, 12 left, 16 right, 20 top, 24 bottom, 28 report that cancels, 32 failure.
constexpr size_t PARAMETER_BYTES = 36;

struct ProgressLog {
    uint32_t reports;
    uint32_t cancelAt;
};
// Shared by Progress and the fuzz entry point, which must set it anew before each write.
ProgressLog progressLog;

// The entries of a folder besides "." and "..".
size_t EntriesIn(const std::string &folder) {
    DIR *dir = ::opendir(folder.c_str());
    FUZZ_CHECK(dir != nullptr, "cannot list %s", folder.c_str());
    size_t entries = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++entries;
    }
    ::closedir(dir);
    return entries;
}

// Counts before comparing, so the first report is number 1 and a cancelAt of 0 never matches. Any
// answer but the cancelling -128 is 1 here, to let the write go on.
int32_t GIFFILTER_CALL Progress(int32_t, int32_t percent) {
    FUZZ_CHECK(percent >= 0 && percent <= 100, "percent %d", percent);
    ++progressLog.reports;
    return progressLog.reports == progressLog.cancelAt ? -128 : 1;
}

bool FileExists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// The rectangle's pixels top row first, read from the bottom-up source.
std::vector<uint8_t> RectanglePixels(const uint8_t *pixels, const BITMAPINFOHEADER &header, const BitmapRequest &r) {
    std::vector<uint8_t> out;
    // Needs ordered corners, since a top below the bottom would give no rows. The 32-bit counter
    // can pass a 16-bit bottom of 65535 without wrapping.
    for (uint32_t row = r.top; row <= r.bottom; ++row) {
        const uint8_t *line = pixels + static_cast<size_t>(header.biHeight - 1 - static_cast<int32_t>(row)) * r.stride;
        out.insert(out.end(), line + r.left, line + r.right + 1);
    }
    return out;
}

// A second decoder guards against an encoder and decoder that share the same mistake and so agree
// with each other.
void CheckWithGiflib(const std::string &path, uint32_t width, uint32_t height, const std::vector<uint8_t> &expected) {
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    FUZZ_CHECK(gif != nullptr, "giflib cannot open the file: %d", error);
    FUZZ_CHECK(DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1, "giflib refuses the file: %d", gif->Error);
    const SavedImage &image = gif->SavedImages[0];
    FUZZ_CHECK(static_cast<uint32_t>(image.ImageDesc.Width) == width &&
                   static_cast<uint32_t>(image.ImageDesc.Height) == height && !image.ImageDesc.Interlace,
               "giflib sees another image");
    // giflib keeps one byte per pixel, top row first and without row padding, which is the layout
    // of expected. The size check above must come first, or the comparison could run past the
    // raster.
    FUZZ_CHECK(std::memcmp(image.RasterBits, expected.data(), expected.size()) == 0, "giflib decodes other pixels");
    DGifCloseFile(gif, &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < PARAMETER_BYTES) return 0;
    FuzzInput in(data, PARAMETER_BYTES);
    const uint8_t mode = in.U8();
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biPlanes = 1;
    const uint8_t depthByte = in.U8();
    // Bytes 0 to 239 give depth 8, 240 to 247 give 24, and 248 to 255 give 0 to 7, so most inputs
    // get past the depth check.
    header.biBitCount = depthByte < 240 ? 8 : depthByte < 248 ? 24 : depthByte & 7;
    header.biCompression = in.U8() == 0xFF ? 1 : 0;
    // The wide choice goes up to 4100, past the 4048 columns that the validity check below counts
    // on.
    header.biWidth = static_cast<int32_t>(1 + in.Below((mode & 0x01) != 0 ? 4100 : 64));
    header.biHeight = static_cast<int32_t>(1 + in.Below((mode & 0x02) != 0 ? 300 : 32));
    // At most 64K pixels, so that an execution stays in the milliseconds; wide rows keep their width.
    header.biHeight = std::min(header.biHeight, std::max(1, (1 << 16) / header.biWidth));
    const uint32_t rowBytes = (static_cast<uint32_t>(header.biWidth) * header.biBitCount + 7) / 8;
    // Division truncates toward zero: -128 gives -4, 127 gives 3, and everything from -31 to 31
    // leaves the stride exact. Strides that are too short are thus tried, but rarely.
    const int32_t nudge = static_cast<int8_t>(in.U8()) / 32;
    BitmapRequest request{};
    request.stride = static_cast<uint16_t>(std::max<int32_t>(0, static_cast<int32_t>(rowBytes) + nudge));
    // Each corner may equal the width or height, one past the last valid index, and the two sides
    // are drawn separately, so they can come reversed.
    request.left = static_cast<uint16_t>(in.Below(static_cast<uint32_t>(header.biWidth) + 1));
    request.right = static_cast<uint16_t>(in.Below(static_cast<uint32_t>(header.biWidth) + 1));
    request.top = static_cast<uint16_t>(in.Below(static_cast<uint32_t>(header.biHeight) + 1));
    request.bottom = static_cast<uint16_t>(in.Below(static_cast<uint32_t>(header.biHeight) + 1));
    // Picked by the top four bits of mode. Zero, negative and above-256 counts are included, and
    // the round trip below expects them to be clamped.
    static const int16_t counts[] = {256, 256, 2, 0, 1, 16, 255, 300, -1, 200, 256, 128, 3, 256, 32767, -32768};
    request.paletteCount = counts[(mode >> 4) & 15];
    const bool withPalette = (mode & 0x04) == 0;
    const uint32_t cancelChoice = in.U32();
    const uint32_t cancelAt = (mode & 0x08) != 0 ? 1 + cancelChoice % 20 : 0;
    const uint32_t failAt = in.U8() >= 0xF8 ? 1 : 0;

    // Pixels: the rest of the input over and over, so that the encoder meets the fuzzer's patterns.
    const uint8_t *rest = data + PARAMETER_BYTES;
    const size_t restSize = size - PARAMETER_BYTES;
    const size_t rows = static_cast<size_t>(header.biHeight);
    // Sized by the stride and not by the width, so with a stride cut short a read of full-width
    // rows runs into the guard zone.
    GuardedBuffer pixels(rows * request.stride, 0);
    for (size_t i = 0; i < pixels.Size(); ++i) pixels.Data()[i] = restSize != 0 ? rest[i % restSize] : 0;
    GuardedBuffer palette(256 * sizeof(RGBQUAD), 0);
    // Gives the first entry the bytes 3, 10, 17, 24. The reserved byte is thus mostly nonzero,
    // which shows whether it leaks into the palette read back.
    for (size_t i = 0; i < palette.Size(); ++i) palette.Data()[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> pixelsBefore = pixels.Copy();
    const std::vector<uint8_t> paletteBefore = palette.Copy();
    request.pixels = pixels.Data();
    request.palette = withPalette ? reinterpret_cast<RGBQUAD *>(palette.Data()) : nullptr;
    request.header = &header;
    // Taken once every field is set, for the byte comparison after the call.
    const BitmapRequest asked = request;
    const BITMAPINFOHEADER headerBefore = header;

    // Any old target is removed first, so that a file found after a failed write can only come
    // from this call.
    const std::string path = FuzzScratchFolder() + "/out.gif";
    ::unlink(path.c_str());
    HostChannel channel(path);
    progressLog = ProgressLog{0, cancelAt};
    ProgressHook hook{Progress, 0};
    ResetAllocationProbe(failAt);
    const int16_t status = WRITEBITMAP(&request, channel.Handle(), &hook);
    // Copied before the reset wipes the figures of this call.
    const AllocationProbe probe = allocationProbe;
    ResetAllocationProbe();

    FUZZ_CHECK(pixels.Intact() && palette.Intact(), "WRITEBITMAP touched memory beside the bitmap");
    FUZZ_CHECK(pixels.Copy() == pixelsBefore && palette.Copy() == paletteBefore, "WRITEBITMAP changed the bitmap");
    FUZZ_CHECK(std::memcmp(&request, &asked, sizeof request) == 0 &&
                   std::memcmp(&header, &headerBefore, sizeof header) == 0,
               "WRITEBITMAP changed the host's request");
    FUZZ_CHECK(probe.live == 0, "WRITEBITMAP left %d allocations", probe.live);
    FUZZ_CHECK(channel.Closed(), "WRITEBITMAP left the channel open (status %d)", status);
    FUZZ_CHECK(StatusIn(status, {ERR_NONE, ERR_BAD_REQUEST, ERR_COMPRESSED_BITMAP, ERR_UNSUPPORTED_DEPTH,
                                 ERR_OPEN_TARGET, ERR_NO_MEMORY, ERR_CANCELLED, ERR_DISK_FULL, ERR_PERMISSION}),
               "unexpected WRITEBITMAP status %d", status);
    // A failed write must leave the folder empty: neither the target nor a temporary file may
    // remain.
    if (status != ERR_NONE) {
        FUZZ_CHECK(!FileExists(path), "a failed write (%d) left a file", status);
        FUZZ_CHECK(EntriesIn(FuzzScratchFolder()) == 0, "a failed write (%d) left its temporary file", status);
        // The report that answered -128 must also be the last one.
        FUZZ_CHECK(status != ERR_CANCELLED || progressLog.reports == cancelAt, "cancelled unasked");
        // Uses the larger of each pair of corners, so a reversed rectangle counts as valid.
        // Palette and paletteCount are left out on purpose: no value of theirs may cause a
        // refusal.
        const bool plainlyValid = header.biBitCount == 8 && header.biCompression == 0 && request.stride >= rowBytes &&
                                  std::max(request.left, request.right) < header.biWidth &&
                                  std::max(request.left, request.right) < 4048 &&
                                  std::max(request.top, request.bottom) < header.biHeight;
        FUZZ_CHECK(!plainlyValid || status == ERR_CANCELLED || (failAt != 0 && status == ERR_NO_MEMORY),
                   "valid request refused with %d", status);
        return 0;
    }

    // The round trip: the file holds exactly the rectangle, top row first, and the palette.
    BitmapRequest order = request;
    // Sorted in a copy, as the request keeps the host's order. Left 9 and right 2 become columns 2
    // to 9, a width of 8.
    if (order.left > order.right) std::swap(order.left, order.right);
    if (order.top > order.bottom) std::swap(order.top, order.bottom);
    const std::vector<uint8_t> expected = RectanglePixels(pixels.Data(), header, order);
    const uint32_t width = static_cast<uint32_t>(order.right - order.left) + 1;
    const uint32_t height = static_cast<uint32_t>(order.bottom - order.top) + 1;
    BitmapSize info{};
    // The same channel serves again for reading, which works because the write left it closed.
    FUZZ_CHECK(GETBITMAPINFO(channel.Handle(), &info) == ERR_NONE && info.width == width && info.height == height,
               "GETBITMAPINFO of the written file");

    BITMAPINFOHEADER back{};
    back.biSize = sizeof back;
    back.biPlanes = 1;
    back.biBitCount = 8;
    back.biWidth = static_cast<int32_t>(width);
    back.biHeight = static_cast<int32_t>(height);
    // Filled with 0x5A so that pixels or entries the read skips do not pass as zeros. The stride
    // equals the width, so there is no padding and an overrun meets the guard.
    GuardedBuffer backPixels(static_cast<size_t>(width) * height, 0x5A);
    GuardedBuffer backPalette(256 * sizeof(RGBQUAD), 0x5A);
    BitmapRequest read{};
    read.pixels = backPixels.Data();
    read.right = static_cast<uint16_t>(width - 1);
    read.bottom = static_cast<uint16_t>(height - 1);
    read.stride = static_cast<uint16_t>(width);
    read.palette = reinterpret_cast<RGBQUAD *>(backPalette.Data());
    read.header = &back;
    const int16_t readStatus = READBITMAP(channel.Handle(), &read, nullptr);
    FUZZ_CHECK(readStatus == ERR_NONE, "READBITMAP of the written file: %d", readStatus);
    FUZZ_CHECK(backPixels.Intact() && backPalette.Intact(), "READBITMAP wrote beside the bitmap");
    std::vector<uint8_t> topDown;
    for (uint32_t row = 0; row < height; ++row) {
        // Turns the bottom-up buffer back into top-first order to match expected.
        const uint8_t *line = backPixels.Data() + static_cast<size_t>(height - 1 - row) * width;
        topDown.insert(topDown.end(), line, line + width);
    }
    FUZZ_CHECK(topDown == expected, "the pixels read back differ from the rectangle");
    FUZZ_CHECK(read.paletteCount == 256, "paletteCount %d", read.paletteCount);
    // Entries the file should carry: none without a palette or with a count of 0 or less, 16 for
    // 16, and 256 for 300 or 32767. The rest must read back black.
    const int32_t used = !withPalette || asked.paletteCount <= 0 ? 0 : std::min<int32_t>(asked.paletteCount, 256);
    const RGBQUAD *source = reinterpret_cast<const RGBQUAD *>(palette.Data());
    const RGBQUAD *got = reinterpret_cast<const RGBQUAD *>(backPalette.Data());
    for (int32_t i = 0; i < 256; ++i) {
        // Compared colour by colour, because the source's reserved byte is arbitrary while the one
        // read back must be 0.
        const bool same = i < used ? got[i].rgbRed == source[i].rgbRed && got[i].rgbGreen == source[i].rgbGreen &&
                                         got[i].rgbBlue == source[i].rgbBlue
                                   : got[i].rgbRed == 0 && got[i].rgbGreen == 0 && got[i].rgbBlue == 0;
        FUZZ_CHECK(same && got[i].rgbReserved == 0, "palette entry %d", i);
    }
    CheckWithGiflib(path, width, height, expected);
    ::unlink(path.c_str());
    // With the target unlinked the folder must be empty again, which also lets the exit handler
    // remove it.
    FUZZ_CHECK(EntriesIn(FuzzScratchFolder()) == 0, "a write left a temporary file beside its target");
    return 0;
}
