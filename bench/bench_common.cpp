// The benchmarks' shared images, sides, timing and system call counting.
#include "bench/bench_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gif_lib.h>
#if GIFFILTER_BENCH_CGIF
#  include <cgif.h>
#endif

namespace bench {

// ---------------------------------------------------------------------------------------------
// Images.

namespace {

// The state is advanced in place and also returned, so one seed yields one repeatable sequence. A
// zero state would stay zero, so callers seed it with a large constant mixed with the image's
// parameters.
uint32_t NextRandom(uint32_t &state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// A triangle wave of the given period, 0..255, in integers so that every machine makes the same image.
int Triangle(int t, int period) {
    // C++ keeps the sign of a negative dividend, so the second remainder brings t into 0..period -
    // 1. With period 10, t = -3 gives phase 7, which lies on the falling half: (10 - 7) * 255 / 5
    // = 153. A period below 2 would make half zero and divide by it.
    const int phase = ((t % period) + period) % period;
    const int half = period / 2;
    return (phase < half ? phase : period - phase) * 255 / half;
}

}  // namespace

// About 0.8 compressed bytes per pixel.
void FillPhoto(Image &image) {
    const int w = image.width;
    const int h = image.height;
    image.pixels.resize(static_cast<size_t>(w) * h);
    uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(w * 31 + h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The slope contributes 0..127 from corner to corner, leaving the other half of the
            // range to the waves.
            const int diagonal = (x * 3 + y * 2) * 128 / (3 * w + 2 * h);
            const int waves = (Triangle(x + y / 3, w / 2 + 7) + Triangle(y - x / 5, h / 3 + 11)) / 4;
            const int noise = static_cast<int>(NextRandom(state) % 9) - 4;
            // Noise of -4..4 can push the sum past either end, and without the clamp the narrowing
            // to a byte would wrap dark to bright.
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

void FillFlat(Image &image) {
    const int w = image.width;
    const int h = image.height;
    image.pixels.assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        uint8_t *row = &image.pixels[static_cast<size_t>(y) * w];
        for (int x = 0; x < w; ++x) {
            // The tests run in painting order: a later match overwrites an earlier one, so the
            // diagonals cross everything and the grid lines lie over the rectangle, disc and bar.
            uint8_t c = 0;
            if (x > w / 10 && x < w / 2 && y > h / 8 && y < h * 3 / 5) c = 1;
            const int64_t dx = x - w * 2 / 3, dy = y - h * 2 / 3;
            // The squares are taken in 64 bits so that a large image cannot overflow them.
            if (dx * dx + dy * dy < static_cast<int64_t>(w / 4) * (w / 4)) c = 2;
            if (y > h * 4 / 5 && x < w * 3 / 4) c = 3;
            if (y % 400 < 2 || x % 500 < 3) c = 4;                      // grid lines
            if (std::abs(x - y) < 2 || std::abs(x + y - w) < 2) c = 5;  // two diagonals
            row[x] = c;
        }
    }
    // Six colours are used, but the palette still needs 256 entries, because HostBitmap::Load and
    // CgifEncode read that many from any picture.
    image.palette.assign(256, Rgb{0, 0, 0});
    const Rgb colours[] = {{250, 250, 245}, {30, 90, 200}, {200, 40, 40}, {40, 160, 60}, {20, 20, 20}, {240, 200, 0}};
    for (int i = 0; i < 6; ++i) image.palette[i] = colours[i];
}

void FillIcon(Image &image) {
    const int w = image.width;
    const int h = image.height;
    image.pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Doubling the coordinates puts the centre between the two middle pixels of an even
            // side, which keeps the rings symmetric. At width 32, x = 0 and x = 31 both give 31,
            // and 31 / 4 is ring 7.
            const int ring = std::max(std::abs(2 * x - w + 1), std::abs(2 * y - h + 1)) / 4;
            // The remainder keeps ring colours in 0..14, so index 15 belongs to the diagonal
            // alone.
            image.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x == y ? 15 : ring % 15);
        }
    }
    image.palette.assign(256, Rgb{0, 0, 0});
    for (int i = 0; i < 16; ++i) {
        image.palette[i] = {static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 16),
                            static_cast<uint8_t>(i * 8)};
    }
}

