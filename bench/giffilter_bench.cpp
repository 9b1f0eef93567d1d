// Speed, system calls and heap peak of READBITMAP and WRITEBITMAP against giflib in the same run.
// The images are generated here, deterministically; giflib writes the decode inputs once. Timed
// runs alternate the two sides and report medians; each side's system calls are counted in a
// child that runs one operation under strace, between two marker calls.
//
//   giffilter_bench [--dir DIR] [--runs N] [--only NAME]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gif_lib.h>

#include "host/exports.h"

// ---------------------------------------------------------------------------------------------
// Heap accounting: the executable's malloc family interposes for every library it loads, giflib
// and the module included, and forwards to the C library's allocator.

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
int64_t heapLive = 0;
int64_t heapPeak = 0;
inline void HeapAdd(void *p) {
    if (p == nullptr) return;
    heapLive += static_cast<int64_t>(malloc_usable_size(p));
    if (heapLive > heapPeak) heapPeak = heapLive;
}
inline void HeapRemove(void *p) {
    if (p != nullptr) heapLive -= static_cast<int64_t>(malloc_usable_size(p));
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
    HeapRemove(old);
    void *p = __libc_realloc(old, size);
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

struct Image {
    std::string name;
    int width = 0;
    int height = 0;
    bool interlaced = false;  // how the decode input is stored
    bool encode = true;       // also measured as an encode
    std::vector<uint8_t> pixels;  // top row first
    std::vector<Rgb> palette;     // 256 entries
};

uint32_t NextRandom(uint32_t &state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// A triangle wave of the given period, 0..255, in integers so that every machine makes the same image.
int Triangle(int t, int period) {
    const int phase = ((t % period) + period) % period;
    const int half = period / 2;
    return (phase < half ? phase : period - phase) * 255 / half;
}

// Smooth gradients with dithering noise over 256 colours: about 0.8 compressed bytes per pixel.
void FillPhoto(Image &image) {
    const int w = image.width;
    const int h = image.height;
    image.pixels.resize(static_cast<size_t>(w) * h);
    uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(w * 31 + h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int diagonal = (x * 3 + y * 2) * 128 / (3 * w + 2 * h);
            const int waves = (Triangle(x + y / 3, w / 2 + 7) + Triangle(y - x / 5, h / 3 + 11)) / 4;
            const int noise = static_cast<int>(NextRandom(state) % 9) - 4;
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
            if (x > w / 10 && x < w / 2 && y > h / 8 && y < h * 3 / 5) c = 1;
            const int64_t dx = x - w * 2 / 3, dy = y - h * 2 / 3;
            if (dx * dx + dy * dy < static_cast<int64_t>(w / 4) * (w / 4)) c = 2;
            if (y > h * 4 / 5 && x < w * 3 / 4) c = 3;
            if (y % 400 < 2 || x % 500 < 3) c = 4;                 // grid lines
            if (std::abs(x - y) < 2 || std::abs(x + y - w) < 2) c = 5;  // two diagonals
            row[x] = c;
        }
    }
    image.palette.assign(256, Rgb{0, 0, 0});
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
            const int ring = std::max(std::abs(2 * x - w + 1), std::abs(2 * y - h + 1)) / 4;
            image.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x == y ? 15 : ring % 15);
        }
    }
    image.palette.assign(256, Rgb{0, 0, 0});
    for (int i = 0; i < 16; ++i) {
        image.palette[i] = {static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 16), static_cast<uint8_t>(i * 8)};
    }
}

// The images whose names contain only (all of them when it is empty).
std::vector<Image> ImageSet(const std::string &only) {
    std::vector<Image> set;
    auto add = [&](const char *name, int w, int h, void (*fill)(Image &), bool interlaced, bool encode) {
        if (std::string(name).find(only) == std::string::npos) return;
        Image image;
        image.name = name;
        image.width = w;
        image.height = h;
        image.interlaced = interlaced;
        image.encode = encode;
        fill(image);
        set.push_back(std::move(image));
    };
    add("photo-4000x4000", 4000, 4000, FillPhoto, false, true);
    add("flat-4000x4000", 4000, 4000, FillFlat, false, true);
    add("photo-4000x4000-interlaced", 4000, 4000, FillPhoto, true, false);
    add("photo-640x480", 640, 480, FillPhoto, false, true);
    add("icon-32x32", 32, 32, FillIcon, false, true);
    return set;
}

