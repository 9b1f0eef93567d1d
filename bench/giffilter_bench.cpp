// Speed, system calls and heap peak of READBITMAP and WRITEBITMAP against peers in the same run:
// giflib both ways, wuffs for decode and cgif for encode when the build has them. The images are
// generated here, deterministically; giflib writes the decode inputs once. Timed runs alternate
// the sides and report medians; each side's system calls are counted in a child that runs one
// operation under strace, between two marker calls. A throughput run then decodes and encodes a
// fixed set of files on 1, 2, 4, ... threads. Any side whose pixels come out wrong fails the run.
//
//   giffilter_bench [--dir DIR] [--runs N] [--only NAME] [--max-threads N]
//                   [--throughput-only | --no-throughput]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gif_lib.h>
#if GIFFILTER_BENCH_CGIF
#  include <cgif.h>
#endif

#include "giffilter/exports.h"
#if GIFFILTER_BENCH_WUFFS
#  include "bench/wuffs_peer.h"
#endif

// ---------------------------------------------------------------------------------------------
// Heap accounting: the executable's malloc family interposes for every library it loads, the
// peers and the module included, and forwards to the C library's allocator. It counts only while
// HeapPeakOf runs, on the one thread there is then; the throughput threads pay one relaxed load.

extern "C" {
// These are glibc's own entry points behind the standard names. The replacements below must call
// them, since calling malloc from inside malloc would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
// Atomic because the throughput threads read the flag in each allocation. The two counters beside
// it can stay plain integers: they are touched when the flag is set, and HeapPeakOf sets it while
// a single thread runs.
std::atomic<bool> heapCounting{false};
int64_t heapLive = 0;
int64_t heapPeak = 0;
// Counts the usable size of the block, which can exceed the size asked for. HeapRemove measures
// with the same function, so a block allocated and freed while counting is on cancels out exactly.
inline void HeapAdd(void *p) {
    if (p == nullptr || !heapCounting.load(std::memory_order_relaxed)) return;
    heapLive += static_cast<int64_t>(malloc_usable_size(p));
    if (heapLive > heapPeak) heapPeak = heapLive;
}
// Must be called while p is still allocated, because malloc_usable_size inspects a live block. A
// block allocated before counting began and freed during it takes heapLive below its starting
// level, possibly below zero; the peak is unaffected, as it starts at 0 and only rises.
inline void HeapRemove(void *p) {
    if (p != nullptr && heapCounting.load(std::memory_order_relaxed)) {
        heapLive -= static_cast<int64_t>(malloc_usable_size(p));
    }
}
}  // namespace

extern "C" {
void *malloc(size_t size) noexcept {
    void *p = __libc_malloc(size);
    HeapAdd(p);
    return p;
}
void *calloc(size_t count, size_t size) noexcept {
    void *p = __libc_calloc(count, size);
    HeapAdd(p);
    return p;
}
void *realloc(void *old, size_t size) noexcept {
    // The old block leaves the count before the call, because afterwards it may no longer exist
    // and its size could not be read.
    HeapRemove(old);
    void *p = __libc_realloc(old, size);
    // Three outcomes are told apart. A non-null result is the new block and is counted. A null
    // result for a non-zero size is a failure that leaves the old block allocated, so that one is
    // counted again. A null result for size 0 means the old block was freed, so nothing is added.
    HeapAdd(p != nullptr ? p : (size == 0 ? nullptr : old));
    return p;
}
void free(void *p) noexcept {
    HeapRemove(p);
    __libc_free(p);
}
}

namespace {

// ---------------------------------------------------------------------------------------------
// Images.

struct Rgb {
    uint8_t r, g, b;
};

// The pixels are palette indices, width * height of them with no padding between rows. The
// encoders here read all 256 palette entries whatever the pixels use, so a fill function must
// leave the palette at that size.
struct Image {
    std::string name;
    int width = 0;
    int height = 0;
    bool interlaced = false;      // how the decode input is stored
    bool encode = true;           // also measured as an encode
    std::vector<uint8_t> pixels;  // top row first
    std::vector<Rgb> palette;     // 256 entries
};

// A 32-bit xorshift step. The caller keeps the state and must start it at a non-zero value: zero
// maps to itself and would yield zeros for ever.
uint32_t NextRandom(uint32_t &state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// A triangle wave of the given period, 0..255, in integers so that every machine makes the same image.
int Triangle(int t, int period) {
    // The % operator keeps the sign of t, so the period is added and reduced again to bring
    // negative positions into 0..period-1. For t = -3 and period 10 the phase is 7, half is 5, and
    // the result is (10 - 7) * 255 / 5 = 153. The period must be at least 2, or half would be zero
    // in the division; the callers ensure it by adding 7 or 11.
    const int phase = ((t % period) + period) % period;
    const int half = period / 2;
    return (phase < half ? phase : period - phase) * 255 / half;
}

// Smooth gradients with dithering noise over 256 colours: about 0.8 compressed bytes per pixel.
void FillPhoto(Image &image) {
    const int w = image.width;
    const int h = image.height;
    image.pixels.resize(static_cast<size_t>(w) * h);
    // The seed depends on the dimensions alone, so two photos of equal size have identical pixels.
    // That makes the interlaced and the plain 4000x4000 inputs differ in row order within the
    // file, not in content.
    uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(w * 31 + h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Grows from 0 in the top left corner to at most 127 in the bottom right one. At 4000
            // x 4000 the last pixel gives 19995 * 128 / 20000 = 127.
            const int diagonal = (x * 3 + y * 2) * 128 / (3 * w + 2 * h);
            // The sum of two waves divided by 4 supplies roughly the other half of the range. The
            // second argument, y - x / 5, turns negative towards the right edge, which Triangle
            // allows for.
            const int waves = (Triangle(x + y / 3, w / 2 + 7) + Triangle(y - x / 5, h / 3 + 11)) / 4;
            const int noise = static_cast<int>(NextRandom(state) % 9) - 4;
            // The noise of -4..4 can push a sum past either end of the range, so it is clamped
            // before the cast, which would otherwise wrap it round to the opposite end of the
            // palette.
            const int value = std::clamp(diagonal + waves + noise, 0, 255);
            image.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(value);
        }
    }
    image.palette.resize(256);
    for (int i = 0; i < 256; ++i) {
        image.palette[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>((i * 3 / 4) + 32),
                            static_cast<uint8_t>(255 - i)};
    }
}

// A few colours in large regions, with some thin lines across them.
void FillFlat(Image &image) {
    const int w = image.width;
    const int h = image.height;
    image.pixels.assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        uint8_t *row = &image.pixels[static_cast<size_t>(y) * w];
        for (int x = 0; x < w; ++x) {
            uint8_t c = 0;
            // The tests from here on are layers painted in order: a later match overwrites an
            // earlier one, so the grid lines cross the shapes and the diagonals cross the grid
            // lines. Reordering them changes the image.
            if (x > w / 10 && x < w / 2 && y > h / 8 && y < h * 3 / 5) c = 1;
            // 64-bit, so that the squares below cannot overflow for larger dimensions. The disc is
            // centred two thirds of the way across and down, with a radius of a quarter of the
            // width.
            const int64_t dx = x - w * 2 / 3, dy = y - h * 2 / 3;
            if (dx * dx + dy * dy < static_cast<int64_t>(w / 4) * (w / 4)) c = 2;
            if (y > h * 4 / 5 && x < w * 3 / 4) c = 3;
            if (y % 400 < 2 || x % 500 < 3) c = 4;                      // grid lines
            if (std::abs(x - y) < 2 || std::abs(x + y - w) < 2) c = 5;  // two diagonals
            row[x] = c;
        }
    }
    image.palette.assign(256, Rgb{0, 0, 0});
    // One colour for each of the pixel values 0 to 5 written above, in that order. The other 250
    // entries stay black; a new layer needs a colour here and a higher bound in the loop.
    const Rgb colours[] = {{250, 250, 245}, {30, 90, 200}, {200, 40, 40}, {40, 160, 60}, {20, 20, 20}, {240, 200, 0}};
    for (int i = 0; i < 6; ++i) image.palette[i] = colours[i];
}