namespace {

// A technical diagram as drawing programs save one: a white ground under a fine grid, boxes and
// circles with outlines, boxes hatched or holding rows of text-sized marks, elbow connectors, and
// strokes (straight lines up to 400 pixels each way) 1 to 4 pixels wide at any angle, in the
// image's colours 1 to colours - 1. Short runs and many colour changes, so that the LZW strings
// stay short and the string table fills and starts again often; the more strokes, the shorter.
void Draw(Image &image, int strokes) {
    const int w = image.width;
    const int h = image.height;
    const int colours = image.colours;
    image.pixels.assign(static_cast<size_t>(w) * h, 0);
    // The stroke count is not part of the seed. Strokes are drawn last, so a drawing and a sketch
    // of the same size and colours share their grid, boxes, circles and connectors.
    uint32_t state = 0x2545F491u ^ static_cast<uint32_t>(colours * 7919 + w);
    // The range must be above zero. The boxes below are up to 399 wide and 249 high and pick from
    // w - bw and h - bh, so the image must be at least 400 by 250.
    auto pick = [&](int range) { return static_cast<int>(NextRandom(state) % static_cast<uint32_t>(range)); };
    // Index 0 is kept for the white ground, so an ink is 1..colours - 1 and there must be at least
    // two colours.
    auto ink = [&] { return static_cast<uint8_t>(1 + pick(colours - 1)); };
    // Shapes may run over any edge of the image because all of them but the grid's columns are
    // drawn through this clipping. An inverted range draws nothing, which also keeps a negative
    // length from reaching memset as a huge one.
    auto span = [&](int y, int x0, int x1, uint8_t c) {
        if (y < 0 || y >= h) return;
        x0 = std::max(x0, 0);
        x1 = std::min(x1, w - 1);
        if (x0 <= x1) std::memset(&image.pixels[static_cast<size_t>(y) * w + x0], c, static_cast<size_t>(x1 - x0 + 1));
    };
    auto box = [&](int x0, int y0, int x1, int y1, uint8_t c) {
        for (int y = y0; y <= y1; ++y) span(y, x0, x1, c);
    };
    auto line = [&](int x0, int y0, int x1, int y1, int width, uint8_t c) {
        // Stepping along the longer axis leaves no gaps. From (0, 0) to (10, 4) there are 10
        // steps, and step 5 lands on (5, 2). A line of no length has zero steps and still draws
        // one square, which is why the divisor is held at 1 or more.
        const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        for (int s = 0; s <= steps; ++s) {
            const int x = x0 + static_cast<int>(static_cast<int64_t>(x1 - x0) * s / std::max(1, steps));
            const int y = y0 + static_cast<int>(static_cast<int64_t>(y1 - y0) * s / std::max(1, steps));
            box(x, y, x + width - 1, y + width - 1, c);
        }
    };
    // The grid: a line of one pixel every 40, of two every 200, in the first ink.
    for (int y = 0; y < h; ++y) {
        if (y % 40 == 0 || y % 200 == 1) {
            span(y, 0, w - 1, 1);
            continue;
        }
        uint8_t *row = &image.pixels[static_cast<size_t>(y) * w];
        for (int x = 0; x < w; x += 40) {
            row[x] = 1;
            if (x % 200 == 0 && x + 1 < w) row[x + 1] = 1;
        }
    }
    // Boxes with an outline 1 to 3 wide; a quarter hatched, the rest with rows of marks.
    std::vector<std::pair<int, int>> centres;
    for (int i = 0; i < 260; ++i) {
        const int bw = 60 + pick(340), bh = 40 + pick(210);
        // The corner is at most w - bw - 1, so the inclusive far edge x + bw still falls inside
        // the image.
        const int x = pick(w - bw), y = pick(h - bh);
        const int edge = 1 + pick(3);
        const uint8_t outline = ink(), fill = ink();
        // The fill is painted over a full box of the outline's colour, inset by edge, so only the
        // frame of the first box stays visible.
        box(x, y, x + bw, y + bh, outline);
        box(x + edge, y + edge, x + bw - edge, y + bh - edge, fill);
        const uint8_t mark = ink();
        if (i % 4 == 0) {
            // Each k is one 45 degree hatch line: a negative k starts it on the left side, a
            // positive one on the top. With bw = 100, bh = 60 and edge = 1, k = 20 runs from (x +
            // 21, y + 1) to (x + 79, y + 59), 58 pixels each way.
            for (int k = -bh; k < bw; k += 5) {
                line(x + edge + std::max(k, 0), y + edge + std::max(-k, 0), x + edge + std::min(k + bh, bw) - 2 * edge,
                     y + edge + std::min(bh, bw - k) - 2 * edge, 1, mark);
            }
        } else {
            for (int ty = y + 6; ty + 9 < y + bh - 4; ty += 14) {
                for (int tx = x + 6; tx < x + bw - 10;) {
                    // Marks are 2 to 6 wide with a common bottom and a top that varies by up to 2
                    // pixels. Gaps are 1 to 3 pixels, and about one in six gets 6 more, like the
                    // space between words.
                    const int glyph = 2 + pick(5);
                    box(tx, ty + pick(3), tx + glyph - 1, ty + 8, mark);
                    tx += glyph + 1 + pick(3) + (pick(6) == 0 ? 6 : 0);
                }
            }
        }
        centres.emplace_back(x + bw / 2, y + bh / 2);
    }
    for (int i = 0; i < 120; ++i) {
        const int cx = pick(w), cy = pick(h), r = 15 + pick(105);
        const uint8_t outline = ink(), fill = ink();
        for (int dy = -r; dy <= r; ++dy) {
            // dx grows to the widest half-chord inside the circle on this row. For r = 15 and dy =
            // 9 it stops at 12, since 144 + 81 = 225.
            int dx = 0;
            while ((dx + 1) * (dx + 1) + dy * dy <= r * r) ++dx;
            span(cy + dy, cx - dx, cx + dx, outline);
            // The fill is inset by 2 columns. Where dx is below 2, near the top and bottom, the
            // range is inverted and span skips it, leaving the outline whole.
            span(cy + dy, cx - dx + 2, cx + dx - 2, fill);
        }
    }
    // Elbow connectors between boxes, then the strokes.
    for (int i = 0; i < 600; ++i) {
        const auto &[ax, ay] = centres[static_cast<size_t>(pick(static_cast<int>(centres.size())))];
        const auto &[bx, by] = centres[static_cast<size_t>(pick(static_cast<int>(centres.size())))];
        const int width = 1 + pick(4);
        const uint8_t c = ink();
        // The elbow is at (bx, ay): across at the first box's height, then up or down the second
        // box's column. Picking the same box twice leaves just a dot.
        line(ax, ay, bx, ay, width, c);
        line(bx, ay, bx, by, width, c);
    }
    for (int i = 0; i < strokes; ++i) {
        const int x0 = pick(w), y0 = pick(h);
        line(x0, y0, x0 + pick(801) - 400, y0 + pick(801) - 400, 1 + pick(4), ink());
    }
    image.palette.assign(256, Rgb{0, 0, 0});
    image.palette[0] = {255, 255, 255};
    for (int i = 1; i < colours; ++i) {
        // 97 is odd, so its multiples modulo 256 differ for every i below 256 and no two inks
        // share a red value. For i = 3 red is 291 % 256 = 35.
        image.palette[i] = {static_cast<uint8_t>(i * 97 % 256), static_cast<uint8_t>(i * 53 % 256),
                            static_cast<uint8_t>(255 - i * 31 % 256)};
    }
}

}  // namespace

