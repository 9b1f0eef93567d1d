// What the benchmarks share: the generated images, the sides (the module through its exports,
// giflib, cgif and wuffs), a host's bitmap, alternating timing and system call counting.
#ifndef GIFFILTER_BENCH_COMMON_H
#define GIFFILTER_BENCH_COMMON_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "giffilter/exports.h"
#if GIFFILTER_BENCH_WUFFS
#  include "bench/wuffs_peer.h"
#endif

namespace bench {

// ---------------------------------------------------------------------------------------------
// Images.

struct Rgb {
    uint8_t r, g, b;
};

// Indices top row first, with a palette of 256 entries of which the first colours are used; a
// giflib encode stores a table of colours entries (a power of two), so its minimum code size is
// that power (2 at least).
struct Picture {
    int width = 0;
    int height = 0;
    int colours = 256;
    std::vector<uint8_t> pixels;
    std::vector<Rgb> palette;
};

struct Image : Picture {
    std::string name;
    bool interlaced = false;  // how the decode input is stored
    bool encode = true;       // also measured as an encode
};

void FillPhoto(Image &image);    // smooth gradients with dithering noise over 256 colours
void FillFlat(Image &image);     // 6 colours in large regions, with some thin lines
void FillIcon(Image &image);     // 16 colours in rings and a diagonal
void FillDrawing(Image &image);  // image.colours colours: a diagram of boxes, circles, a grid, lines
void FillSketch(Image &image);   // the same diagram under 8000 strokes 1 to 4 pixels wide at any angle

Image MakeImage(const char *name, int w, int h, void (*fill)(Image &), bool interlaced, bool encode, int colours = 256);

// ---------------------------------------------------------------------------------------------
// The sides.

// giflib's encode: EGifOpenFileName, then one EGifPutLine a row (in interlace order when asked),
// after unlinking path so that every run makes a new file. 0 on success.
int GiflibEncode(const Picture &picture, const std::string &path, bool interlaced);

// giflib's whole-file decode (DGifSlurp); check, when given, receives the first image's raster.
int GiflibDecode(const std::string &path, std::vector<uint8_t> *check);

// True when giflib's first image of the file at path is picture's pixels.
bool GiflibReadsBack(const std::string &path, const Picture &picture);

// The first image of a file as giflib's low-level calls read it: DGifOpenFileName, records up to
// the first image descriptor, DGifGetLine a row into place (de-interlaced), DGifCloseFile. The
// colour table is the image's own or else the screen's, padded to 256 black entries.
struct FirstImage {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    int tableEntries = 0;
    std::vector<uint8_t> pixels;  // top row first; reused from call to call
    std::vector<Rgb> palette;
};

// 0 on success; a giflib error code, or -1 when the image holds more than maxPixels pixels.
int GiflibReadFirst(const std::string &path, FirstImage &image, int64_t maxPixels = INT64_MAX);

#if GIFFILTER_BENCH_CGIF
// cgif's encode, timed as giflib's is: unlink, create, encode, close, with a table of 256 entries.
int CgifEncode(const Picture &picture, const std::string &path);
#endif

#if GIFFILTER_BENCH_WUFFS
// A caller's pixel buffer for wuffs's canvas, allocated outside the timing as the host's bitmap is.
struct WuffsBuffer {
    WuffsBuffer(int canvasWidth, int canvasHeight);
    int Decode(const std::string &path);
    // True when the canvas holds pixels (width x height, top row first) at left, top.
    bool Holds(const std::vector<uint8_t> &pixels, int left, int top, int width, int height) const;
    uint32_t width, height;
    std::vector<uint8_t> bytes;
};
#endif

// A host's bottom-up 8-bit bitmap.
struct HostBitmap {
    HostBitmap(int w, int h);
    explicit HostBitmap(const Picture &picture) : HostBitmap(picture.width, picture.height) {}
    void Load(const Picture &picture);
    bool Matches(const std::vector<uint8_t> &topFirst) const;
    BitmapRequest Request();
    int width, height;
    uint16_t stride;
    std::vector<uint8_t> pixels;
    std::vector<RGBQUAD> palette;
    BITMAPINFOHEADER header;
};

// READBITMAP and WRITEBITMAP on a new channel for path, freed after the call, as a host calls them.
int OursDecode(const std::string &path, HostBitmap &bitmap);
int OursEncode(HostBitmap &bitmap, const std::string &path);
// OursEncode to a new path: the file there deleted first, as the peers' encodes delete theirs.
int OursEncodeNew(HostBitmap &bitmap, const std::string &path);
// GETBITMAPINFO's size of the file's first image; its status.
int OursInfo(const std::string &path, int &width, int &height);

// ---------------------------------------------------------------------------------------------
// Measurement.

double NowMs();
double MedianOf(std::vector<double> s);
// The value below which fraction q of s lies, interpolated between neighbours.
double QuantileOf(std::vector<double> s, double q);

struct Samples {
    std::vector<double> ms;  // per operation
    double Median() const { return MedianOf(ms); }
    double Min() const;
    double Max() const;
};

// Runs the sides in turn, runs samples each, starting each round with the next side so that none
// always runs on a warmer or a colder cache. A sample repeats the operation often enough to last
// about sampleMs, the same count for every side.
void Alternate(const std::vector<std::function<int()>> &sides, int runs, double sampleMs,
               std::vector<Samples> &samples);

// Pins the calling thread (and the threads and processes it starts later) to one core; false
// when the system refuses. RestoreAffinity undoes it.
bool PinToCore(int core);
void RestoreAffinity();

int64_t FileBytes(const std::string &path);
bool ReadFileBytes(const std::string &path, std::vector<uint8_t> &bytes);

// System calls: a child runs operations under strace -f, each between MarkStart and MarkEnd (two
// close calls on impossible descriptors that the log shows). The log's lines of each marked
// stretch, the pid and strace's own notes taken off.
void MarkStart();
void MarkEnd();
std::string SelfPath();
// The stretches of a run of argv (the benchmark's own executable first), or an empty list when
// the child failed or strace is missing.
std::vector<std::vector<std::string>> TraceMarked(const std::vector<std::string> &argv, const std::string &dir);
// A call's name: the log line up to its "(".
std::string CallName(const std::string &line);

// A stretch's calls by name, in a line: "13: pread64 11, openat 1, close 1".
std::string CallsByName(const std::vector<std::string> &calls);

}  // namespace bench

#endif