// ---------------------------------------------------------------------------------------------
// The two sides.

ColorMapObject *GiflibMap(const Image &image) {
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
    int status = EGifPutScreenDesc(gif, image.width, image.height, 8, 0, map);
    if (status == GIF_OK) status = EGifPutImageDesc(gif, 0, 0, image.width, image.height, interlaced, nullptr);
    static const int starts[] = {0, 4, 2, 1};
    static const int steps[] = {8, 8, 4, 2};
    const int passes = interlaced ? 4 : 1;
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
    return status == GIF_OK && closed == GIF_OK ? 0 : (error != 0 ? error : -1);
}

// giflib's decode: DGifOpenFileName, DGifSlurp, DGifCloseFile. The raster is giflib's own.
int GiflibDecode(const std::string &path, std::vector<uint8_t> *check) {
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) return error;
    int status = DGifSlurp(gif) == GIF_OK ? 0 : gif->Error;
    if (status == 0 && check != nullptr && gif->ImageCount > 0) {
        const SavedImage &saved = gif->SavedImages[0];
        check->assign(saved.RasterBits,
                      saved.RasterBits + static_cast<size_t>(saved.ImageDesc.Width) * saved.ImageDesc.Height);
    }
    DGifCloseFile(gif, &error);
    return status;
}