void FillDrawing(Image &image) { Draw(image, 300); }
void FillSketch(Image &image) { Draw(image, 8000); }

Image MakeImage(const char *name, int w, int h, void (*fill)(Image &), bool interlaced, bool encode, int colours) {
    Image image;
    image.name = name;
    image.width = w;
    image.height = h;
    image.colours = colours;
    image.interlaced = interlaced;
    image.encode = encode;
    // The fill functions read the size, and Draw also the number of colours, so those fields must
    // be set before this call. It supplies the pixels and the palette.
    fill(image);
    return image;
}

// ---------------------------------------------------------------------------------------------
// The sides.

namespace {

ColorMapObject *GiflibMap(const Picture &picture) {
    GifColorType colours[256];
    for (int i = 0; i < picture.colours; ++i) {
        colours[i] = {picture.palette[i].r, picture.palette[i].g, picture.palette[i].b};
    }
    // giflib copies the entries, so the local array may go out of scope, but it returns null for a
    // count that is not a power of two. The caller frees the map.
    return GifMakeMapObject(picture.colours, colours);
}

// The smallest number of bits, at least 1, whose range covers the colours: 4 gives 2, 5 would give
// 3, and 256 gives 8.
int BitsFor(int colours) {
    int bits = 1;
    while ((1 << bits) < colours) ++bits;
    return bits;
}

}  // namespace

