// Bitmaps as the module reads and writes them, and the BMP, PNG and JPEG files the tool converts
// them from and to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "giffilter/exports.h"

// A bottom-up bitmap in the module's layout: rows stride bytes apart (a multiple of 4, as in a BMP
// file), the picture's last row first, and up to 256 palette entries.
class Bitmap {
public:
    Bitmap() { std::memset(alpha, 255, sizeof alpha); }
    ~Bitmap() { std::free(pixels_); }
    Bitmap(const Bitmap &) = delete;
    Bitmap &operator=(const Bitmap &) = delete;

    // Cleared pixels and palette. False, with a message, when a row does not fit the 16-bit stride
    // of a request or memory runs out; nothing is allocated before the size is checked.
    bool Allocate(int32_t width, int32_t height, uint16_t bitCount, std::string *error);

    int32_t Width() const { return header.biWidth; }
    int32_t Height() const { return header.biHeight; }
    uint16_t BitCount() const { return header.biBitCount; }
    uint8_t *Pixels() const { return pixels_; }
    size_t PixelBytes() const { return static_cast<size_t>(stride) * static_cast<size_t>(Height()); }
    // Picture row r, counted from the top.
    uint8_t *Row(int32_t row) const { return pixels_ + static_cast<size_t>(Height() - 1 - row) * stride; }
    // A request for the inclusive rectangle, with this bitmap's header and palette.
    BitmapRequest Request(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom);
    // The palette entries a file must hold so that every pixel's index has one (8-bit bitmaps).
    int UsedPaletteEntries() const;

    // True when a palette entry that a pixel may use is less than opaque.
    bool HasTransparency() const;
    void Swap(Bitmap &other) {
        std::swap(header, other.header);
        std::swap(stride, other.stride);
        std::swap(palette, other.palette);
        std::swap(paletteCount, other.paletteCount);
        std::swap(alpha, other.alpha);
        std::swap(pixels_, other.pixels_);
    }

    BITMAPINFOHEADER header{};
    uint16_t stride = 0;
    RGBQUAD palette[256]{};
    int paletteCount = 0;
    // The opacity of each palette entry, 255 for opaque: a PNG's tRNS chunk, a GIF's transparent
    // colour. The module never sees it.
    uint8_t alpha[256];

private:
    uint8_t *pixels_ = nullptr;
};

// Truecolour pixels as files other than indexed ones give them: rows top first, four bytes a
// pixel, in the order red, green, blue, alpha (255 opaque).
class RgbaImage {
public:
    RgbaImage() = default;
    ~RgbaImage() { std::free(pixels_); }
    RgbaImage(const RgbaImage &) = delete;
    RgbaImage &operator=(const RgbaImage &) = delete;

    // Uninitialised pixels. False, with a message, when the image is wider than an 8-bit request
    // can hold, taller than any file the tool reads, or memory runs out.
    bool Allocate(int32_t width, int32_t height, std::string *error);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    uint8_t *Row(int32_t row) const { return pixels_ + static_cast<size_t>(row) * width_ * 4; }
    // True when any pixel is less than opaque.
    bool HasAlpha() const;
    void Swap(RgbaImage &other) {
        std::swap(width_, other.width_);
        std::swap(height_, other.height_);
        std::swap(pixels_, other.pixels_);
    }
    // The 8-bit bitmap's pixels through its palette and their alpha.
    bool FromIndexed(const Bitmap &indexed, std::string *error);
    // The inclusive rectangle of another image.
    bool CropOf(const RgbaImage &source, int left, int top, int right, int bottom, std::string *error);

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    uint8_t *pixels_ = nullptr;
};

enum class FileKind { Bmp, Png, Jpeg, Gif, Other };

// The most pixels the readers take in one image, checked against the size a file claims before
// anything is allocated (default 2^29, 2 GiB of truecolour pixels).
void SetPixelLimit(uint64_t pixels);
bool WithinPixelLimit(uint64_t width, uint64_t height);
// Empty when an image of width x height pixels is within the limit, else the reason.
std::string PixelLimitProblem(uint64_t width, uint64_t height);