// A host's bottom-up 8-bit bitmap of the image's size.
struct HostBitmap {
    explicit HostBitmap(const Image &image) : width(image.width), height(image.height) {
        stride = static_cast<uint16_t>((width + 3) & ~3);
        pixels.assign(static_cast<size_t>(stride) * height, 0);
        palette.assign(256, RGBQUAD{0, 0, 0, 0});
        header = {};
        header.biSize = sizeof header;
        header.biWidth = width;
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = 8;
    }
    void Load(const Image &image) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(&pixels[static_cast<size_t>(height - 1 - y) * stride], &image.pixels[static_cast<size_t>(y) * width],
                        static_cast<size_t>(width));
        }
        for (int i = 0; i < 256; ++i) palette[i] = {image.palette[i].b, image.palette[i].g, image.palette[i].r, 0};
    }
    bool Matches(const Image &image) const {
        for (int y = 0; y < height; ++y) {
            if (std::memcmp(&pixels[static_cast<size_t>(height - 1 - y) * stride], &image.pixels[static_cast<size_t>(y) * width],
                            static_cast<size_t>(width)) != 0) {
                return false;
            }
        }
        return true;
    }
    BitmapRequest Request() {
        BitmapRequest request{};
        request.pixels = pixels.data();
        request.left = 0;
        request.top = 0;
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
    BlockHandle channel = FileChannelNew(path.c_str());
    BitmapRequest request = bitmap.Request();
    const int status = READBITMAP(channel, &request, nullptr);
    std::free(channel);
    return status;
}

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
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Samples {
    std::vector<double> ms;  // per operation
    double Median() const {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : (s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2);
    }
    double Min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
    double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Runs ours and theirs alternately, runs samples each; a sample repeats the operation often enough
// to last about 25 ms, so that the icon's microseconds are measured too.
void Alternate(const std::function<int()> &ours, const std::function<int()> &theirs, int runs, Samples &a, Samples &b) {
    const double t0 = NowMs();
    ours();
    const double t1 = NowMs();
    theirs();
    const double t2 = NowMs();
    const double single = std::max(1e-3, std::min(t1 - t0, t2 - t1));
    const int repeat = std::max(1, static_cast<int>(25.0 / single));
    for (int run = 0; run < runs; ++run) {
        for (int side = 0; side < 2; ++side) {
            // Alternate which side goes first, so that neither always runs on a warmer cache.
            const bool oursNow = (side == 0) == (run % 2 == 0);
            const std::function<int()> &work = oursNow ? ours : theirs;
            const double start = NowMs();
            for (int i = 0; i < repeat; ++i) work();
            (oursNow ? a : b).ms.push_back((NowMs() - start) / repeat);
        }
    }
}

// Heap bytes above the level at the start, at their peak during one operation.
int64_t HeapPeakOf(const std::function<int()> &work) {
    const int64_t base = heapLive;
    heapPeak = heapLive;
    work();
    return heapPeak - base;
}

std::string selfPath;

// System calls made by one operation: a child runs it under strace between two marker calls.
struct CallCounts {
    bool ok = false;
    int total = 0, reads = 0, writes = 0, seeks = 0, opens = 0, closes = 0, other = 0;
};

CallCounts CountCalls(const std::vector<std::string> &arguments, const std::string &dir) {
    CallCounts counts;
    const std::string log = dir + "/strace.log";
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", log, selfPath, "--one"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char *> raw;
        for (auto &s : argv) raw.push_back(s.data());
        raw.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execvp("strace", raw.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return counts;
    FILE *in = std::fopen(log.c_str(), "r");
    if (in == nullptr) return counts;
    char line[4096];
    bool inside = false;
    while (std::fgets(line, sizeof line, in) != nullptr) {
        if (std::strstr(line, "close(-101)") != nullptr) {
            inside = true;
            continue;
        }
        if (std::strstr(line, "close(-102)") != nullptr) {
            counts.ok = inside;
            break;
        }
        if (!inside) continue;
        const char *call = line;
        while (*call == ' ' || (*call >= '0' && *call <= '9')) ++call;  // the pid
        if (*call == '+' || *call == '-' || *call == '<') continue;      // exits, signals, resumptions
        const std::string name(call, std::strcspn(call, "("));
        ++counts.total;
        if (name == "read" || name == "pread64" || name == "readv") ++counts.reads;
        else if (name == "write" || name == "pwrite64" || name == "writev") ++counts.writes;
        else if (name == "lseek") ++counts.seeks;
        else if (name == "openat" || name == "open") ++counts.opens;
        else if (name == "close") ++counts.closes;
        else ++counts.other;
    }
    std::fclose(in);
    ::unlink(log.c_str());
    return counts;
}

std::string CallsText(const CallCounts &c) {
    if (!c.ok) return "n/a";
    char text[128];
    std::snprintf(text, sizeof text, "%d (r%d w%d s%d o%d c%d +%d)", c.total, c.reads, c.writes, c.seeks, c.opens,
                  c.closes, c.other);
    return text;
}

const Image *FindImage(const std::vector<Image> &set, const std::string &name) {
    for (const Image &image : set) {
        if (image.name == name) return &image;
    }
    return nullptr;
}

// The child's side of CountCalls: one operation between the markers.
int RunOne(const std::string &operation, const std::string &name, const std::string &path) {
    std::vector<Image> set = ImageSet(name);
    const Image *image = FindImage(set, name);
    if (image == nullptr) return 2;
    HostBitmap bitmap(*image);
    bitmap.Load(*image);
    int status = 0;
    ::close(-101);
    if (operation == "decode-ours") status = OursDecode(path, bitmap);
    else if (operation == "decode-giflib") status = GiflibDecode(path, nullptr);
    else if (operation == "encode-ours") status = OursEncode(bitmap, path);
    else if (operation == "encode-giflib") status = GiflibEncode(*image, path, false);
    ::close(-102);
    std::printf("%d\n", status);
    return 0;
}

int64_t FileBytes(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

void PrintRow(const char *side, const Image &image, const Samples &s, double peerMedian, int status,
              const std::string &bytes, const CallCounts &calls, int64_t heap) {
    const double megapixels = static_cast<double>(image.width) * image.height / 1e6;
    char ratio[32] = "";
    if (peerMedian > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", peerMedian / s.Median());
    if (status != 0) {
        std::printf("  %-7s failed with status %d\n", side, status);
        return;
    }
    std::printf("  %-7s %9.3f ms [%8.3f..%8.3f] %8.1f MP/s %7s %10s  %-30s %7.1f KiB\n", side, s.Median(), s.Min(),
                s.Max(), megapixels / (s.Median() / 1000.0), peerMedian > 0 ? ratio : "1x", bytes.c_str(),
                CallsText(calls).c_str(), static_cast<double>(heap) / 1024.0);
}

}  // namespace

int main(int argc, char **argv) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    selfPath = n > 0 ? std::string(exe, static_cast<size_t>(n)) : argv[0];
    if (argc >= 5 && std::strcmp(argv[1], "--one") == 0) return RunOne(argv[2], argv[3], argv[4]);

    std::string dir;
    int runs = 9;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    const bool ownDir = dir.empty();
    if (ownDir) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : P_tmpdir) + "/giffilter-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        dir = pattern;
    }
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("giffilter benchmark: medians of %d alternating runs [min..max], ms per file; ratio = giflib time / ours\n",
                runs);
    std::printf("cores online: %ld; files in %s\n", cores, dir.c_str());
    std::printf("calls: system calls of one operation (r reads, w writes, s seeks, o opens, c closes, + other)\n");
    std::printf("heap: peak heap bytes one operation allocates beyond the caller's bitmap\n");
    std::printf("encode: both sides replace the file of the previous run by a new one (unlink, create)\n\n");

    const std::vector<Image> set = ImageSet(only);
    for (const Image &image : set) {
        const std::string input = dir + "/" + image.name + ".gif";
        if (GiflibEncode(image, input, image.interlaced) != 0) {
            std::printf("%s: giflib could not write the input\n", image.name.c_str());
            continue;
        }
        const int64_t inputBytes = FileBytes(input);
        std::printf("%s  (%d x %d, %" PRId64 " bytes, %.2f bytes per pixel%s)\n", image.name.c_str(), image.width,
                    image.height, inputBytes, static_cast<double>(inputBytes) / (static_cast<double>(image.width) * image.height),
                    image.interlaced ? ", interlaced" : "");

        // Decode.
        {
            HostBitmap bitmap(image);
            const int oursStatus = OursDecode(input, bitmap);
            std::vector<uint8_t> peerPixels;
            const int theirStatus = GiflibDecode(input, &peerPixels);
            const bool correct = oursStatus == 0 && bitmap.Matches(image);
            std::printf(" decode                 median    [ spread          ]     speed   ratio      input  calls                            heap\n");
            Samples ours, theirs;
            auto oursWork = [&] { return OursDecode(input, bitmap); };
            auto theirWork = [&] { return GiflibDecode(input, nullptr); };
            if (oursStatus == 0) {
                Alternate(oursWork, theirWork, runs, ours, theirs);
            } else {
                Alternate(theirWork, theirWork, runs, theirs, theirs);
            }
            const std::string bytes = std::to_string(inputBytes);
            PrintRow("ours", image, ours, theirs.Median(), oursStatus, bytes,
                     CountCalls({"decode-ours", image.name, input}, dir), HeapPeakOf(oursWork));
            PrintRow("giflib", image, theirs, 0, theirStatus, bytes,
                     CountCalls({"decode-giflib", image.name, input}, dir), HeapPeakOf(theirWork));
            if (oursStatus == 0 && !correct) std::printf("  ours: PIXELS DIFFER from the generated image\n");
            if (theirStatus == 0 && peerPixels != image.pixels && !image.interlaced) {
                std::printf("  giflib: pixels differ from the generated image\n");
            }
        }

        // Encode.
        if (image.encode) {
            HostBitmap bitmap(image);
            bitmap.Load(image);
            const std::string oursPath = dir + "/" + image.name + ".ours.gif";
            const std::string theirPath = dir + "/" + image.name + ".giflib.gif";
            const int oursStatus = OursEncode(bitmap, oursPath);
            const int theirStatus = GiflibEncode(image, theirPath, false);
            std::vector<uint8_t> roundTrip;
            const bool correct = oursStatus == 0 && GiflibDecode(oursPath, &roundTrip) == 0 && roundTrip == image.pixels;
            std::printf(" encode                 median    [ spread          ]     speed   ratio     output  calls                            heap\n");
            Samples ours, theirs;
            auto oursWork = [&] { return OursEncode(bitmap, oursPath); };
            auto theirWork = [&] { return GiflibEncode(image, theirPath, false); };
            if (oursStatus == 0) {
                Alternate(oursWork, theirWork, runs, ours, theirs);
            } else {
                Alternate(theirWork, theirWork, runs, theirs, theirs);
            }
            PrintRow("ours", image, ours, theirs.Median(), oursStatus, std::to_string(FileBytes(oursPath)),
                     CountCalls({"encode-ours", image.name, oursPath}, dir), HeapPeakOf(oursWork));
            PrintRow("giflib", image, theirs, 0, theirStatus, std::to_string(FileBytes(theirPath)),
                     CountCalls({"encode-giflib", image.name, theirPath}, dir), HeapPeakOf(theirWork));
            if (oursStatus == 0 && !correct) std::printf("  ours: giflib does not read back the same pixels\n");
            ::unlink(oursPath.c_str());
            ::unlink(theirPath.c_str());
        }
        std::printf("\n");
        ::unlink(input.c_str());
    }
    if (ownDir) ::rmdir(dir.c_str());
    return 0;
}