int GiflibEncode(const Picture &picture, const std::string &path, bool interlaced) {
    // Replaced as WRITEBITMAP replaces it, by a new file: ext4 makes a truncated file's close start
    // writing back at once, which would charge giflib for the file system.
    ::unlink(path.c_str());
    int error = 0;
    GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr) return error;
    ColorMapObject *map = GiflibMap(picture);
    // The table is written as the screen's, and the image descriptor below gets none of its own.
    // giflib keeps a copy, so the map made here still has to be freed here.
    int status = EGifPutScreenDesc(gif, picture.width, picture.height, BitsFor(picture.colours), 0, map);
    if (status == GIF_OK) status = EGifPutImageDesc(gif, 0, 0, picture.width, picture.height, interlaced, nullptr);
    static const int starts[] = {0, 4, 2, 1};
    static const int steps[] = {8, 8, 4, 2};
    const int passes = interlaced ? 4 : 1;
    // giflib writes rows in the order it receives them, so the interlacing is done here. A height
    // of 10 goes out as rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    for (int pass = 0; pass < passes && status == GIF_OK; ++pass) {
        const int start = interlaced ? starts[pass] : 0;
        const int step = interlaced ? steps[pass] : 1;
        for (int y = start; y < picture.height && status == GIF_OK; y += step) {
            // giflib masks the row to the table's bits in place; every index here is inside it.
            status =
                EGifPutLine(gif, const_cast<GifPixelType *>(&picture.pixels[static_cast<size_t>(y) * picture.width]),
                            picture.width);
        }
    }
    GifFreeMapObject(map);
    // The file is closed even after a failed step, to release giflib's state, and a failure to
    // close counts as a failed encode.
    const int closed = EGifCloseFile(gif, &error);
    // A failed step may leave error at 0, so -1 stands in for it and a failure cannot be returned
    // as success.
    return status == GIF_OK && closed == GIF_OK ? 0 : (error != 0 ? error : -1);
}

int GiflibDecode(const std::string &path, std::vector<uint8_t> *check) {
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) return error;
    int status = DGifSlurp(gif) == GIF_OK ? 0 : gif->Error;
    if (status == 0 && check != nullptr && gif->ImageCount > 0) {
        const SavedImage &saved = gif->SavedImages[0];
        // The raster belongs to gif and is freed by the close below, so it has to be copied out
        // first. Timed runs pass a null check and skip this cost.
        check->assign(saved.RasterBits,
                      saved.RasterBits + static_cast<size_t>(saved.ImageDesc.Width) * saved.ImageDesc.Height);
    }
    DGifCloseFile(gif, &error);
    return status;
}

bool GiflibReadsBack(const std::string &path, const Picture &picture) {
    FirstImage first;
    // Only the size and the indices are compared; a file with a different palette would still
    // match.
    return GiflibReadFirst(path, first) == 0 && first.width == picture.width && first.height == picture.height &&
           first.pixels == picture.pixels;
}

