// demo: the module's round trip on a picture drawn in memory, needing no input file.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "tools/demo.h"
#include "tools/image_files.h"
#include "tools/module.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "tools/report.h"

namespace {

// Draws a palette picture in memory, has the module write it as demo.gif and read it back, and
// compares pixels, palette, palette count and reported size. The bitmap that was read back, not
// the one drawn, goes into demo.png, so that file shows what the module returned. A failed or
// cancelled step returns at once with its status. A mismatch does not stop the run: the PNG is
// still written, then the differences are printed, even when quiet, and the result is
// EXIT_REFUSED.
constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;
constexpr int HUES = 192;  // indices 0 to 191 run round the colour wheel, 192 to 255 are greys
constexpr int GREYS = 256 - HUES;

void DemoPalette(Bitmap *bitmap) {
    for (int i = 0; i < HUES; ++i) {
        // Six ramps of 32 steps between the primaries and secondaries; each stops one step short
        // of where the next begins, so no two entries are alike.
        const int sector = i / 32;
        // Steps run from 0 to 248 in eights. Index 40 is in sector 1 with step 64, which gives red
        // 191, green 255, blue 0.
        const int step = (i % 32) * 256 / 32;
        int r = 0, g = 0, b = 0;
        switch (sector) {
        case 0: r = 255, g = step; break;
        case 1: r = 255 - step, g = 255; break;
        case 2: g = 255, b = step; break;
        case 3: g = 255 - step, b = 255; break;
        case 4: r = step, b = 255; break;
        default: r = 255, b = 255 - step; break;
        }
        // RGBQUAD holds blue first, then green, red and a reserved byte.
        bitmap->palette[i] = RGBQUAD{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), 0};
    }
    for (int i = 0; i < GREYS; ++i) {
        // Dividing by GREYS - 1 makes the ends exact: index 192 is black and index 255 is white.
        const auto level = static_cast<uint8_t>(i * 255 / (GREYS - 1));
        bitmap->palette[HUES + i] = RGBQUAD{level, level, level, 0};
    }
    bitmap->paletteCount = 256;
}

void Plot(Bitmap *bitmap, int x, int y, uint8_t index) {
    // A point outside the picture is dropped, so a shape may cross an edge without writing into
    // another row or past the pixels.
    if (x >= 0 && y >= 0 && x < bitmap->Width() && y < bitmap->Height()) bitmap->Row(y)[x] = index;
}

// Gradients, rings, a disc, boxes, a checkerboard and lines: every index is used, and no shape
// is symmetric, so a flip or a palette mix-up shows in demo.png.
void DrawPicture(Bitmap *bitmap) {
    DemoPalette(bitmap);
    for (int y = 0; y < HEIGHT; ++y) {
        uint8_t *row = bitmap->Row(y);
        for (int x = 0; x < WIDTH; ++x) {
            // The top 48 rows step through the greys, 16 columns to each. Below them the hues run
            // diagonally; the divisor is just above the largest sum, 1023 + 2 * 719 = 2461 against
            // 2464, so the index ends at 191 and stays out of the greys.
            row[x] = y < 48 ? static_cast<uint8_t>(HUES + x * GREYS / WIDTH)
                            : static_cast<uint8_t>((x + 2 * (y - 48)) * HUES / (WIDTH + 2 * (HEIGHT - 48)));
        }
    }
    // Rings round one centre, a grey disc with a radial gradient round another.
    for (int y = 80; y < 560; ++y) {
        for (int x = 60; x < 540; ++x) {
            const double d = std::hypot(x - 300.0, y - 320.0);
            // Each ring is 6 pixels wide. 37 shares no factor with 192, so the 37 rings get
            // different hues and neighbours lie far apart on the wheel: 0, 37, 74 and so on, with
            // ring 6 wrapping to 30.
            if (d < 220.0) Plot(bitmap, x, y, static_cast<uint8_t>(static_cast<int>(d / 6.0) * 37 % HUES));
        }
    }
    for (int y = 380; y < 720; ++y) {
        for (int x = 620; x < 960; ++x) {
            const double d = std::hypot(x - 790.0, y - 550.0);
            // White at the centre, darkening to index 193 at the rim, because d stays below 150
            // and the scaled distance truncates to at most 62.
            if (d < 150.0) Plot(bitmap, x, y, static_cast<uint8_t>(255 - static_cast<int>(d * (GREYS - 1) / 150.0)));
        }
    }
    // A checkerboard box, and an outlined box beside it.
    for (int y = 100; y < 300; ++y) {
        for (int x = 620; x < 900; ++x) Plot(bitmap, x, y, ((x / 20 + y / 20) % 2) != 0 ? 255 : 0);
    }
    for (int t = 0; t < 6; ++t) {
        // Each pass draws a rectangle one pixel further in, which makes a border 6 thick. The
        // outermost covers columns 600 to 999 and rows 70 to 340, so the border encloses the
        // checkerboard.
        for (int x = 600 + t; x < 1000 - t; ++x) Plot(bitmap, x, 70 + t, 128), Plot(bitmap, x, 340 - t, 128);
        for (int y = 70 + t; y < 341 - t; ++y) Plot(bitmap, 600 + t, y, 128), Plot(bitmap, 999 - t, y, 128);
    }
    // Lines of three widths at different slopes.
    for (int i = 0; i < 900; ++i) {
        for (int w = 0; w < 3; ++w) {
            Plot(bitmap, 40 + i, 700 - i * 2 / 3 + w, 192);
            // The term w % 2 gives offsets 0, 1, 0, so this line is two pixels high where the one
            // above is three.
            Plot(bitmap, 40 + i, 60 + i / 3 + w % 2, 64);
        }
        Plot(bitmap, 1000 - i, 740 - i / 2, 255);
    }
}

double Milliseconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

long FileBytes(const std::string &path) {
    struct stat info;
    // Here a failed stat gives -1, which keeps it apart from an empty file.
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

}  // namespace

int RunDemo(const Module &module, const std::string &dir, bool quiet) {
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ToolError(dir + ": not a directory");
    const std::string gif = dir + "/demo.gif";
    const std::string png = dir + "/demo.png";
    std::string error;

    Bitmap picture;
    if (!picture.Allocate(WIDTH, HEIGHT, 8, &error)) return ToolError(error);
    DrawPicture(&picture);

    using Clock = std::chrono::steady_clock;
    ChannelBlock channel(gif);
    if (!channel.Valid()) return ToolError(gif + ": out of memory");
    // The corners are inclusive, hence the last column 1023 and the last row 767.
    BitmapRequest request = picture.Request(0, 0, WIDTH - 1, HEIGHT - 1);
    ProgressHook hook = BeginProgress("writing", "demo.gif");
    const Clock::time_point writeStart = Clock::now();
    int16_t status = module.writeBitmap(&request, channel.Handle(), &hook);
    const Clock::time_point writeEnd = Clock::now();
    EndProgress(status == ERR_NONE);
    if (status == ERR_CANCELLED) return Cancelled(gif, status);
    if (status != ERR_NONE) return ModuleRefused(gif, status);

    BitmapSize size{};
    status = module.getBitmapInfo(channel.Handle(), &size);
    if (status != ERR_NONE) return ModuleRefused(gif, status);
    Bitmap back;
    // The buffer takes the drawn size, not the reported one, so the comparison loops have the same
    // bounds in both bitmaps and a wrong size is left to the check after them.
    if (!back.Allocate(WIDTH, HEIGHT, 8, &error)) return ToolError(error);
    request = back.Request(0, 0, WIDTH - 1, HEIGHT - 1);
    hook = BeginProgress("reading", "demo.gif");
    const Clock::time_point readStart = Clock::now();
    status = module.readBitmap(channel.Handle(), &request, &hook);
    const Clock::time_point readEnd = Clock::now();
    EndProgress(status == ERR_NONE);
    if (status == ERR_CANCELLED) return Cancelled(gif, status);
    if (status != ERR_NONE) return ModuleRefused(gif, status);
    // The count read back arrives in the request; it has to be copied into the bitmap before the
    // check below tests it.
    back.paletteCount = request.paletteCount;

    long differing = 0;
    int firstX = -1, firstY = -1;
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            if (picture.Row(y)[x] == back.Row(y)[x]) continue;
            // The count is tested before it goes up, so this keeps the first difference in row
            // order.
            if (differing++ == 0) firstX = x, firstY = y;
        }
    }
    int paletteDiffers = 0;
    // All 256 entries are compared, whatever count was read back; the reserved byte is left out.
    for (int i = 0; i < 256; ++i) {
        const RGBQUAD &a = picture.palette[i];
        const RGBQUAD &b = back.palette[i];
        if (a.rgbRed != b.rgbRed || a.rgbGreen != b.rgbGreen || a.rgbBlue != b.rgbBlue) ++paletteDiffers;
    }
    const bool sizeRight = size.width == WIDTH && size.height == HEIGHT;
    const bool identical = differing == 0 && paletteDiffers == 0 && back.paletteCount == 256 && sizeRight;

    OutputFile output;
    // The PNG stage draws no bar: the percent is ignored and the callback just answers whether to
    // go on.
    const StageProgress stopAtInterrupt = {[](void *, int) { return !Interrupted(); }, nullptr};
    if (!output.Create(png, &error)) return ToolError(png + ": " + error);
    const WriteOutcome written = WritePng(output.Stream(), back, stopAtInterrupt, &error);
    if (written == WriteOutcome::STOPPED) return Cancelled(png, ERR_NONE);
    if (written == WriteOutcome::FAILED || !output.Commit(&error)) return ToolError(png + ": " + error);
    if (!quiet) {
        const long gifBytes = FileBytes(gif);
        // At 8 bits a pixel takes one byte, so this is 786432.
        const double rawBytes = static_cast<double>(WIDTH) * HEIGHT;
        std::printf("demo: a %d x %d picture in 256 colours, %.0f bytes of pixels\n", WIDTH, HEIGHT, rawBytes);
        std::printf("  WRITEBITMAP  %s  %ld bytes (%.1f%% of the pixels)  %.1f ms\n", gif.c_str(), gifBytes,
                    100.0 * static_cast<double>(gifBytes) / rawBytes, Milliseconds(writeStart, writeEnd));
        std::printf("  READBITMAP   %s  %u x %u, %d palette entries  %.1f ms\n", gif.c_str(), size.width, size.height,
                    back.paletteCount, Milliseconds(readStart, readEnd));
        std::printf("  PNG          %s  %ld bytes\n", png.c_str(), FileBytes(png));
    }
    if (identical) {
        if (!quiet) std::printf("  check        identical: every pixel and palette entry read back as written\n");
        return EXIT_DONE;
    }
    std::printf("  check        FAILED:");
    if (!sizeRight) std::printf(" the file reports %u x %u;", size.width, size.height);
    // firstX and firstY are still -1 when no pixel differs, so they may index the rows only inside
    // this test.
    if (differing > 0) {
        std::printf(" %ld pixels differ, the first at column %d, row %d (wrote %u, read %u);", differing, firstX,
                    firstY, picture.Row(firstY)[firstX], back.Row(firstY)[firstX]);
    }
    std::printf(" %d palette entries differ, %d read back\n", paletteDiffers, back.paletteCount);
    return EXIT_REFUSED;
}