// 16 colours in rings and a diagonal.
void FillIcon(Image &image) {
    const int w = image.width;
    const int h = image.height;
    image.pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // 2 * x - w + 1 is twice the signed distance from the centre, which keeps even widths
            // symmetrical in integers. For w = 32 it runs from -31 to 31, giving rings 7 at the
            // edge down to 0 in the middle. Value 15 is kept for the diagonal, hence the remainder
            // by 15.
            const int ring = std::max(std::abs(2 * x - w + 1), std::abs(2 * y - h + 1)) / 4;
            image.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x == y ? 15 : ring % 15);
        }
    }
    image.palette.assign(256, Rgb{0, 0, 0});
    for (int i = 0; i < 16; ++i) {
        image.palette[i] = {static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 16),
                            static_cast<uint8_t>(i * 8)};
    }
}

// The dimensions are set before fill is called, because the fill functions take the size from the
// image and allocate pixels and palette themselves.
Image MakeImage(const char *name, int w, int h, void (*fill)(Image &), bool interlaced, bool encode) {
    Image image;
    image.name = name;
    image.width = w;
    image.height = h;
    image.interlaced = interlaced;
    image.encode = encode;
    fill(image);
    return image;
}

// The images whose names contain only (all of them when it is empty).
std::vector<Image> ImageSet(const std::string &only) {
    std::vector<Image> set;
    auto add = [&](const char *name, int w, int h, void (*fill)(Image &), bool interlaced, bool encode) {
        // A substring test, and an empty string is found in every name. A full name can still
        // select more than one image: photo-4000x4000 also matches its interlaced variant, which
        // is why RunOne looks for the exact name afterwards.
        if (std::string(name).find(only) == std::string::npos) return;
        set.push_back(MakeImage(name, w, h, fill, interlaced, encode));
    };
    add("photo-4000x4000", 4000, 4000, FillPhoto, false, true);
    add("flat-4000x4000", 4000, 4000, FillFlat, false, true);
    // Not measured as an encode: its pixels equal those of photo-4000x4000 and the encode table
    // writes non-interlaced files, so the row would be measured twice.
    add("photo-4000x4000-interlaced", 4000, 4000, FillPhoto, true, false);
    add("photo-640x480", 640, 480, FillPhoto, false, true);
    add("icon-32x32", 32, 32, FillIcon, false, true);
    return set;
}

// The throughput run's fixed set, whatever --only says: the images above, then small and medium
// ones as thumbnailers and upload services see them. Every one is also encoded.
std::vector<Image> ThroughputSet() {
    // Names must stay unique within the set, because each lane derives its input and output paths
    // from them and equal names would overwrite each other's files.
    std::vector<Image> set = ImageSet("");
    for (Image &image : set) image.encode = true;
    set.push_back(MakeImage("icon-16x16", 16, 16, FillIcon, false, true));
    set.push_back(MakeImage("icon-48x48", 48, 48, FillIcon, false, true));
    set.push_back(MakeImage("photo-64x64", 64, 64, FillPhoto, false, true));
    set.push_back(MakeImage("flat-100x100", 100, 100, FillFlat, false, true));
    set.push_back(MakeImage("photo-128x128", 128, 128, FillPhoto, false, true));
    set.push_back(MakeImage("photo-160x120-interlaced", 160, 120, FillPhoto, true, true));
    set.push_back(MakeImage("flat-200x150", 200, 150, FillFlat, false, true));
    set.push_back(MakeImage("photo-320x240", 320, 240, FillPhoto, false, true));
    set.push_back(MakeImage("flat-400x300", 400, 300, FillFlat, false, true));
    set.push_back(MakeImage("photo-800x600", 800, 600, FillPhoto, false, true));
    set.push_back(MakeImage("flat-1024x768", 1024, 768, FillFlat, false, true));
    set.push_back(MakeImage("photo-1024x768-interlaced", 1024, 768, FillPhoto, true, true));
    set.push_back(MakeImage("photo-1280x720", 1280, 720, FillPhoto, false, true));
    return set;
}

// ---------------------------------------------------------------------------------------------
// The sides.

ColorMapObject *GiflibMap(const Image &image) {
    // GifMakeMapObject copies the colours, so the local array may go out of scope. The returned
    // map belongs to the caller, and GiflibEncode releases it with GifFreeMapObject.
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) colours[i] = {image.palette[i].r, image.palette[i].g, image.palette[i].b};
    return GifMakeMapObject(256, colours);
}