int GiflibReadFirst(const std::string &path, FirstImage &image, int64_t maxPixels) {
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) return error;
    // This value survives only if the loop ends before an image descriptor is read; the line after
    // the loop then replaces it with giflib's own error, if there is one.
    int status = -2;  // no image before the trailer
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    while (DGifGetRecordType(gif, &record) == GIF_OK) {
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType *data = nullptr;
            if (DGifGetExtension(gif, &code, &data) != GIF_OK) break;
            // An extension's sub-blocks have to be read to the end, where data becomes null,
            // before the next record can be asked for.
            while (data != nullptr) {
                if (DGifGetExtensionNext(gif, &data) != GIF_OK) break;
            }
            // The break above leaves only the inner loop, so the error is tested again here to
            // leave the outer one.
            if (gif->Error != 0) break;
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) != GIF_OK) break;
        const GifImageDesc &desc = gif->Image;
        image.left = desc.Left;
        image.top = desc.Top;
        image.width = desc.Width;
        image.height = desc.Height;
        image.interlaced = desc.Interlace;
        // Both sides can be 65535, and their product of 4294836225 does not fit in 32 bits.
        const int64_t count = static_cast<int64_t>(desc.Width) * desc.Height;
        // Checked before the buffer is sized, so that a header claiming a huge image costs the
        // caller no more memory than maxPixels allows.
        if (count <= 0 || count > maxPixels) {
            status = -1;
            break;
        }
        // The image's own table takes precedence over the screen's. With neither, tableEntries is
        // 0 and the palette stays black.
        const ColorMapObject *map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
        image.tableEntries = map != nullptr ? map->ColorCount : 0;
        image.palette.assign(256, Rgb{0, 0, 0});
        for (int i = 0; i < image.tableEntries && i < 256; ++i) {
            image.palette[static_cast<size_t>(i)] = {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue};
        }
        image.pixels.resize(static_cast<size_t>(count));
        static const int starts[] = {0, 4, 2, 1};
        static const int steps[] = {8, 8, 4, 2};
        const int passes = image.interlaced ? 4 : 1;
        status = 0;
        for (int pass = 0; pass < passes && status == 0; ++pass) {
            const int start = image.interlaced ? starts[pass] : 0;
            const int step = image.interlaced ? steps[pass] : 1;
            for (int y = start; y < image.height && status == 0; y += step) {
                // Rows arrive in file order, and each is decoded straight into its final place, so
                // an interlaced image needs no second copy.
                if (DGifGetLine(gif, &image.pixels[static_cast<size_t>(y) * image.width], image.width) != GIF_OK) {
                    // When giflib reports a failed row without a code, -3 keeps the status from
                    // staying 0 and ends both loops.
                    status = gif->Error != 0 ? gif->Error : -3;
                }
            }
        }
        break;
    }
    if (status == -2 && gif->Error != 0) status = gif->Error;
    DGifCloseFile(gif, &error);
    return status;
}

#if GIFFILTER_BENCH_CGIF
// The palette is built inside the timing, as giflib's colour map is.
int CgifEncode(const Picture &picture, const std::string &path) {
    ::unlink(path.c_str());
    uint8_t palette[256 * 3];
    // cgif takes one flat array of red, green, blue triples. All 256 entries are passed, whatever
    // number the picture uses.
    for (int i = 0; i < 256; ++i) {
        palette[i * 3] = picture.palette[i].r;
        palette[i * 3 + 1] = picture.palette[i].g;
        palette[i * 3 + 2] = picture.palette[i].b;
    }
    CGIF_Config config{};
    config.pGlobalPalette = palette;
    config.path = path.c_str();
    config.width = static_cast<uint16_t>(picture.width);
    config.height = static_cast<uint16_t>(picture.height);
    config.numGlobalPaletteEntries = 256;
    CGIF *gif = cgif_newgif(&config);
    if (gif == nullptr) return CGIF_EOPEN;
    CGIF_FrameConfig frame{};
    frame.pImageData = const_cast<uint8_t *>(picture.pixels.data());  // read, never written
    const int status = cgif_addframe(gif, &frame);
    // Closing also releases the encoder, so it runs even when the frame failed; the frame's status
    // is then the one returned.
    const int closed = cgif_close(gif);
    return status != CGIF_OK ? status : closed;
}
#endif