// How a stage of the tool's own work (reading or writing a file, resizing, quantising) reports how
// far it has come and learns that it must stop: Report takes the percent done and answers false to
// stop. A reader or writer that is stopped fails; the caller knows why from its own answers.
struct StageProgress {
    bool (*report)(void *context, int percent) = nullptr;
    void *context = nullptr;
    bool Report(int percent) const { return report == nullptr || report(context, percent); }
};

// The readers' and writers' messages give the reason alone, in the system's words where the
// system refused: the caller names the file, which may have come from standard input.

// Refuses what cannot be read as a file: a missing path, a directory or other non-regular file,
// one the tool may not open.
bool CheckInputFile(const std::string &path, std::string *error);
// The kind of image file by its first bytes; false when it cannot be read.
bool SniffFile(const std::string &path, FileKind *kind, std::string *error);

// Bit depths a BMP reader accepts, as a mask of (1 << depth).
constexpr uint64_t DEPTH_1 = 1ull << 1, DEPTH_8 = 1ull << 8, DEPTH_24 = 1ull << 24, DEPTH_32 = 1ull << 32;

// An uncompressed BMP of one of the depths 1, 8 and 24, its rows as the file holds them; top-down
// files are turned bottom-up. Every header field and the file's size are checked before the
// pixels are allocated. `needs` completes the message for a refused depth, e.g. "fill takes 1-,
// 8- or 24-bit BMPs".
bool ReadBmpFile(const std::string &path, uint64_t depths, const char *needs, Bitmap *bitmap, std::string *error);
// An uncompressed BMP as write takes it: an 8-bit one as indexed as ReadBmpFile reads it; a 24-bit
// one, or a 32-bit one plain or with bit masks (BI_BITFIELDS), into colour, with *truecolour set.
// A mask for alpha whose every pixel is 0 is taken as unused, as many writers leave it.
bool ReadBmpPicture(const std::string &path, Bitmap *indexed, RgbaImage *colour, bool *truecolour, std::string *error,
                    const StageProgress &progress = {});
// A PNG: an indexed one of any bit depth into indexed, unpacked to one byte per pixel, its tRNS
// chunk into the palette's alpha; any other (grey or RGB, 1 to 16 bits, with alpha or a
// transparent colour) into colour at 8 bits a channel, with *truecolour set.
bool ReadPngFile(const std::string &path, Bitmap *indexed, RgbaImage *colour, bool *truecolour, std::string *error,
                 const StageProgress &progress = {});
// A JPEG of any kind libjpeg decodes (baseline, progressive; grey, YCbCr, RGB, CMYK and YCCK) into
// colour. A file cut short is refused; libjpeg's other warnings go into note.
bool ReadJpegFile(const std::string &path, RgbaImage *colour, std::string *note, std::string *error,
                  const StageProgress &progress = {});

enum class WriteOutcome { WRITTEN, FAILED, STOPPED };

// The writers put a whole file into an open stream, which the caller closes and owns: on FAILED
// or STOPPED what was written is the caller's to remove. FAILED comes with the system's words for
// a failed write, or the library's message.
// A BMP of the bitmap's depth (1, 8 or 24 bits), with as many palette entries as its pixels use.
WriteOutcome WriteBmp(FILE *file, const Bitmap &bitmap, const StageProgress &progress, std::string *error);
// An indexed PNG of 8 bits; the palette's alpha, where an entry the file holds is less than
// opaque, goes into a tRNS chunk.
WriteOutcome WritePng(FILE *file, const Bitmap &bitmap, const StageProgress &progress, std::string *error);

// The inclusive rectangle of an 8-bit bitmap as a bitmap of its own, palette included.
bool CropBitmap(const Bitmap &source, int left, int top, int right, int bottom, Bitmap *crop, std::string *error);

// True when the name ends with the extension, compared without case ("x.PNG" ends with ".png").
bool HasExtension(const std::string &path, const char *extension);