// giflib's encode of the image: EGifOpenFileName, then one EGifPutLine per row (in interlace order
// when asked). 0 on success.
int GiflibEncode(const Image &image, const std::string &path, bool interlaced) {
    // Replaced as WRITEBITMAP replaces it, by a new file: ext4 makes a truncated file's close start
    // writing back at once, which would charge giflib for the file system.
    ::unlink(path.c_str());
    int error = 0;
    GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr) return error;
    ColorMapObject *map = GiflibMap(image);
    // giflib stores its own copy of the map in the screen descriptor, so the one made here still
    // has to be freed below. The null map in the image descriptor makes the frame use this global
    // one.
    int status = EGifPutScreenDesc(gif, image.width, image.height, 8, 0, map);
    if (status == GIF_OK) status = EGifPutImageDesc(gif, 0, 0, image.width, image.height, interlaced, nullptr);
    // The row order of an interlaced GIF. For a height of 10 the passes write rows 0 and 8, then
    // 4, then 2 and 6, then 1, 3, 5, 7 and 9, so each row is written exactly once.
    static const int starts[] = {0, 4, 2, 1};
    static const int steps[] = {8, 8, 4, 2};
    const int passes = interlaced ? 4 : 1;
    // Both loops stop at the first failed call, but control still reaches the map release and the
    // close below.
    for (int pass = 0; pass < passes && status == GIF_OK; ++pass) {
        const int start = interlaced ? starts[pass] : 0;
        const int step = interlaced ? steps[pass] : 1;
        for (int y = start; y < image.height && status == GIF_OK; y += step) {
            status = EGifPutLine(gif, const_cast<GifPixelType *>(&image.pixels[static_cast<size_t>(y) * image.width]),
                                 image.width);
        }
    }
    GifFreeMapObject(map);
    const int closed = EGifCloseFile(gif, &error);
    // Success needs the close as well, since it writes the end of the file. A failed row does not
    // set the local error, so -1 stands in when no code was stored and the result is still
    // non-zero.
    return status == GIF_OK && closed == GIF_OK ? 0 : (error != 0 ? error : -1);
}

// giflib's decode: DGifOpenFileName, DGifSlurp, DGifCloseFile. The raster is giflib's own.
int GiflibDecode(const std::string &path, std::vector<uint8_t> *check) {
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) return error;
    // The error code is copied out before DGifCloseFile, which frees the GifFileType that holds
    // it.
    int status = DGifSlurp(gif) == GIF_OK ? 0 : gif->Error;
    // Timed runs pass null for check, so the copy of the raster is no part of giflib's time. Only
    // the first frame is copied, and it has to happen before the close frees the raster. DGifSlurp
    // has already put interlaced rows back in order, so the copy is top row first like
    // Image::pixels.
    if (status == 0 && check != nullptr && gif->ImageCount > 0) {
        const SavedImage &saved = gif->SavedImages[0];
        check->assign(saved.RasterBits,
                      saved.RasterBits + static_cast<size_t>(saved.ImageDesc.Width) * saved.ImageDesc.Height);
    }
    DGifCloseFile(gif, &error);
    return status;
}

// True when giflib reads the file at path as the image's pixels.
bool GiflibReadsBack(const std::string &path, const Image &image) {
    std::vector<uint8_t> pixels;
    // The vector comparison covers the length too, so a file with too few or too many pixels fails
    // as well. A file that cannot be decoded counts as not matching.
    return GiflibDecode(path, &pixels) == 0 && pixels == image.pixels;
}

#if GIFFILTER_BENCH_CGIF
// cgif's encode, timed as giflib's is: unlink, create, encode, close. Its palette is built inside
// the timing, as giflib's colour map is.
int CgifEncode(const Image &image, const std::string &path) {
    ::unlink(path.c_str());
    uint8_t palette[256 * 3];
    for (int i = 0; i < 256; ++i) {
        palette[i * 3] = image.palette[i].r;
        palette[i * 3 + 1] = image.palette[i].g;
        palette[i * 3 + 2] = image.palette[i].b;
    }
    CGIF_Config config{};
    // The configuration holds pointers, not copies: the palette array and the path both live until
    // after cgif_close at the end of this function.
    config.pGlobalPalette = palette;
    config.path = path.c_str();
    config.width = static_cast<uint16_t>(image.width);
    config.height = static_cast<uint16_t>(image.height);
    config.numGlobalPaletteEntries = 256;
    CGIF *gif = cgif_newgif(&config);
    if (gif == nullptr) return CGIF_EOPEN;
    CGIF_FrameConfig frame{};
    frame.pImageData = const_cast<uint8_t *>(image.pixels.data());  // read, never written
    const int status = cgif_addframe(gif, &frame);
    const int closed = cgif_close(gif);
    // The close runs even when adding the frame failed, so the handle is released in both cases.
    // The earlier failure is the one reported.
    return status != CGIF_OK ? status : closed;
}
#endif

#if GIFFILTER_BENCH_WUFFS
// A caller's pixel buffer for wuffs, allocated outside the timing as the host's bitmap is.
struct WuffsBuffer {
    explicit WuffsBuffer(const Image &image)
        : width(static_cast<uint32_t>(image.width)),
          height(static_cast<uint32_t>(image.height)),
          bytes(WuffsBufferBytes(width, height), 0) {}
    int Decode(const std::string &path) { return WuffsDecode(path.c_str(), bytes.data(), bytes.size(), width, height); }
    // The length is tested first, because memcmp reads pixels.size() bytes from both sides. An
    // empty reference, as left by a failed giflib decode, therefore yields false and not a trivial
    // match.
    bool Holds(const std::vector<uint8_t> &pixels) const {
        return pixels.size() == static_cast<size_t>(width) * height &&
               std::memcmp(WuffsPixels(bytes.data()), pixels.data(), pixels.size()) == 0;
    }
    // Must stay declared before bytes: members are initialised in declaration order, and the size
    // of bytes is computed from these two.
    uint32_t width, height;
    std::vector<uint8_t> bytes;
};
#endif