#if GIFFILTER_BENCH_WUFFS
// bytes is sized from the members width and height, which works because they are declared, and so
// initialised, before it.
WuffsBuffer::WuffsBuffer(int canvasWidth, int canvasHeight)
    : width(static_cast<uint32_t>(canvasWidth)),
      height(static_cast<uint32_t>(canvasHeight)),
      bytes(WuffsBufferBytes(width, height), 0) {}

int WuffsBuffer::Decode(const std::string &path) {
    return WuffsDecode(path.c_str(), bytes.data(), bytes.size(), width, height);
}

bool WuffsBuffer::Holds(const std::vector<uint8_t> &pixels, int left, int top, int w, int h) const {
    // The signs are tested before the casts to unsigned, where a negative offset would turn into a
    // huge one. A size mismatch is a plain false.
    if (pixels.size() != static_cast<size_t>(w) * h || left < 0 || top < 0 || static_cast<uint32_t>(left + w) > width ||
        static_cast<uint32_t>(top + h) > height) {
        return false;
    }
    const uint8_t *canvas = WuffsPixels(bytes.data());
    for (int y = 0; y < h; ++y) {
        // The canvas may be wider than the image, so rows are compared one by one. On a canvas 10
        // wide, row 0 of an image at left 2, top 1 starts at byte 12.
        if (std::memcmp(canvas + static_cast<size_t>(top + y) * width + left, &pixels[static_cast<size_t>(y) * w],
                        static_cast<size_t>(w)) != 0) {
            return false;
        }
    }
    return true;
}
#endif

HostBitmap::HostBitmap(int w, int h) : width(w), height(h) {
    // Rows are padded to a multiple of 4 bytes, as Windows bitmaps are: widths 5 to 8 all give 8.
    // The result fits 16 bits for widths up to 65532.
    stride = static_cast<uint16_t>((width + 3) & ~3);
    pixels.assign(static_cast<size_t>(stride) * height, 0);
    palette.assign(256, RGBQUAD{0, 0, 0, 0});
    header = {};
    header.biSize = sizeof header;
    header.biWidth = width;
    // A positive height marks the rows as stored bottom up, which Load and Matches rely on when
    // they flip.
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 8;
}

// The picture must have this bitmap's size, as nothing here checks it. Row 0 of a picture 3 high
// goes to row 2 of the bitmap, and the padding after each row is left alone.
void HostBitmap::Load(const Picture &picture) {
    for (int y = 0; y < height; ++y) {
        std::memcpy(&pixels[static_cast<size_t>(height - 1 - y) * stride],
                    &picture.pixels[static_cast<size_t>(y) * width], static_cast<size_t>(width));
    }
    // RGBQUAD stores blue first, so red and blue change places.
    for (int i = 0; i < 256; ++i) palette[i] = {picture.palette[i].b, picture.palette[i].g, picture.palette[i].r, 0};
}

bool HostBitmap::Matches(const std::vector<uint8_t> &topFirst) const {
    if (topFirst.size() != static_cast<size_t>(width) * height) return false;
    for (int y = 0; y < height; ++y) {
        // Only width bytes of each row are compared, so whatever a decode leaves in the padding
        // does not matter.
        if (std::memcmp(&pixels[static_cast<size_t>(height - 1 - y) * stride],
                        &topFirst[static_cast<size_t>(y) * width], static_cast<size_t>(width)) != 0) {
            return false;
        }
    }
    return true;
}

