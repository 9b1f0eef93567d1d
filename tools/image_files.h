// Bitmaps as the module reads and writes them, and the BMP and PNG files the tool converts them to.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/exports.h"

// A bottom-up bitmap in the module's layout: rows stride bytes apart (a multiple of 4, as in a BMP
// file), the picture's last row first, and up to 256 palette entries.
class Bitmap {
public:
    Bitmap() = default;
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

    BITMAPINFOHEADER header{};
    uint16_t stride = 0;
    RGBQUAD palette[256]{};
    int paletteCount = 0;

private:
    uint8_t *pixels_ = nullptr;
};

enum class FileKind { Bmp, Png, Gif, Other };

// Refuses, with a message that names the file, what cannot be read as a file: a missing path, a
// directory or other non-regular file, one the tool may not open.
bool CheckInputFile(const std::string &path, std::string *error);
// The kind of image file by its first bytes; false when it cannot be read.
bool SniffFile(const std::string &path, FileKind *kind, std::string *error);

// Bit depths a BMP reader accepts, as a mask of (1 << depth).
constexpr unsigned DEPTH_1 = 1u << 1, DEPTH_8 = 1u << 8, DEPTH_24 = 1u << 24;

// An uncompressed BMP of one of the depths; top-down files are turned bottom-up. every header
// field and the file's size are checked before the pixels are allocated. `needs` completes the
// message for a refused depth, e.g. "write takes 8-bit indexed images".
bool ReadBmpFile(const std::string &path, unsigned depths, const char *needs, Bitmap *bitmap, std::string *error);
// An indexed PNG of any bit depth, unpacked to one byte per pixel. Other colour types are refused.
// note receives what the conversion leaves out (transparency), or stays empty.
bool ReadPngFile(const std::string &path, Bitmap *bitmap, std::string *note, std::string *error);

// Writers remove what they wrote when they fail.
bool WriteBmpFile(const std::string &path, const Bitmap &bitmap, std::string *error);
bool WritePngFile(const std::string &path, const Bitmap &bitmap, std::string *error);

// The inclusive rectangle of an 8-bit bitmap as a bitmap of its own, palette included.
bool CropBitmap(const Bitmap &source, int left, int top, int right, int bottom, Bitmap *crop, std::string *error);

// True when the name ends with the extension, compared without case ("x.PNG" ends with ".png").
bool HasExtension(const std::string &path, const char *extension);