// A host's bottom-up 8-bit bitmap of the image's size.
struct HostBitmap {
    explicit HostBitmap(const Image &image) : width(image.width), height(image.height) {
        // Rows are padded to a multiple of four bytes, as Windows bitmaps require. A width of 5
        // gives (5 + 3) & ~3 = 8, while a width of 640 stays 640. The field has 16 bits, so the
        // rounded width must fit in them.
        stride = static_cast<uint16_t>((width + 3) & ~3);
        pixels.assign(static_cast<size_t>(stride) * height, 0);
        palette.assign(256, RGBQUAD{0, 0, 0, 0});
        header = {};
        // The positive height set below marks the bitmap as bottom-up, which is the layout Load
        // and Matches use.
        header.biSize = sizeof header;
        header.biWidth = width;
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = 8;
    }
    // Turns the image upside down while copying: image row 0 goes to the last row of the bitmap.
    // The padding bytes at the end of a row are left as they were.
    void Load(const Image &image) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(&pixels[static_cast<size_t>(height - 1 - y) * stride],
                        &image.pixels[static_cast<size_t>(y) * width], static_cast<size_t>(width));
        }
        // RGBQUAD stores blue first, so red and blue change places with respect to Rgb.
        for (int i = 0; i < 256; ++i) palette[i] = {image.palette[i].b, image.palette[i].g, image.palette[i].r, 0};
    }
    // Compares the width bytes of each row and skips the padding, whose content carries no
    // meaning. The palette is not part of the comparison.
    bool Matches(const Image &image) const {
        for (int y = 0; y < height; ++y) {
            if (std::memcmp(&pixels[static_cast<size_t>(height - 1 - y) * stride],
                            &image.pixels[static_cast<size_t>(y) * width], static_cast<size_t>(width)) != 0) {
                return false;
            }
        }
        return true;
    }
    // The pointers are taken anew for each call, so a HostBitmap holds no pointers into itself and
    // may be moved, as happens while Lane::bitmaps grows. A request is good for as long as this
    // bitmap stays in place.
    BitmapRequest Request() {
        BitmapRequest request{};
        request.pixels = pixels.data();
        request.left = 0;
        request.top = 0;
        // Right and bottom are inclusive: a bitmap 640 pixels wide has right = 639. Width and
        // height must therefore be at least 1.
        request.right = static_cast<uint16_t>(width - 1);
        request.bottom = static_cast<uint16_t>(height - 1);
        request.stride = stride;
        request.palette = palette.data();
        request.paletteCount = 256;
        request.header = &header;
        return request;
    }
    int width, height;
    uint16_t stride;
    std::vector<uint8_t> pixels;
    std::vector<RGBQUAD> palette;
    BITMAPINFOHEADER header;
};

int OursDecode(const std::string &path, HostBitmap &bitmap) {
    // Making and freeing the channel belongs to the operation, so its cost is included in the
    // timing just as opening by name is for the peers. The channel is freed here whatever the
    // status.
    BlockHandle channel = FileChannelNew(path.c_str());
    BitmapRequest request = bitmap.Request();
    const int status = READBITMAP(channel, &request, nullptr);
    std::free(channel);
    return status;
}