BitmapRequest HostBitmap::Request() {
    BitmapRequest request{};
    request.pixels = pixels.data();
    request.left = 0;
    request.top = 0;
    // The right and bottom edges are inclusive: a bitmap 640 wide has right = 639. The request
    // points into this object's vectors and header, so it is valid only while they live and are
    // not resized.
    request.right = static_cast<uint16_t>(width - 1);
    request.bottom = static_cast<uint16_t>(height - 1);
    request.stride = stride;
    request.palette = palette.data();
    request.paletteCount = 256;
    request.header = &header;
    return request;
}

int OursDecode(const std::string &path, HostBitmap &bitmap) {
    BlockHandle channel = FileChannelNew(path.c_str());
    BitmapRequest request = bitmap.Request();
    const int status = READBITMAP(channel, &request, nullptr);
    std::free(channel);
    return status;
}

int OursEncode(HostBitmap &bitmap, const std::string &path) {
    BlockHandle channel = FileChannelNew(path.c_str());
    BitmapRequest request = bitmap.Request();
    // An existing file at path is left for the module to replace, which is what the replacement
    // timing measures; OursEncodeNew removes it first.
    const int status = WRITEBITMAP(&request, channel, nullptr);
    std::free(channel);
    return status;
}

int OursEncodeNew(HostBitmap &bitmap, const std::string &path) {
    ::unlink(path.c_str());
    return OursEncode(bitmap, path);
}

int OursInfo(const std::string &path, int &width, int &height) {
    BlockHandle channel = FileChannelNew(path.c_str());
    // Zeroed because the size is copied out whatever the status, so a call that fails without
    // filling it reports 0 by 0.
    BitmapSize size{};
    const int status = GETBITMAPINFO(channel, &size);
    std::free(channel);
    width = size.width;
    height = size.height;
    return status;
}

// ---------------------------------------------------------------------------------------------
// Measurement.

double NowMs() {
    // The steady clock is not moved when the system time is set. Its origin means nothing, so only
    // differences between two calls are useful.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double MedianOf(std::vector<double> s) {
    std::sort(s.begin(), s.end());
    // The vector is a copy, so sorting leaves the caller's samples in order. An even count
    // averages the middle pair: 1, 2, 3, 10 gives 2.5, and no samples give 0.
    return s.empty() ? 0 : (s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2);
}

double QuantileOf(std::vector<double> s, double q) {
    if (s.empty()) return 0;
    std::sort(s.begin(), s.end());
    // A fractional position among the sorted values, for q from 0 to 1. With 10, 20, 30, 40, 50
    // and q = 0.9 it is 3.6, so the result is 0.4 * 40 + 0.6 * 50 = 46.
    const double at = q * static_cast<double>(s.size() - 1);
    const auto below = static_cast<size_t>(at);
    // At q = 1 the position is the last value, which has no upper neighbour to blend with.
    if (below + 1 >= s.size()) return s.back();
    const double part = at - static_cast<double>(below);
    return s[below] * (1 - part) + s[below + 1] * part;
}

double Samples::Min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
double Samples::Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }

void Alternate(const std::vector<std::function<int()>> &sides, int runs, double sampleMs,
               std::vector<Samples> &samples) {
    // Each side runs once untimed by the samples, which warms it up and finds the fastest. That
    // time sets the repeat count for all: at 25 ms a sample and a fastest run of 2 ms, every side
    // repeats 12 times.
    double single = 1e9;
    for (const auto &work : sides) {
        const double start = NowMs();
        work();
        single = std::min(single, NowMs() - start);
    }
    // The lower bound on the time avoids dividing by zero and caps the count, at 250000 for a 25
    // ms sample.
    const int repeat = std::max(1, static_cast<int>(sampleMs / std::max(1e-4, single)));
    samples.assign(sides.size(), Samples{});
    for (int run = 0; run < runs; ++run) {
        for (size_t turn = 0; turn < sides.size(); ++turn) {
            // With three sides the rounds go 0 1 2, then 1 2 0, then 2 0 1. Results are filed
            // under the side's own index, so samples lines up with sides.
            const size_t side = (turn + static_cast<size_t>(run)) % sides.size();
            const double start = NowMs();
            for (int i = 0; i < repeat; ++i) sides[side]();
            samples[side].ms.push_back((NowMs() - start) / repeat);
        }
    }
}

namespace {
cpu_set_t originalAffinity;
bool affinitySaved = false;
}  // namespace

bool PinToCore(int core) {
    // The mask is saved before the first pin only; saving it again later would record the pinned
    // core as the original.
    if (!affinitySaved) {
        affinitySaved = ::sched_getaffinity(0, sizeof originalAffinity, &originalAffinity) == 0;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    // The system refuses a mask that holds no usable processor, so a core that does not exist
    // comes back as false.
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

void RestoreAffinity() {
    if (affinitySaved) ::sched_setaffinity(0, sizeof originalAffinity, &originalAffinity);
}

int64_t FileBytes(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

bool ReadFileBytes(const std::string &path, std::vector<uint8_t> &bytes) {
    FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    // Cleared only once the file is open, so a failed open leaves the caller's bytes as they were.
    bytes.clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end and on an error, and the two must be told apart before the
    // stream is closed.
    const bool ok = std::ferror(in) == 0;
    std::fclose(in);
    return ok;
}

// Closing a negative descriptor fails without touching any open file, yet strace still logs the
// call with its argument, which TraceMarked looks for.
void MarkStart() { ::close(-101); }
void MarkEnd() { ::close(-102); }

std::string SelfPath() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink adds no terminating zero, so the string is built from the returned length.
    return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

std::vector<std::vector<std::string>> TraceMarked(const std::vector<std::string> &arguments, const std::string &dir) {
    std::vector<std::vector<std::string>> stretches;
    const std::string log = dir + "/strace.log";
    // -s 0: no buffer contents, which the counts do not need and which make the log large.
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-s", "0", "-o", log};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char *> raw;
        for (auto &s : argv) raw.push_back(s.data());
        raw.push_back(nullptr);
        // Both outputs are silenced so that neither the traced program nor strace writes into the
        // benchmark's report.
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execvp("strace", raw.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // strace exits with the traced program's status, and 127 means it could not be started. Either
    // way the log is dropped and the list stays empty, which CountCalls takes as no count.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::unlink(log.c_str());
        return stretches;
    }
    FILE *in = std::fopen(log.c_str(), "r");
    if (in == nullptr) return stretches;
    char line[8192];
    bool inside = false;
    std::vector<std::string> current;
    while (std::fgets(line, sizeof line, in) != nullptr) {
        if (std::strstr(line, "close(-101)") != nullptr) {
            inside = true;
            // A start marker with no end before it throws away the unfinished stretch, so only
            // complete pairs are returned.
            current.clear();
            continue;
        }
        if (std::strstr(line, "close(-102)") != nullptr) {
            if (inside) stretches.push_back(current);
            inside = false;
            continue;
        }
        if (!inside) continue;
        // With -f a line may begin with a process id, which has to go so that the call's name
        // comes first for CallName.
        const char *call = line;
        while (*call == ' ' || (*call >= '0' && *call <= '9')) ++call;  // the pid
        if (*call == '+' || *call == '-' || *call == '<') continue;     // exits, signals, resumptions
        std::string text(call);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        current.push_back(text);
    }
    std::fclose(in);
    ::unlink(log.c_str());
    return stretches;
}

// A line without a parenthesis is returned whole, since find then gives npos and substr takes
// everything.
std::string CallName(const std::string &line) { return line.substr(0, line.find('(')); }

std::string CallsByName(const std::vector<std::string> &calls) {
    std::vector<std::pair<std::string, int>> counts;  // in order of first use
    for (const std::string &line : calls) {
        const std::string name = CallName(line);
        // A linear search is enough for the few distinct names and keeps them in order of first
        // use, which a sorted map would not.
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == name; });
        if (it == counts.end())
            counts.emplace_back(name, 1);
        else
            ++it->second;
    }
    std::string text = std::to_string(calls.size()) + ":";
    for (size_t i = 0; i < counts.size(); ++i) {
        text += (i == 0 ? " " : ", ") + counts[i].first + " " + std::to_string(counts[i].second);
    }
    return text;
}

}  // namespace bench