// Takes a mutable bitmap because Request hands out mutable pointers to the pixels, the palette and
// the header; the same request structure serves both directions.
int OursEncode(HostBitmap &bitmap, const std::string &path) {
    BlockHandle channel = FileChannelNew(path.c_str());
    BitmapRequest request = bitmap.Request();
    const int status = WRITEBITMAP(&request, channel, nullptr);
    std::free(channel);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Measurement.

double NowMs() {
    // The steady clock cannot be set back or forward while a run is being timed. Its origin is
    // arbitrary, so only differences between two readings mean anything.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, because it has to sort and callers keep their samples in run order. An even count
// averages the two middle values: 3, 1, 2, 10 gives (2 + 3) / 2 = 2.5. An empty vector gives 0.
double MedianOf(std::vector<double> s) {
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : (s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2);
}

struct Samples {
    std::vector<double> ms;  // per operation
    double Median() const { return MedianOf(ms); }
    double Min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
    double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Runs the sides in turn, runs samples each, starting each round with the next side so that none
// always runs on a warmer or a colder cache. A sample repeats the operation often enough to last
// about 25 ms, so that the icon's microseconds are measured too; every side repeats as often.
void Alternate(const std::vector<std::function<int()>> &sides, int runs, std::vector<Samples> &samples) {
    // Each side runs once before sampling starts. This finds the fastest single time and also
    // warms the caches; these runs do not enter the samples.
    double single = 1e9;
    for (const auto &work : sides) {
        const double start = NowMs();
        work();
        single = std::min(single, NowMs() - start);
    }
    // With a fastest time of 0.05 ms this gives 500 repeats; at 40 ms the quotient truncates to 0
    // and is raised to 1. The lower limit of 0.001 ms avoids dividing by zero and caps the count
    // at 25000.
    const int repeat = std::max(1, static_cast<int>(25.0 / std::max(1e-3, single)));
    samples.assign(sides.size(), Samples{});
    for (int run = 0; run < runs; ++run) {
        for (size_t turn = 0; turn < sides.size(); ++turn) {
            // With three sides, round 0 runs them as 0, 1, 2 and round 1 as 1, 2, 0. An empty list
            // of sides never reaches the remainder, as the inner loop does not start.
            const size_t side = (turn + static_cast<size_t>(run)) % sides.size();
            const double start = NowMs();
            for (int i = 0; i < repeat; ++i) sides[side]();
            samples[side].ms.push_back((NowMs() - start) / repeat);
        }
    }
}

// Heap bytes allocated beyond the level at the start, at their peak during one operation.
int64_t HeapPeakOf(const std::function<int()> &work) {
    // The counters are reset before the flag goes up, and no other thread may be allocating
    // meanwhile, since they are not atomic. RunTable calls this after the timed samples, so the
    // accounting does not slow those down.
    heapLive = 0;
    heapPeak = 0;
    heapCounting.store(true, std::memory_order_relaxed);
    work();
    heapCounting.store(false, std::memory_order_relaxed);
    return heapPeak;
}

// Set at the start of main, before anything can call CountCalls, which starts this same executable
// again under strace.
std::string selfPath;

// System calls made by one operation: a child runs it under strace between two marker calls.
struct CallCounts {
    // Stays false when strace cannot run, the child fails or the markers do not show up in the
    // log; CallsText then prints n/a. The total is the sum of the six groups after it.
    bool ok = false;
    int total = 0, reads = 0, writes = 0, seeks = 0, opens = 0, closes = 0, other = 0;
};

CallCounts CountCalls(const std::vector<std::string> &arguments, const std::string &dir) {
    CallCounts counts;
    const std::string log = dir + "/strace.log";
    // -f also follows threads and child processes of the operation, which puts a process id in
    // front of log lines. What follows --one must be the operation, the image name and the path,
    // in the order main hands them to RunOne.
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", log, selfPath, "--one"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The child leaves through execvp or _exit, neither of which flushes stdio. Output the parent
    // has buffered but not yet written is therefore not printed a second time.
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char *> raw;
        for (auto &s : argv) raw.push_back(s.data());
        raw.push_back(nullptr);
        // Hides what the child prints, including RunOne's status line, so that it does not land in
        // the middle of the table.
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execvp("strace", raw.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 127 means strace could not be started. Otherwise strace passes on the status of
    // the traced program, which is 2 when RunOne does not know the image.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return counts;
    FILE *in = std::fopen(log.c_str(), "r");
    if (in == nullptr) return counts;
    char line[4096];
    bool inside = false;
    while (std::fgets(line, sizeof line, in) != nullptr) {
        // RunOne closes the descriptors -101 and -102, which cannot exist. The calls fail without
        // effect on the process but appear in the trace, where they bracket the operation and
        // leave out program start, image generation and exit.
        if (std::strstr(line, "close(-101)") != nullptr) {
            inside = true;
            continue;
        }
        if (std::strstr(line, "close(-102)") != nullptr) {
            // The end marker counts only if the start marker came before it. Without an end marker
            // the loop runs out of lines and ok stays false.
            counts.ok = inside;
            break;
        }
        if (!inside) continue;
        const char *call = line;
        while (*call == ' ' || (*call >= '0' && *call <= '9')) ++call;  // the pid
        // When calls of several threads overlap, strace splits one call into an unfinished line
        // and a later one beginning with "<... ". The first part has been counted already, so
        // counting the second would make two calls of one.
        if (*call == '+' || *call == '-' || *call == '<') continue;     // exits, signals, resumptions
        // The name is what stands before the opening bracket: a line such as "1234  read(3, ..."
        // gives "read". Names outside the groups below, such as mmap or fstat, go to other.
        const std::string name(call, std::strcspn(call, "("));
        ++counts.total;
        if (name == "read" || name == "pread64" || name == "readv")
            ++counts.reads;
        else if (name == "write" || name == "pwrite64" || name == "writev")
            ++counts.writes;
        else if (name == "lseek")
            ++counts.seeks;
        else if (name == "openat" || name == "open")
            ++counts.opens;
        else if (name == "close")
            ++counts.closes;
        else
            ++counts.other;
    }
    std::fclose(in);
    ::unlink(log.c_str());
    return counts;
}

// Two reads, one write, one seek, one open, one close and three others print as "9 (r2 w1 s1 o1 c1
// +3)".
std::string CallsText(const CallCounts &c) {
    if (!c.ok) return "n/a";
    char text[128];
    std::snprintf(text, sizeof text, "%d (r%d w%d s%d o%d c%d +%d)", c.total, c.reads, c.writes, c.seeks, c.opens,
                  c.closes, c.other);
    return text;
}

// Exact match, unlike the substring filter of ImageSet. The pointer refers to an element of set
// and becomes invalid when that vector is changed or destroyed.
const Image *FindImage(const std::vector<Image> &set, const std::string &name) {
    for (const Image &image : set) {
        if (image.name == name) return &image;
    }
    return nullptr;
}

// The child's side of CountCalls: one operation between the markers.
int RunOne(const std::string &operation, const std::string &name, const std::string &path) {
    // The image and all buffers are made before the first marker, so their allocations do not show
    // up among the counted calls. The name also serves as the filter, which avoids generating the
    // unrelated large images.
    std::vector<Image> set = ImageSet(name);
    const Image *image = FindImage(set, name);
    if (image == nullptr) return 2;
    HostBitmap bitmap(*image);
    bitmap.Load(*image);
#if GIFFILTER_BENCH_WUFFS
    WuffsBuffer wuffs(*image);
#endif
    // Remains -1 when no branch below matches. The strings must agree with the callsOperation
    // values that main gives to its sides.
    int status = -1;
    ::close(-101);
    if (operation == "decode-ours")
        status = OursDecode(path, bitmap);
    else if (operation == "decode-giflib")
        status = GiflibDecode(path, nullptr);
    else if (operation == "encode-ours")
        status = OursEncode(bitmap, path);
    else if (operation == "encode-giflib")
        status = GiflibEncode(*image, path, false);
#if GIFFILTER_BENCH_WUFFS
    else if (operation == "decode-wuffs")
        status = wuffs.Decode(path);
#endif
#if GIFFILTER_BENCH_CGIF
    else if (operation == "encode-cgif")
        status = CgifEncode(*image, path);
#endif
    ::close(-102);
    std::printf("%d\n", status);
    // The exit status is 0 even when the operation failed, because CountCalls reads a non-zero
    // status as a trace that could not be made.
    return 0;
}

// Gives -1 for a file that cannot be examined, and that value is then printed in the table as it
// is.
int64_t FileBytes(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// One side of a table: its name, one timed operation, the --one operation strace counts, the
// status of its first run and whether its result was right.
struct Side {
    // Also part of a file name: for encodes, RunTable and main both build base + "." + name +
    // ".gif". The path inside work must follow the same pattern, or sizes and pixel checks would
    // refer to another file.
    std::string name;
    std::function<int()> work;
    std::string callsOperation;
    // The caller fills in status and correct from a first run before RunTable is called. A
    // non-zero status keeps the side out of the timing.
    int status = 0;
    bool correct = true;
};

// The module/peer time ratios of one table, collected for the summary.
struct RatioLine {
    std::string image, operation, peer;
    double ratio;
};

// Measures and prints the sides; the first is the module, whose time the others are compared with.
void RunTable(const char *operation, const Image &image, std::vector<Side> &sides, const std::string &path,
              const std::string &dir, int runs, std::vector<RatioLine> &ratios) {
    std::vector<std::function<int()>> timed;
    // Maps a side to its position among the timed ones, with SIZE_MAX for a side that failed. If
    // the second of three sides failed, the entries are 0, SIZE_MAX and 1, so the third side finds
    // its samples at position 1.
    std::vector<size_t> index(sides.size(), SIZE_MAX);
    for (size_t i = 0; i < sides.size(); ++i) {
        if (sides[i].status != 0) continue;
        index[i] = timed.size();
        timed.push_back(sides[i].work);
    }
    std::vector<Samples> samples;
    Alternate(timed, runs, samples);
    // Zero when the module itself failed. The peers are still measured then, but their ratio is
    // shown as "-" and nothing is added to the summary.
    const double oursMedian = index[0] != SIZE_MAX ? samples[index[0]].Median() : 0;
    std::printf(
        " %-7s             median    [ spread          ]     speed  ours/it %10s  calls                            "
        "heap\n",
        operation, std::strcmp(operation, "decode") == 0 ? "input" : "output");
    const double megapixels = static_cast<double>(image.width) * image.height / 1e6;
    for (size_t i = 0; i < sides.size(); ++i) {
        const Side &side = sides[i];
        if (side.status != 0) {
            std::printf("  %-7s failed with status %d\n", side.name.c_str(), side.status);
            continue;
        }
        const Samples &s = samples[index[i]];
        char ratio[32] = "1";
        if (i > 0 && oursMedian > 0) {
            // The module's median over the peer's: 2 ms against 4 ms gives 0.50.
            std::snprintf(ratio, sizeof ratio, "%.2f", oursMedian / s.Median());
            ratios.push_back({image.name, operation, side.name, oursMedian / s.Median()});
        } else if (i > 0) {
            std::snprintf(ratio, sizeof ratio, "-");
        }
        // Each side's own output (encode) or the common input (decode), measured after its run.
        const std::string file = std::strcmp(operation, "decode") == 0 ? path : path + "." + side.name + ".gif";
        // Runs after the timing, in a process of its own. For an encode the child writes the same
        // output file once more, so the file exists when its size is read below.
        const CallCounts calls = CountCalls({side.callsOperation, image.name, file}, dir);
        const int64_t heap = HeapPeakOf(side.work);
        // Speed is megapixels divided by the median in seconds: a 16 MP image in 80 ms comes to
        // 200 MP/s.
        std::printf("  %-7s %9.3f ms [%8.3f..%8.3f] %8.1f MP/s %7s %10" PRId64 "  %-30s %7.1f KiB\n", side.name.c_str(),
                    s.Median(), s.Min(), s.Max(), megapixels / (s.Median() / 1000.0), ratio, FileBytes(file),
                    CallsText(calls).c_str(), static_cast<double>(heap) / 1024.0);
    }
    for (const Side &side : sides) {
        if (side.status == 0 && !side.correct) std::printf("  %s: PIXELS DIFFER\n", side.name.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Throughput: every thread has its own copy of each input, its own bitmaps and its own outputs.

struct Lane {
    std::string dir;
    // Parallel to the image set: bitmaps[i] belongs to set[i], and the operations rely on that
    // index.
    std::vector<HostBitmap> bitmaps;
    std::string Input(const Image &image) const { return dir + "/" + image.name + ".gif"; }
    std::string Output(const Image &image, const char *side) const {
        return dir + "/" + image.name + "." + side + ".gif";
    }
};

// Runs work(lane) on threads threads at once; the wall time from the release of the ready threads
// to the end of the last, in ms. ok is false when any lane's work failed.
double RunThreads(int threads, const std::function<bool(int)> &work, bool &ok) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Each thread writes its own element of end and laneOk, and the main thread reads them after
    // the joins, so no lock is needed. laneOk holds char because vector<bool> packs several
    // elements into one byte, and concurrent writes to neighbours would then race.
    std::vector<double> end(static_cast<size_t>(threads), 0);
    std::vector<char> laneOk(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        // k is captured by value, as the loop goes on changing it while threads start. Everything
        // else is captured by reference and outlives the threads, which are joined before this
        // function returns.
        pool.emplace_back([&, k] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            laneOk[static_cast<size_t>(k)] = work(k) ? 1 : 0;
            end[static_cast<size_t>(k)] = NowMs();
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    // Read after all threads have reported ready, which leaves thread creation out of the time,
    // and before the release, so that no work can begin ahead of the clock.
    const double start = NowMs();
    go.store(true, std::memory_order_release);
    for (std::thread &t : pool) t.join();
    ok = std::all_of(laneOk.begin(), laneOk.end(), [](char c) { return c != 0; });
    // The slowest thread decides the time. Each one records its own end, so the cost of joining is
    // left out. Needs at least one thread, or there would be no maximum to take.
    return *std::max_element(end.begin(), end.end()) - start;
}

// Powers of two, then the maximum itself if it is not one of them: 6 gives 1, 2, 4, 6 and 8 gives
// 1, 2, 4, 8. RunThroughput depends on both ends, taking the first entry as the one-thread
// baseline and the last as the run that uses every lane. The argument must be at least 1.
std::vector<int> ThreadCounts(int most) {
    std::vector<int> counts;
    for (int n = 1; n <= most; n *= 2) counts.push_back(n);
    if (counts.back() != most) counts.push_back(most);
    return counts;
}

// The throughput run; false when any operation failed or gave a wrong result.
bool RunThroughput(const std::string &dir, int maxThreads) {
    const std::vector<Image> set = ThroughputSet();
    const std::vector<int> counts = ThreadCounts(maxThreads);
    const int files = static_cast<int>(set.size());
    double megapixels = 0;
    for (const Image &image : set) megapixels += static_cast<double>(image.width) * image.height / 1e6;
    std::printf(
        "throughput: %d files (%.1f MP) a pass, each thread its own files, channels and bitmaps; "
        "threads %d..%d\n",
        files, megapixels, counts.front(), counts.back());

    // One lane for each thread of the largest run; smaller runs use the first lanes. Thread k
    // works on lane k alone, so bitmaps and files need no locking, and the image set they share is
    // const.
    std::vector<Lane> lanes(static_cast<size_t>(maxThreads));
    for (int k = 0; k < maxThreads; ++k) {
        Lane &lane = lanes[static_cast<size_t>(k)];
        lane.dir = dir + "/lane" + std::to_string(k);
        // A directory that is already there counts as a failure too, so with --dir the lane names
        // must be free.
        if (::mkdir(lane.dir.c_str(), 0700) != 0) {
            std::printf("throughput: cannot make %s\n", lane.dir.c_str());
            return false;
        }
        for (const Image &image : set) {
            if (GiflibEncode(image, lane.Input(image), image.interlaced) != 0) {
                std::printf("throughput: giflib could not write %s\n", image.name.c_str());
                return false;
            }
            // Appended in the order of the set, which is what makes bitmaps[i] and set[i] belong
            // together.
            lane.bitmaps.emplace_back(image);
            lane.bitmaps.back().Load(image);
        }
    }

    // An operation on file i of lane k; 0 on success.
    using Operation = std::function<int(Lane &, size_t)>;
    // The list below must keep pairs together, the module first and giflib second for the same
    // operation, because the loop further down advances by two and treats the first of each pair
    // as the module.
    struct Kind {
        const char *operation;
        const char *side;
        Operation run;
    };
    const std::vector<Kind> kinds = {
        {"decode", "ours", [&](Lane &lane, size_t i) { return OursDecode(lane.Input(set[i]), lane.bitmaps[i]); }},
        {"decode", "giflib", [&](Lane &lane, size_t i) { return GiflibDecode(lane.Input(set[i]), nullptr); }},
        {"encode", "ours",
         [&](Lane &lane, size_t i) { return OursEncode(lane.bitmaps[i], lane.Output(set[i], "ours")); }},
        {"encode", "giflib",
         [&](Lane &lane, size_t i) { return GiflibEncode(set[i], lane.Output(set[i], "giflib"), false); }},
    };

    bool allOk = true;
    constexpr int REPEATS = 3;
    constexpr double PASS_MS = 400;  // each thread's work per measurement, at one thread's speed
    for (size_t first = 0; first < kinds.size(); first += 2) {
        // The module and giflib on the same files, alternated at every thread count.
        const Kind *pair[2] = {&kinds[first], &kinds[first + 1]};
        int passes[2];
        // One pass over the set on lane 0 sets the amount of work for each side. A pass of 90 ms
        // gives 400 / 90, rounded to 4 passes; a pass longer than 800 ms still gets one. The
        // number is the same at each thread count.
        for (int s = 0; s < 2; ++s) {
            const double start = NowMs();
            for (size_t i = 0; i < set.size(); ++i) pair[s]->run(lanes[0], i);
            passes[s] = std::max(1, static_cast<int>(std::lround(PASS_MS / std::max(1.0, NowMs() - start))));
        }
        // rate[s][c]: files per second of each repeat.
        std::vector<std::vector<std::vector<double>>> rate(2, std::vector<std::vector<double>>(counts.size()));
        for (int repeat = 0; repeat < REPEATS; ++repeat) {
            for (size_t c = 0; c < counts.size(); ++c) {
                for (int turn = 0; turn < 2; ++turn) {
                    // The side that goes first changes with every repeat, so neither is regularly
                    // the one that follows the other.
                    const int s = (turn + repeat) % 2;
                    const int threads = counts[c];
                    bool ok = false;
                    const double ms = RunThreads(
                        threads,
                        [&](int k) {
                            Lane &lane = lanes[static_cast<size_t>(k)];
                            // Threads start at different files, so that the large ones do not all run at once.
                            const size_t offset = static_cast<size_t>(k) * set.size() / static_cast<size_t>(threads);
                            // The offset rotates the order and the remainder wraps it, so each
                            // thread still handles every file once a pass. With 18 files and 4
                            // threads the starting points are 0, 4, 9 and 13. The first failure
                            // ends this thread's work and makes ok false.
                            for (int pass = 0; pass < passes[s]; ++pass) {
                                for (size_t i = 0; i < set.size(); ++i) {
                                    if (pair[s]->run(lane, (i + offset) % set.size()) != 0) return false;
                                }
                            }
                            return true;
                        },
                        ok);
                    if (!ok) {
                        std::printf("  %s %s on %d threads: an operation failed\n", pair[s]->operation, pair[s]->side,
                                    threads);
                        allOk = false;
                    }
                    // Counts the files of all threads together: 4 threads doing 2 passes over 18
                    // files in 720 ms give 1000 * 4 * 2 * 18 / 720 = 200 files per second. The two
                    // sides may have different pass counts, and this rate makes them comparable.
                    rate[static_cast<size_t>(s)][c].push_back(1000.0 * threads * passes[s] * files / ms);
                }
            }
        }
        // Every lane's last results, checked on as many threads: decoded bitmaps, written files.
        bool right = false;
        // The largest thread count has run by now, so every lane holds results. The time returned
        // is ignored; the threads serve to shorten the check.
        RunThreads(
            maxThreads,
            [&](int k) {
                Lane &lane = lanes[static_cast<size_t>(k)];
                for (size_t i = 0; i < set.size(); ++i) {
                    // A decode leaves its result in the lane's bitmap, while an encode leaves a
                    // file, which giflib reads back. Both branches look at the module's results.
                    const bool same = std::strcmp(pair[0]->operation, "decode") == 0
                                          ? lane.bitmaps[i].Matches(set[i])
                                          : GiflibReadsBack(lane.Output(set[i], "ours"), set[i]);
                    if (!same) return false;
                }
                return true;
            },
            right);
        if (!right) {
            std::printf("  %s ours: a thread's result differs from the image\n", pair[0]->operation);
            allOk = false;
        }

        std::printf(" %s (medians of %d; target: N threads at least 0.75 x N x one thread, for N up to 8)\n",
                    pair[0]->operation, REPEATS);
        std::printf(
            "  threads    ours files/s   x 1-thread  /(0.75 N)         giflib files/s   x 1-thread  /(0.75 N)\n");
        for (size_t c = 0; c < counts.size(); ++c) {
            const int n = counts[c];
            std::printf("  %7d", n);
            for (int s = 0; s < 2; ++s) {
                // Column 0 is the run with one thread, the base for both scaling figures of this
                // side.
                const double one = MedianOf(rate[static_cast<size_t>(s)][0]);
                const double now = MedianOf(rate[static_cast<size_t>(s)][c]);
                // With 100 files per second on one thread and 330 on four, this is 330 / (0.75 * 4
                // * 100) = 1.10, which meets the target. A single thread comes to 1.33 by
                // definition, so no verdict is printed for it.
                const double target = now / (0.75 * n * one);
                const char *verdict = "";
                // The verdict is given for the module's column and is information for the reader:
                // a missed target leaves allOk as it is and does not fail the run.
                if (s == 0 && n > 1 && n <= 8) verdict = target >= 1.0 ? " met" : " MISSED";
                std::printf("    %12.1f  %10.2f  %9.2f%-7s", now, now / one, target, verdict);
            }
            std::printf("\n");
        }
    }

    // The files go first, because rmdir removes only an empty directory.
    for (Lane &lane : lanes) {
        for (const Image &image : set) {
            ::unlink(lane.Input(image).c_str());
            ::unlink(lane.Output(image, "ours").c_str());
            ::unlink(lane.Output(image, "giflib").c_str());
        }
        ::rmdir(lane.dir.c_str());
    }
    return allOk;
}

}  // namespace

int main(int argc, char **argv) {
    char exe[4096];
    // readlink does not terminate its result with a zero byte, so the string is built from the
    // returned length. If the link cannot be read, argv[0] is used.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    selfPath = n > 0 ? std::string(exe, static_cast<size_t>(n)) : argv[0];
    // Handled ahead of the option loop, which does not know --one and would answer with the usage
    // text.
    if (argc >= 5 && std::strcmp(argv[1], "--one") == 0) return RunOne(argv[2], argv[3], argv[4]);

    std::string dir;
    int runs = 9;
    std::string only;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf may return -1 when the number is unknown. At least one thread is needed by
    // ThreadCounts and RunThreads, so --max-threads is held to the same minimum below.
    int maxThreads = static_cast<int>(std::max(1L, cores));
    bool tables = true;
    bool throughput = true;
    for (int i = 1; i < argc; ++i) {
        // An option that lacks its value matches no branch below and ends in the usage message
        // with exit status 2. Numbers go through atoi, so text that is no number gives 0 and is
        // raised to 1.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--throughput-only") == 0)
            tables = false;
        else if (std::strcmp(argv[i], "--no-throughput") == 0)
            throughput = false;
        else if (std::strcmp(argv[i], "--dir") == 0 && hasValue)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--runs") == 0 && hasValue)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && hasValue)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--max-threads") == 0 && hasValue)
            maxThreads = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: giffilter_bench [--dir DIR] [--runs N] [--only NAME] [--max-threads N] "
                         "[--throughput-only | --no-throughput]\n");
            return 2;
        }
    }
    // Remembered so that the directory is removed at the end only if it was made here; one named
    // with --dir is kept.
    const bool ownDir = dir.empty();
    if (ownDir) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : P_tmpdir) + "/giffilter-bench-XXXXXX";
        // mkdtemp replaces the six X characters in the string itself, so pattern holds the real
        // path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        dir = pattern;
    }
    std::string peers = "giflib";
#if GIFFILTER_BENCH_WUFFS
    peers += ", wuffs (decode)";
#endif
#if GIFFILTER_BENCH_CGIF
    peers += ", cgif (encode)";
#endif
    std::printf("giffilter benchmark against %s: medians of %d alternating runs [min..max], ms per file\n",
                peers.c_str(), runs);
    std::printf("ours/it: the module's median time / that side's; below 1 the module is faster\n");
    std::printf("cores online: %ld; files in %s\n", cores, dir.c_str());
    std::printf("calls: system calls of one operation (r reads, w writes, s seeks, o opens, c closes, + other)\n");
    std::printf("heap: peak heap bytes one operation allocates beyond the caller's bitmap\n");
    std::printf("encode: every side replaces the file of the previous run by a new one (unlink, create)\n\n");

    bool failed = false;
    std::vector<RatioLine> ratios;
    // Empty for --throughput-only, in which case the loop, and with it the summary, has nothing to
    // do.
    const std::vector<Image> set = tables ? ImageSet(only) : std::vector<Image>{};
    for (const Image &image : set) {
        const std::string input = dir + "/" + image.name + ".gif";
        if (GiflibEncode(image, input, image.interlaced) != 0) {
            std::printf("%s: giflib could not write the input\n", image.name.c_str());
            // The other images are still measured; the failure shows in the final message and in
            // the exit status.
            failed = true;
            continue;
        }
        const int64_t inputBytes = FileBytes(input);
        std::printf("%s  (%d x %d, %" PRId64 " bytes, %.2f bytes per pixel%s)\n", image.name.c_str(), image.width,
                    image.height, inputBytes,
                    static_cast<double>(inputBytes) / (static_cast<double>(image.width) * image.height),
                    image.interlaced ? ", interlaced" : "");

        // Decode: the module against the generated image, the peers against giflib's raster.
        {
            // Not loaded with the image: the pixels start as zeros, so a match after the first
            // decode must come from the decoder. The sides' lambdas refer to this bitmap and to
            // input, so both have to outlive RunTable.
            HostBitmap bitmap(image);
            std::vector<uint8_t> reference;
            std::vector<Side> sides;
            sides.push_back({"ours", [&] { return OursDecode(input, bitmap); }, "decode-ours"});
            sides.push_back({"giflib", [&] { return GiflibDecode(input, nullptr); }, "decode-giflib"});
            // These first runs are checked and not timed. They fill in the status that decides
            // whether RunTable times the side at all.
            sides[0].status = OursDecode(input, bitmap);
            sides[0].correct = bitmap.Matches(image);
            // This run alone passes a vector for the raster, which is then also used to check the
            // wuffs result below.
            sides[1].status = GiflibDecode(input, &reference);
            sides[1].correct = reference == image.pixels;
#if GIFFILTER_BENCH_WUFFS
            WuffsBuffer wuffs(image);
            sides.push_back({"wuffs", [&] { return wuffs.Decode(input); }, "decode-wuffs"});
            sides.back().status = wuffs.Decode(input);
            sides.back().correct = wuffs.Holds(reference) && wuffs.Holds(image.pixels);
#endif
            RunTable("decode", image, sides, input, dir, runs, ratios);
            for (const Side &side : sides) failed = failed || side.status != 0 || !side.correct;
        }

        // Encode: every side's file read back by giflib.
        if (image.encode) {
            // A fresh bitmap loaded from the image, so the encode does not depend on what the
            // decode above produced.
            HostBitmap bitmap(image);
            bitmap.Load(image);
            const std::string base = dir + "/" + image.name;
            std::vector<Side> sides;
            sides.push_back({"ours", [&] { return OursEncode(bitmap, base + ".ours.gif"); }, "encode-ours"});
            sides.push_back(
                {"giflib", [&] { return GiflibEncode(image, base + ".giflib.gif", false); }, "encode-giflib"});
#if GIFFILTER_BENCH_CGIF
            sides.push_back({"cgif", [&] { return CgifEncode(image, base + ".cgif.gif"); }, "encode-cgif"});
#endif
            for (Side &side : sides) {
                // The first run writes the file that giflib then reads back. Later runs replace
                // that file, and their pixels are not checked again.
                side.status = side.work();
                side.correct = GiflibReadsBack(base + "." + side.name + ".gif", image);
            }
            // Here the path is the base without side name and extension; RunTable appends both.
            // For a decode it receives the complete input path.
            RunTable("encode", image, sides, base, dir, runs, ratios);
            for (const Side &side : sides) {
                failed = failed || side.status != 0 || !side.correct;
                ::unlink((base + "." + side.name + ".gif").c_str());
            }
        }
        std::printf("\n");
        ::unlink(input.c_str());
    }
    if (!ratios.empty()) {
        std::printf("summary: module time / peer time (medians)\n");
        for (const RatioLine &line : ratios) {
            std::printf("  %-28s %s ours/%-7s %.2f\n", line.image.c_str(), line.operation.c_str(), line.peer.c_str(),
                        line.ratio);
        }
        std::printf("\n");
    }
    if (throughput && !RunThroughput(dir, maxThreads)) failed = true;
    // Succeeds only if the directory is empty, so every file made in it has to be unlinked before
    // this point.
    if (ownDir) ::rmdir(dir.c_str());
    if (failed) std::printf("FAILED: a side's status or pixels were wrong (see above)\n");
    // The exit status is 1 for a failed operation or wrong pixels in the tables or the throughput
    // run. Slow results do not affect it.
    return failed ? 1 : 0;
}
