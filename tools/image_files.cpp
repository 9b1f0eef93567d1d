// BMP, PNG and JPEG files for the tool: every size a file claims is checked against the file before
// anything is allocated, and a refused file never leaves half a bitmap behind.
#include "tools/image_files.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

// These sizes are added into file offsets: a 40-byte info header ends at byte 54, and a palette or
// three separate bit masks start right there.
constexpr uint32_t FILE_HEADER_BYTES = 14;
constexpr uint32_t INFO_HEADER_BYTES = 40;
constexpr uint32_t LARGEST_INFO_HEADER = 124;  // the version 5 header
constexpr uint32_t BMP_BITFIELDS = 3;          // the compression field of a file with bit masks
// Bitmap keeps its stride in 16 bits, so a row longer than this cannot be described. Rows are
// padded to multiples of 4, which makes 65532 bytes the longest usable row; that is where the
// MAX_STRIDE - 3 in the width checks comes from.
constexpr uint16_t MAX_STRIDE = 0xFFFF;
// libpng's own default; a PNG taller than this is refused before any row is allocated.
constexpr uint32_t PNG_MAX_HEIGHT = 1000000;

// Built from single bytes, so neither the machine's byte order nor the alignment of p matters. p
// must have two readable bytes.
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened to unsigned before shifting; a byte of 128 or more shifted left by 24 as
// an int would not fit the sign bit.
uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// The low half goes first. PutLe16 keeps just the lowest 16 bits of what it gets, so v can be
// passed without masking.
void PutLe32(uint8_t *p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

// Width times height above which a picture is refused, 536870912 unless SetPixelLimit changes it.
// WithinPixelLimit compares against it before the readers allocate pixels.
uint64_t pixelLimit = 1ull << 29;

// The system's words for the last failed call.
std::string Errno() { return std::strerror(errno); }

// Closes on every path out of a reader or writer.
class File {
public:
    // A failed open leaves a null handle and the reason in errno. Callers test Get() and fetch
    // Errno() at once, before another call can overwrite it.
    File(const std::string &path, const char *mode) : file_(std::fopen(path.c_str(), mode)) {}
    ~File() { Close(); }
    // A copy would hold the same handle and close it a second time.
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    FILE *Get() const { return file_; }
    // Buffered bytes may reach the disk no earlier than here, so a false result can mean that
    // earlier writes were lost. The handle is cleared even after a failure, which makes the
    // destructor's later call do nothing.
    bool Close() {
        if (file_ == nullptr) return true;
        const bool ok = std::fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }

private:
    FILE *file_;
};

// A short read counts as failure, whether the file ended or an error occurred; the buffer may then
// be partly filled.
bool ReadExactly(FILE *file, void *buffer, size_t bytes) { return std::fread(buffer, 1, bytes, file) == bytes; }

// Rounds a row up to whole 32-bit words, as BMP stores it. Five pixels at 24 bits are 120 bits:
// (120 + 31) / 32 is 4 words, so 16 bytes. The 64-bit product keeps large widths from overflowing.
// The width must not be negative.
uint64_t RowBytes(int64_t width, uint16_t bitCount) { return (static_cast<uint64_t>(width) * bitCount + 31) / 32 * 4; }

// What a BMP's headers say, checked against each other and the file's size.
struct BmpLayout {
    int32_t width;
    int32_t rows;
    // Set when the file gives a negative height; rows then holds the height without its sign.
    bool topDown;
    uint16_t bitCount;
    uint32_t entries;    // palette entries the file holds
    uint32_t paletteAt;  // where they start
    uint32_t pixelOffset;
    uint32_t masks[4];  // red, green, blue and alpha of a 32-bit pixel; alpha 0 when there is none
};

// Shifts the mask down to bit 0 and tests that it has the form 2^n - 1. 0x00FF0000 becomes 0xFF,
// and 0xFF & 0x100 is 0, so it passes; 0x5 & 0x6 is 4, so a mask with a gap fails. The zero test
// comes first because the shifting loop would not end on 0.
bool ContiguousMask(uint32_t mask) {
    if (mask == 0) return false;
    while ((mask & 1) == 0) mask >>= 1;
    return (mask & (mask + 1)) == 0;
}

// Reads the headers, and the masks of a 32-bit file; leaves the file's position anywhere.
bool ReadBmpLayout(FILE *file, uint64_t depths, const char *needs, BmpLayout *layout, std::string *error) {
    struct stat info;
    if (::fstat(::fileno(file), &info) != 0) {
        *error = Errno();
        return false;
    }
    const uint64_t fileBytes = static_cast<uint64_t>(info.st_size);
    const auto bad = [&](const std::string &reason) {
        *error = reason;
        return false;
    };

    // The largest info header, and the three masks that follow a 40-byte one.
    uint8_t head[FILE_HEADER_BYTES + LARGEST_INFO_HEADER + 12];
    // The four extra bytes are the info header's own size, needed to know how much more to read.
    if (!ReadExactly(file, head, FILE_HEADER_BYTES + 4)) return bad("too short for a BMP file header");
    if (head[0] != 'B' || head[1] != 'M') return bad("not a BMP file (no \"BM\" signature)");
    const uint32_t pixelOffset = Le32(head + 10);
    const uint32_t infoBytes = Le32(head + 14);
    // The upper bound keeps the next read inside head, and the lower one guarantees that the
    // fields up to colorsUsed at offset 32 were read.
    if (infoBytes < INFO_HEADER_BYTES || infoBytes > LARGEST_INFO_HEADER) {
        return bad("a BMP info header of " + std::to_string(infoBytes) + " bytes is not supported (40 to 124)");
    }
    if (!ReadExactly(file, head + FILE_HEADER_BYTES + 4, infoBytes - 4)) {
        return bad("truncated inside the BMP info header");
    }
    const uint8_t *h = head + FILE_HEADER_BYTES;
    const auto width = static_cast<int32_t>(Le32(h + 4));
    const auto height = static_cast<int32_t>(Le32(h + 8));
    const uint16_t planes = Le16(h + 12);
    const uint16_t bitCount = Le16(h + 14);
    const uint32_t compression = Le32(h + 16);
    const uint32_t colorsUsed = Le32(h + 32);
    if (planes != 1) return bad("a BMP header with " + std::to_string(planes) + " planes (must be 1)");
    // The test for more than 32 bits comes first, because shifting a 64-bit value by 64 or more is
    // undefined.
    if (bitCount > 32 || (depths & (1ull << bitCount)) == 0) {
        return bad("a " + std::to_string(bitCount) + "-bit BMP; " + needs);
    }
    // Bit masks say where a 32-bit pixel keeps its channels; they compress nothing.
    const bool masked = compression == BMP_BITFIELDS && bitCount == 32;
    if (compression != 0 && !masked) {
        return bad("a compressed BMP (compression " + std::to_string(compression) +
                   "); only uncompressed ones are read");
    }
    if (width <= 0) return bad("BMP width " + std::to_string(width) + " is not positive");
    // INT32_MIN has no positive counterpart in 32 bits, so the negation below would overflow.
    if (height == 0 || height == INT32_MIN) return bad("BMP height " + std::to_string(height) + " is not usable");
    layout->width = width;
    layout->topDown = height < 0;
    layout->rows = layout->topDown ? -height : height;
    layout->bitCount = bitCount;
    layout->pixelOffset = pixelOffset;

    // Without masks a 32-bit pixel is blue, green, red and a byte left unused.
    uint32_t headerEnd = FILE_HEADER_BYTES + infoBytes;
    uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0};
    if (masked) {
        // A 40-byte header has its three masks behind it, which moves the end of the headers from
        // 54 to 66. Longer headers contain the masks at the same offset 40, so the code below
        // reads both kinds from one place in head.
        if (infoBytes == INFO_HEADER_BYTES) {
            if (!ReadExactly(file, head + FILE_HEADER_BYTES + INFO_HEADER_BYTES, 12))
                return bad("truncated inside the BMP bit masks");
            headerEnd += 12;
        } else if (infoBytes < INFO_HEADER_BYTES + 12) {
            return bad("a BMP info header of " + std::to_string(infoBytes) + " bytes cuts its bit masks short");
        }
        for (int i = 0; i < 3; ++i) masks[i] = Le32(h + INFO_HEADER_BYTES + 4 * i);
        // The alpha mask is the fourth value, at offset 52, and exists from a header size of 56
        // on. Shorter headers get 0, which the colour reader takes as having no alpha.
        masks[3] = infoBytes >= INFO_HEADER_BYTES + 16 ? Le32(h + INFO_HEADER_BYTES + 12) : 0;
        for (int i = 0; i < 4; ++i) {
            // Red, green and blue must each have a mask, since scaling divides by the channel's
            // largest value. An alpha mask of 0 is allowed and means an opaque picture.
            if ((i < 3 || masks[i] != 0) && !ContiguousMask(masks[i])) {
                return bad("BMP bit masks that are empty or not one run of bits are not supported");
            }
        }
        // Each mask is compared with the union of those before it, so a bit claimed by two
        // channels is found whichever pair shares it.
        if ((masks[0] & masks[1]) != 0 || ((masks[0] | masks[1]) & masks[2]) != 0 ||
            ((masks[0] | masks[1] | masks[2]) & masks[3]) != 0) {
            return bad("BMP bit masks that overlap are not supported");
        }
    }
    std::memcpy(layout->masks, masks, sizeof masks);

    layout->entries = 0;
    if (bitCount <= 8) {
        const uint32_t most = 1u << bitCount;
        // A count of 0 stands for the full palette of the depth: 2 entries at 1 bit, 256 at 8
        // bits. The bound that follows is what lets ReadBmpIndexed read the palette into a buffer
        // of 256 entries.
        layout->entries = colorsUsed != 0 ? colorsUsed : most;
        if (layout->entries > most) {
            return bad("a palette of " + std::to_string(colorsUsed) + " entries; " + std::to_string(bitCount) +
                       " bits per pixel allow " + std::to_string(most));
        }
    }
    layout->paletteAt = headerEnd;
    // Four bytes per entry: a plain 8-bit file with 256 entries has its palette end at 54 + 1024 =
    // 1078. The pixel data may start later than that, but not earlier.
    const uint64_t paletteEnd = headerEnd + 4ull * layout->entries;
    if (pixelOffset < paletteEnd) {
        return bad("the pixel data offset " + std::to_string(pixelOffset) + " lies inside the headers or palette");
    }
    // At most 2^33 bytes a row and 2^31 rows: the product and the offset fit 64 bits.
    const uint64_t pixelBytes = RowBytes(width, bitCount) * static_cast<uint64_t>(layout->rows);
    // Comparing with the real file size here means that a small file claiming huge dimensions is
    // refused before memory is set aside for it.
    if (pixelOffset + pixelBytes > fileBytes) {
        return bad("truncated: " + std::to_string(width) + " x " + std::to_string(layout->rows) + " pixels need " +
                   std::to_string(pixelOffset + pixelBytes) + " bytes, the file has " + std::to_string(fileBytes));
    }
    const std::string tooMany = PixelLimitProblem(static_cast<uint64_t>(width), static_cast<uint64_t>(layout->rows));
    if (!tooMany.empty()) return bad(tooMany);
    return true;
}

// Reads a bitmap in its own depth, without converting pixels. It relies on a layout that
// ReadBmpLayout accepted: the palette size, offsets and row count are not checked again. Depths
// without a palette pass through with entries at 0.
bool ReadBmpIndexed(FILE *file, const BmpLayout &layout, Bitmap *bitmap, std::string *error,
                    const StageProgress &progress) {
    const auto bad = [&](const std::string &reason) {
        *error = reason;
        return false;
    };
    std::string reason;
    if (!bitmap->Allocate(layout.width, layout.rows, layout.bitCount, &reason)) return bad(reason);
    // Allocate has just cleared the palette, so entries that the file does not hold stay black.
    if (layout.entries > 0) {
        uint8_t quads[256 * 4];
        if (std::fseek(file, static_cast<long>(layout.paletteAt), SEEK_SET) != 0 ||
            !ReadExactly(file, quads, 4 * layout.entries)) {
            return bad("truncated inside the palette");
        }
        for (uint32_t i = 0; i < layout.entries; ++i) {
            // The file stores blue, green, red and a spare byte, the order in which RGBQUAD is
            // initialised here; the spare byte is replaced by 0.
            bitmap->palette[i] = RGBQUAD{quads[4 * i], quads[4 * i + 1], quads[4 * i + 2], 0};
        }
        bitmap->paletteCount = static_cast<int>(layout.entries);
        bitmap->header.biClrUsed = layout.entries;
    }
    if (std::fseek(file, static_cast<long>(layout.pixelOffset), SEEK_SET) != 0) return bad(std::strerror(errno));
    // The file's rows are stored with the same rounded stride; a top-down file is stored picture
    // row first, so its row i is picture row i, otherwise buffer row i.
    for (int32_t i = 0; i < layout.rows; ++i) {
        uint8_t *target = layout.topDown ? bitmap->Row(i) : bitmap->Pixels() + static_cast<size_t>(i) * bitmap->stride;
        if (!ReadExactly(file, target, bitmap->stride)) return bad("read failed inside the pixel data");
        // Widened to 64 bits before multiplying by 100, which would overflow 32 bits from about 21
        // million rows on. A false answer from the progress function ends the read as a failure
        // with the reason "stopped".
        if (!progress.Report(static_cast<int>(static_cast<int64_t>(i + 1) * 100 / layout.rows))) return bad("stopped");
    }
    return true;
}

// One channel of a masked pixel, scaled to 0 to 255.
struct MaskedChannel {
    uint32_t mask;
    int shift;
    uint32_t largest;

    // Finds the lowest set bit and the value of a full channel: 0x00FF0000 gives shift 16 and
    // largest 255. An empty mask returns early, since the search for a set bit would find none.
    explicit MaskedChannel(uint32_t m) : mask(m), shift(0), largest(0) {
        if (mask == 0) return;
        while (((mask >> shift) & 1) == 0) ++shift;
        largest = mask >> shift;
    }
    // Scales with rounding to the nearest value. In a 5-bit channel largest is 31, so 16 becomes
    // (4080 + 15) / 31 = 132 and 31 becomes 255. An 8-bit channel comes out unchanged. The product
    // is 64-bit because a wide mask times 255 overflows 32 bits. Not to be called for an empty
    // mask, where largest is 0.
    uint8_t Of(uint32_t pixel) const {
        const uint64_t value = (pixel & mask) >> shift;
        return static_cast<uint8_t>((value * 255 + largest / 2) / largest);
    }
};

// Turns 24- and 32-bit rows into red, green, blue and alpha bytes, top row first whichever way the
// file runs. One file row at a time passes through a plain malloc buffer, so every way out after
// its allocation has to free it.
bool ReadBmpColour(FILE *file, const BmpLayout &layout, RgbaImage *colour, std::string *error,
                   const StageProgress &progress) {
    const auto bad = [&](const std::string &reason) {
        *error = reason;
        return false;
    };
    std::string reason;
    if (!colour->Allocate(layout.width, layout.rows, &reason)) return bad(reason);
    const size_t rowBytes = static_cast<size_t>(RowBytes(layout.width, layout.bitCount));
    uint8_t *row = static_cast<uint8_t *>(std::malloc(rowBytes));
    if (row == nullptr) return bad("out of memory");
    const MaskedChannel channels[4] = {MaskedChannel(layout.masks[0]), MaskedChannel(layout.masks[1]),
                                       MaskedChannel(layout.masks[2]), MaskedChannel(layout.masks[3])};
    // Guards the fourth channel: without an alpha mask its largest value is 0 and Of would divide
    // by it.
    const bool alpha = layout.masks[3] != 0;
    bool anyAlpha = false;
    bool ok = std::fseek(file, static_cast<long>(layout.pixelOffset), SEEK_SET) == 0;
    for (int32_t i = 0; ok && i < layout.rows; ++i) {
        ok = ReadExactly(file, row, rowBytes);
        // A bottom-up file starts with the last picture row, so with 10 rows file row 0 goes to
        // picture row 9.
        uint8_t *target = colour->Row(layout.topDown ? i : layout.rows - 1 - i);
        for (int32_t x = 0; ok && x < layout.width; ++x, target += 4) {
            if (layout.bitCount == 24) {
                const uint8_t *p = row + 3 * static_cast<size_t>(x);
                // A 24-bit file pixel is blue, green, red; the image wants red first.
                target[0] = p[2];
                target[1] = p[1];
                target[2] = p[0];
                target[3] = 255;
                continue;
            }
            const uint32_t pixel = Le32(row + 4 * static_cast<size_t>(x));
            for (int c = 0; c < 3; ++c) target[c] = channels[c].Of(pixel);
            target[3] = alpha ? channels[3].Of(pixel) : 255;
            // Remembers whether some pixel had alpha above 0, which decides after the loop whether
            // the channel is believed. It is tracked for 32-bit pixels, the depth that can carry a
            // mask.
            anyAlpha = anyAlpha || target[3] != 0;
        }
        if (ok && !progress.Report(static_cast<int>(static_cast<int64_t>(i + 1) * 100 / layout.rows))) {
            std::free(row);
            return bad("stopped");
        }
    }
    std::free(row);
    if (!ok) return bad("read failed inside the pixel data");
    // An alpha mask over bytes that are all 0 is one a writer filled in without using.
    if (alpha && !anyAlpha) {
        for (int32_t r = 0; r < colour->Height(); ++r) {
            uint8_t *p = colour->Row(r);
            for (int32_t x = 0; x < colour->Width(); ++x) p[4 * x + 3] = 255;
        }
    }
    return true;
}

// --- libpng: these functions hold no object with a destructor, since an error longjmps out. ---

struct PngErrorState {
    char message[200];
};

// libpng requires that its error handler does not return. The message is copied into the caller's
// state first, cut to 199 characters, and the jump then lands at the most recent setjmp made for
// this png struct.
void PngError(png_structp png, png_const_charp message) {
    auto *state = static_cast<PngErrorState *>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message != nullptr ? message : "an error without words");
    png_longjmp(png, 1);
}

// Warnings are dropped, where libpng's default handler would print them.
void PngWarning(png_structp, png_const_charp) {}

// Plain copies of what the caller needs from libpng's structs, so that they remain valid after
// PngReadDestroy.
struct PngHeader {
    png_uint_32 width, height;
    int colorType;
    int paletteCount;
    png_color palette[256];
    int alphaCount;  // the tRNS entries of an indexed file
    png_byte alphas[256];
    // How often libpng runs over the image: 7 for an interlaced file, otherwise 1.
    int passes;
};

// Owned by the caller of the functions that jump: memory outside their frames keeps its values
// across a longjmp, so the structs can be destroyed afterwards.
struct PngReader {
    png_structp png;
    png_infop info;
    PngErrorState state;
};

void PngMessage(PngErrorState *state, const char *message) {
    std::snprintf(state->message, sizeof state->message, "%s", message != nullptr ? message : "an error without words");
}

// Copes with a reader whose creation stopped halfway, and can be called twice because the pointers
// are cleared. It has to run whether PngReadHeader succeeded or not.
void PngReadDestroy(PngReader *reader) {
    if (reader->png != nullptr)
        png_destroy_read_struct(&reader->png, reader->info != nullptr ? &reader->info : nullptr, nullptr);
    reader->png = nullptr;
    reader->info = nullptr;
}

// Returns 0 with the header and an indexed image set up to unpack to a byte per pixel, or 1 with
// the message in the reader's state.
int PngReadHeader(PngReader *reader, FILE *file, PngHeader *header) {
    reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader->state, PngError, PngWarning);
    if (reader->png != nullptr) reader->info = png_create_info_struct(reader->png);
    if (reader->png == nullptr || reader->info == nullptr) {
        PngMessage(&reader->state, "out of memory");
        return 1;
    }
    png_structp png = reader->png;
    png_infop info = reader->info;
    // Errors raised from here to the end of the function come back to this line and make it return
    // 1. The structs stay in the reader for PngReadDestroy.
    if (setjmp(png_jmpbuf(png))) return 1;
    // Must come before png_read_info, which applies the limits while parsing the header. They also
    // guarantee that width and height fit the int32_t values ReadPngFile makes of them.
    png_set_user_limits(png, MAX_STRIDE - 3, PNG_MAX_HEIGHT);
    png_init_io(png, file);
    png_read_info(png, info);
    int depth = 0, interlace = 0;
    png_get_IHDR(png, info, &header->width, &header->height, &depth, &header->colorType, &interlace, nullptr, nullptr);
    header->passes = interlace != PNG_INTERLACE_NONE ? png_set_interlace_handling(png) : 1;

    if (header->colorType != PNG_COLOR_TYPE_PALETTE) {
        // Eight bits of red, green, blue and alpha whatever the file holds; a transparent colour
        // (tRNS) becomes alpha, and opaque files get an opaque alpha byte.
        const bool transparentColour = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        // These calls register conversions that libpng applies later to the rows;
        // png_read_update_info then computes the resulting row size. Depths below 8 in this branch
        // are greyscale, since PNG allows them for grey and palette images alone.
        if (depth == 16) png_set_scale_16(png);
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (transparentColour) png_set_tRNS_to_alpha(png);
        if ((header->colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
        if ((header->colorType & PNG_COLOR_MASK_ALPHA) == 0 && !transparentColour) {
            png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        }
        png_read_update_info(png, info);
        // The rows that ReadPngFile provides have room for four bytes a pixel. A different size
        // here would make libpng write a layout the image does not have, so it is treated as an
        // error.
        if (png_get_rowbytes(png, info) != static_cast<size_t>(header->width) * 4)
            png_error(png, "unexpected row layout");
        return 0;
    }
    png_colorp entries = nullptr;
    int count = 0;
    // A missing palette counts as empty. The entries are copied because the array belongs to the
    // info struct and goes away with it.
    if (png_get_PLTE(png, info, &entries, &count) == 0) count = 0;
    header->paletteCount = count < 256 ? count : 256;
    for (int i = 0; i < header->paletteCount; ++i) header->palette[i] = entries[i];
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    if (png_get_tRNS(png, info, &alphas, &alphaCount, nullptr) == 0 || alphas == nullptr) alphaCount = 0;
    // The list may be shorter than the palette; ReadPngFile leaves the alpha of the remaining
    // entries at 255.
    header->alphaCount = alphaCount < 256 ? alphaCount : 256;
    for (int i = 0; i < header->alphaCount; ++i) header->alphas[i] = alphas[i];
    // Gives a 1-, 2- or 4-bit index a byte of its own, matching the 8-bit bitmap that receives the
    // rows.
    if (depth < 8) png_set_packing(png);
    png_read_update_info(png, info);
    return 0;
}

// The rows of the read under way on this thread, as libpng hands them out pass by pass.
struct PngRowProgress {
    const StageProgress *progress;
    png_uint_32 height;
    int passes;
    bool stopped;
};
// Points to a local of ReadPngFile while PngReadRows runs and is null otherwise. Being per thread,
// it lets reads on different threads report without disturbing one another.
thread_local PngRowProgress *pngRowProgress = nullptr;

void PngRowRead(png_structp png, png_uint_32 row, int pass) {
    PngRowProgress *rows = pngRowProgress;
    if (rows == nullptr || rows->height == 0) return;
    // Counts rows over the passes: with 7 passes of 100 rows, row 50 of pass 3 is 350 of 700,
    // reported as 50 percent. The arithmetic is 64-bit so that the factor 100 cannot overflow.
    const uint64_t done = static_cast<uint64_t>(pass) * rows->height + row;
    if (!rows->progress->Report(static_cast<int>(done * 100 / (static_cast<uint64_t>(rows->height) * rows->passes)))) {
        // Set before png_error, which does not return. ReadPngFile uses the flag to tell a stop on
        // request from a damaged file.
        rows->stopped = true;
        png_error(png, "stopped");
    }
}

// Needs a reader that PngReadHeader prepared and one pointer per picture row. Returns 1 after an
// error with the message in the reader's state; the rows may then be partly filled.
int PngReadRows(PngReader *reader, png_bytep *rows) {
    // The jump point set in PngReadHeader became invalid when that function returned, so a new one
    // is needed before libpng can raise errors here.
    if (setjmp(png_jmpbuf(reader->png))) return 1;
    png_set_read_status_fn(reader->png, PngRowRead);
    png_read_image(reader->png, rows);
    // Reads on to the end of the file, so damage behind the pixel data makes the read fail too.
    png_read_end(reader->png, nullptr);
    return 0;
}

// Where libpng's bytes go: the file, with the system's words kept when a write fails, and the
// rows reported as they are written.
struct PngSink {
    FILE *file;
    const StageProgress *progress;
    png_uint_32 height;
    int writeErrno;  // 0 unless a write failed
    bool stopped;    // the progress function asked to stop
    PngErrorState state;
};

void PngWriteData(png_structp png, png_bytep data, size_t length) {
    auto *sink = static_cast<PngSink *>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, sink->file) != length) {
        // Saved at once, because the clean-up that follows the jump may change errno before
        // WritePng builds its message.
        sink->writeErrno = errno;
        png_error(png, "write failed");
    }
}

// The file's buffer is flushed when the caller closes it.
void PngFlushData(png_structp) {}

// Finds the sink through the io pointer, which png_set_write_fn set. The height must be in the
// sink before the first row is written, since it is the divisor.
void PngRowWritten(png_structp png, png_uint_32 row, int) {
    auto *sink = static_cast<PngSink *>(png_get_io_ptr(png));
    if (!sink->progress->Report(static_cast<int>(static_cast<uint64_t>(row) * 100 / sink->height))) {
        sink->stopped = true;
        png_error(png, "stopped");
    }
}

// Returns 0 when the whole PNG went to the sink, 1 when libpng, a write or the progress function
// stopped it. transparentIndex names the palette entry that tRNS makes transparent, or is -1.
int EncodePng(PngSink *sink, const Bitmap *bitmap, int entries, png_bytep **rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink->state, PngError, PngWarning);
    if (png == nullptr) {
        std::snprintf(sink->state.message, sizeof sink->state.message, "out of memory");
        return 1;
    }
    png_infop info = png_create_info_struct(png);
    // The setjmp is reached with a valid info struct. Later errors return to this line with a
    // nonzero value and run the clean-up below; png and info are not changed in between, so their
    // values still hold after the jump.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        if (info == nullptr) std::snprintf(sink->state.message, sizeof sink->state.message, "out of memory");
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        return 1;
    }
    const auto height = static_cast<png_uint_32>(bitmap->Height());
    sink->height = height;
    png_set_write_fn(png, sink, PngWriteData, PngFlushData);
    png_set_write_status_fn(png, PngRowWritten);
    png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap->Width()), height, 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colors[256];
    for (int i = 0; i < entries; ++i) {
        colors[i] = png_color{bitmap->palette[i].rgbRed, bitmap->palette[i].rgbGreen, bitmap->palette[i].rgbBlue};
    }
    png_set_PLTE(png, info, colors, entries);
    // tRNS lists the alpha of the entries up to the last one that is less than opaque; the others
    // stay opaque.
    int alphaCount = 0;
    for (int i = 0; i < entries; ++i) {
        // If entry 5 alone is transparent, the count is 6: five opaque values and then its own.
        if (bitmap->alpha[i] != 255) alphaCount = i + 1;
    }
    if (alphaCount > 0) png_set_tRNS(png, info, bitmap->alpha, alphaCount, nullptr);
    *rows = static_cast<png_bytep *>(std::malloc(sizeof(png_bytep) * height));
    // Jumps back to the setjmp above, which destroys the structs and returns 1.
    if (*rows == nullptr) png_error(png, "out of memory");
    // Row(r) counts from the top of the picture, as PNG does, so the bottom-up buffer is written
    // the right way round without copying.
    for (png_uint_32 r = 0; r < height; ++r) (*rows)[r] = bitmap->Row(static_cast<int32_t>(r));
    png_set_rows(png, info, *rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}

}  // namespace

// Frees the old pixels first, so pointers or requests taken earlier are invalid after this call,
// even if it fails. On success the pixels are zero, the palette is black and the alpha table
// opaque, ready for a reader to fill in what its file holds.
bool Bitmap::Allocate(int32_t width, int32_t height, uint16_t bitCount, std::string *error) {
    std::free(pixels_);
    pixels_ = nullptr;
    if (width <= 0 || height <= 0) {
        *error = "a bitmap of " + std::to_string(width) + " x " + std::to_string(height) + " pixels has no pixels";
        return false;
    }
    const uint64_t rowBytes = RowBytes(width, bitCount);
    // At 8 bits 65532 pixels still fit, while 65533 round up to 65536 bytes. Checking here makes
    // the later narrowing to 16 bits lossless.
    if (rowBytes > MAX_STRIDE) {
        *error = std::to_string(width) + " pixels at " + std::to_string(bitCount) + " bits make rows of " +
                 std::to_string(rowBytes) + " bytes; a request's stride holds at most 65535";
        return false;
    }
    const uint64_t bytes = rowBytes * static_cast<uint64_t>(height);
    // Zeroed memory also clears the padding at the row ends, which WriteBmp writes out with the
    // pixels.
    pixels_ = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(bytes), 1));
    if (pixels_ == nullptr) {
        *error = "out of memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        return false;
    }
    header = BITMAPINFOHEADER{};
    header.biSize = INFO_HEADER_BYTES;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    header.biSizeImage = static_cast<uint32_t>(bytes);
    stride = static_cast<uint16_t>(rowBytes);
    std::memset(palette, 0, sizeof palette);
    std::memset(alpha, 255, sizeof alpha);
    paletteCount = 0;
    return true;
}

// Looks at the entries a written file would contain, so a transparent entry within the palette
// count matters even when no pixel uses it. Meant for 8-bit bitmaps, as the count comes from
// scanning bytes.
bool Bitmap::HasTransparency() const {
    const int entries = UsedPaletteEntries();
    for (int i = 0; i < entries; ++i) {
        if (alpha[i] != 255) return true;
    }
    return false;
}

// The request borrows the pixels, palette and header and copies none of them. It must not outlive
// the bitmap or a new Allocate.
BitmapRequest Bitmap::Request(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) {
    BitmapRequest request{};
    request.pixels = pixels_;
    request.left = left;
    request.top = top;
    request.right = right;
    request.bottom = bottom;
    request.stride = stride;
    request.palette = palette;
    request.paletteCount = static_cast<int16_t>(paletteCount);
    request.header = &header;
    return request;
}

// Gives the larger of the palette count and the highest index in use plus one, between 1 and 256.
// A palette of 16 with a pixel of index 20 gives 21, so that a written file has an entry for each
// of its pixels. It reads one byte per pixel and therefore suits 8-bit bitmaps.
int Bitmap::UsedPaletteEntries() const {
    int highest = -1;
    // Once index 255 has been seen the answer cannot grow, so the remaining rows are skipped.
    for (int32_t r = 0; r < Height() && highest < 255; ++r) {
        const uint8_t *row = Row(r);
        for (int32_t x = 0; x < Width(); ++x) {
            if (row[x] > highest) highest = row[x];
        }
    }
    const int count = paletteCount > 0 ? (paletteCount > 256 ? 256 : paletteCount) : 0;
    return highest + 1 > count ? highest + 1 : (count > 0 ? count : 1);
}

// Replaces the old image. The new memory is not cleared, so the caller has to fill each pixel.
bool RgbaImage::Allocate(int32_t width, int32_t height, std::string *error) {
    std::free(pixels_);
    pixels_ = nullptr;
    // Reset before the checks, so that a failed call leaves an empty image whose loops over rows
    // do nothing.
    width_ = height_ = 0;
    if (width <= 0 || height <= 0) {
        *error = "an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels has no pixels";
        return false;
    }
    // The 8-bit bitmap the image becomes must fit a request's 16-bit stride.
    if (width > MAX_STRIDE - 3) {
        *error = std::to_string(width) +
                 " pixels make rows of more than 65535 bytes; a request's stride holds at most 65535";
        return false;
    }
    if (static_cast<uint32_t>(height) > PNG_MAX_HEIGHT) {
        *error = std::to_string(height) + " rows; the tool reads images of at most " + std::to_string(PNG_MAX_HEIGHT);
        return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
    // Where size_t has 32 bits the product may not fit; the pointer then stays null and the size
    // is reported as out of memory, not cut to a smaller block.
    if (bytes <= SIZE_MAX) pixels_ = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(bytes)));
    if (pixels_ == nullptr) {
        *error = "out of memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        return false;
    }
    width_ = width;
    height_ = height;
    return true;
}

// Stops at the first pixel that is not fully opaque; an empty image has none and gives false.
bool RgbaImage::HasAlpha() const {
    for (int32_t r = 0; r < height_; ++r) {
        const uint8_t *p = Row(r);
        for (int32_t x = 0; x < width_; ++x) {
            if (p[4 * x + 3] != 255) return true;
        }
    }
    return false;
}

// Looks each index up in the palette and the alpha table. Both have an entry for every byte value,
// so an index beyond the palette count still reads defined data. The source must be an 8-bit
// bitmap.
bool RgbaImage::FromIndexed(const Bitmap &indexed, std::string *error) {
    if (!Allocate(indexed.Width(), indexed.Height(), error)) return false;
    for (int32_t r = 0; r < height_; ++r) {
        const uint8_t *from = indexed.Row(r);
        uint8_t *p = Row(r);
        for (int32_t x = 0; x < width_; ++x, p += 4) {
            const RGBQUAD &entry = indexed.palette[from[x]];
            p[0] = entry.rgbRed;
            p[1] = entry.rgbGreen;
            p[2] = entry.rgbBlue;
            p[3] = indexed.alpha[from[x]];
        }
    }
    return true;
}

// The edges are inclusive: left 10 and right 19 make 10 columns. They must lie inside the source,
// which is not checked here, and the source must be another image, because Allocate frees this
// one's pixels.
bool RgbaImage::CropOf(const RgbaImage &source, int left, int top, int right, int bottom, std::string *error) {
    if (!Allocate(right - left + 1, bottom - top + 1, error)) return false;
    for (int r = top; r <= bottom; ++r)
        std::memcpy(Row(r - top), source.Row(r) + 4 * static_cast<size_t>(left), 4 * static_cast<size_t>(width_));
    return true;
}

// Applies to checks made from now on; pictures already read are not affected.
void SetPixelLimit(uint64_t pixels) { pixelLimit = pixels; }

// Divides so that width times height cannot overflow. With the default limit and a width of 30000,
// 536870912 / 30000 is 17895, the tallest image allowed. The test for width 0 also avoids dividing
// by zero.
bool WithinPixelLimit(uint64_t width, uint64_t height) {
    return width == 0 || height == 0 || height <= pixelLimit / width;
}

// An empty string means that the size is accepted; ReadBmpLayout relies on this.
std::string PixelLimitProblem(uint64_t width, uint64_t height) {
    if (WithinPixelLimit(width, height)) return "";
    return std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the " +
           std::to_string(pixelLimit) + " pixels the tool reads";
}

// Looks at the path before it is opened, since opening a named pipe, for instance, could block.
// The order picks the clearest message: missing, directory, other special file, then not readable.
bool CheckInputFile(const std::string &path, std::string *error) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        *error = Errno();
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *error = std::strerror(EISDIR);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        *error = Errno();
        return false;
    }
    return true;
}

// Decides by the first bytes, not by the name. A file that is empty or unknown still succeeds,
// with the kind Other; false is left for files that cannot be opened. kind is not written in that
// case.
bool SniffFile(const std::string &path, FileKind *kind, std::string *error) {
    if (!CheckInputFile(path, error)) return false;
    File file(path, "rb");
    if (file.Get() == nullptr) {
        *error = Errno();
        return false;
    }
    uint8_t magic[8] = {};
    const size_t n = std::fread(magic, 1, sizeof magic, file.Get());
    // The count of bytes read is tested before each comparison, so a short file is not matched on
    // the zeros that fill the rest of magic.
    if (n >= 2 && magic[0] == 'B' && magic[1] == 'M') {
        *kind = FileKind::Bmp;
    } else if (n == 8 && png_sig_cmp(magic, 0, 8) == 0) {
        *kind = FileKind::Png;
    } else if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
        *kind = FileKind::Jpeg;
    } else if (n >= 3 && std::memcmp(magic, "GIF", 3) == 0) {
        *kind = FileKind::Gif;
    } else {
        *kind = FileKind::Other;
    }
    return true;
}

bool ReadBmpFile(const std::string &path, uint64_t depths, const char *needs, Bitmap *bitmap, std::string *error) {
    if (!CheckInputFile(path, error)) return false;
    File file(path, "rb");
    if (file.Get() == nullptr) {
        *error = Errno();
        return false;
    }
    BmpLayout layout{};
    // 32-bit files are masked out whatever the caller asks for, because ReadBmpIndexed stores raw
    // rows and knows nothing of channel masks. The empty progress object takes the place of a
    // caller's.
    return ReadBmpLayout(file.Get(), depths & ~DEPTH_32, needs, &layout, error) &&
           ReadBmpIndexed(file.Get(), layout, bitmap, error, StageProgress{});
}

// Fills one of the two outputs and says through truecolour which: 8-bit files go to indexed, 24-
// and 32-bit files to colour. The other one is left alone. truecolour is not written when the
// headers are refused.
bool ReadBmpPicture(const std::string &path, Bitmap *indexed, RgbaImage *colour, bool *truecolour, std::string *error,
                    const StageProgress &progress) {
    if (!CheckInputFile(path, error)) return false;
    File file(path, "rb");
    if (file.Get() == nullptr) {
        *error = Errno();
        return false;
    }
    BmpLayout layout{};
    if (!ReadBmpLayout(file.Get(), DEPTH_8 | DEPTH_24 | DEPTH_32, "write takes 8-, 24- and 32-bit BMPs", &layout,
                       error)) {
        return false;
    }
    *truecolour = layout.bitCount != 8;
    return *truecolour ? ReadBmpColour(file.Get(), layout, colour, error, progress)
                       : ReadBmpIndexed(file.Get(), layout, indexed, error, progress);
}

// Holds the strings and buffers that the setjmp functions must not own, and calls those for the
// steps in which libpng can fail. Each step runs only while ok is true, so that all paths meet at
// the single clean-up. truecolour has a meaning only after success.
bool ReadPngFile(const std::string &path, Bitmap *indexed, RgbaImage *colour, bool *truecolour, std::string *error,
                 const StageProgress &progress) {
    if (!CheckInputFile(path, error)) return false;
    File file(path, "rb");
    if (file.Get() == nullptr) {
        *error = Errno();
        return false;
    }
    PngReader reader{};
    PngHeader header{};
    bool ok = PngReadHeader(&reader, file.Get(), &header) == 0;
    // Built here in case the header failed. It is a copy, as the reader's state is reused by later
    // steps.
    std::string reason = std::string("libpng refuses the file: ") + reader.state.message;
    *truecolour = header.colorType != PNG_COLOR_TYPE_PALETTE;
    const auto width = static_cast<int32_t>(header.width);
    const auto height = static_cast<int32_t>(header.height);
    // Checked after the header but before the allocation, so an image over the limit costs no
    // pixel memory.
    if (ok && !WithinPixelLimit(header.width, header.height)) {
        reason = PixelLimitProblem(header.width, header.height);
        ok = false;
    }
    // Indexed images get 8 bits whatever the file's depth, because the reader was set to unpack to
    // a byte per pixel.
    if (ok) ok = *truecolour ? colour->Allocate(width, height, &reason) : indexed->Allocate(width, height, 8, &reason);
    png_bytep *rows = nullptr;
    if (ok) {
        rows = static_cast<png_bytep *>(std::malloc(sizeof(png_bytep) * header.height));
        ok = rows != nullptr;
        if (!ok) reason = "out of memory";
    }
    if (ok) {
        // libpng fills the bottom-up bitmap directly: picture row r goes to buffer row height - 1 - r.
        for (int32_t r = 0; r < height; ++r) rows[r] = *truecolour ? colour->Row(r) : indexed->Row(r);
        PngRowProgress rowProgress{&progress, header.height, header.passes, false};
        // Set just around PngReadRows and cleared straight after, since rowProgress is gone at the
        // end of this block.
        pngRowProgress = &rowProgress;
        ok = PngReadRows(&reader, rows) == 0;
        pngRowProgress = nullptr;
        if (!ok)
            reason = rowProgress.stopped ? "stopped" : std::string("libpng refuses the file: ") + reader.state.message;
    }
    // Both clean-ups accept null, so they serve every path, including a failed header. From here
    // on the code uses the copies in header, not libpng's arrays.
    std::free(rows);
    PngReadDestroy(&reader);
    if (!ok) {
        *error = reason;
        return false;
    }
    if (*truecolour) return true;
    // Comes after Allocate, which clears the palette and would wipe entries set earlier. PNG keeps
    // red first, RGBQUAD blue first.
    for (int i = 0; i < header.paletteCount; ++i) {
        indexed->palette[i] = RGBQUAD{header.palette[i].blue, header.palette[i].green, header.palette[i].red, 0};
    }
    indexed->paletteCount = header.paletteCount;
    indexed->header.biClrUsed = static_cast<uint32_t>(header.paletteCount);
    for (int i = 0; i < header.alphaCount; ++i) indexed->alpha[i] = header.alphas[i];
    return true;
}

// Writes a 40-byte-header file without compression. A stop on request returns STOPPED and leaves
// error untouched; FAILED comes with a message. Either way part of the file may have been written
// already, and the caller still has to close it.
WriteOutcome WriteBmp(FILE *file, const Bitmap &bitmap, const StageProgress &progress, std::string *error) {
    // Counts palette entries by depth: none at 24 bits, those in use at 8 bits, and otherwise 2.
    // With 256 entries the pixels start at 54 + 1024 = 1078, which is just the size of head.
    const uint32_t entries =
        bitmap.BitCount() == 24 ? 0 : static_cast<uint32_t>(bitmap.BitCount() == 8 ? bitmap.UsedPaletteEntries() : 2);
    const uint32_t pixelOffset = FILE_HEADER_BYTES + INFO_HEADER_BYTES + 4 * entries;
    const uint64_t total = pixelOffset + static_cast<uint64_t>(bitmap.PixelBytes());
    // The size field in the file header has 32 bits, so a larger total could not be stored.
    if (total > 0xFFFFFFFFu) {
        *error = "a BMP file cannot hold " + std::to_string(total) + " bytes";
        return WriteOutcome::FAILED;
    }
    // Starts as zeros, which are the right values for the reserved fields and for a compression of
    // none; they are not set below.
    uint8_t head[FILE_HEADER_BYTES + INFO_HEADER_BYTES + 256 * 4] = {};
    head[0] = 'B';
    head[1] = 'M';
    PutLe32(head + 2, static_cast<uint32_t>(total));
    PutLe32(head + 10, pixelOffset);
    uint8_t *h = head + FILE_HEADER_BYTES;
    PutLe32(h, INFO_HEADER_BYTES);
    PutLe32(h + 4, static_cast<uint32_t>(bitmap.Width()));
    // A positive height declares the rows bottom-up, matching the order in which the buffer is
    // written.
    PutLe32(h + 8, static_cast<uint32_t>(bitmap.Height()));
    PutLe16(h + 12, 1);
    PutLe16(h + 14, bitmap.BitCount());
    PutLe32(h + 20, static_cast<uint32_t>(bitmap.PixelBytes()));
    PutLe32(h + 24, 2835);  // 72 dots per inch
    PutLe32(h + 28, 2835);
    PutLe32(h + 32, entries);
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t *q = h + INFO_HEADER_BYTES + 4 * i;
        q[0] = bitmap.palette[i].rgbBlue;
        q[1] = bitmap.palette[i].rgbGreen;
        q[2] = bitmap.palette[i].rgbRed;
    }
    if (std::fwrite(head, 1, pixelOffset, file) != pixelOffset) {
        *error = Errno();
        return WriteOutcome::FAILED;
    }
    // The buffer holds the rows bottom-up, as the file does: they go out in its order.
    const auto height = static_cast<uint32_t>(bitmap.Height());
    for (uint32_t r = 0; r < height; ++r) {
        // Writes whole strides including the padding, which BMP requires at the end of each row.
        if (std::fwrite(bitmap.Pixels() + static_cast<size_t>(r) * bitmap.stride, 1, bitmap.stride, file) !=
            bitmap.stride) {
            *error = Errno();
            return WriteOutcome::FAILED;
        }
        if (!progress.Report(static_cast<int>(static_cast<uint64_t>(r + 1) * 100 / height))) {
            return WriteOutcome::STOPPED;
        }
    }
    return WriteOutcome::WRITTEN;
}

// EncodePng does the work that can jump; this function keeps what has to survive it, the sink and
// the row table, and turns the outcome into a result. The file is left open and its buffer
// possibly unflushed.
WriteOutcome WritePng(FILE *file, const Bitmap &bitmap, const StageProgress &progress, std::string *error) {
    PngSink sink{};
    sink.file = file;
    sink.progress = &progress;
    png_bytep *rows = nullptr;
    const int failed = EncodePng(&sink, &bitmap, bitmap.UsedPaletteEntries(), &rows);
    std::free(rows);
    if (failed == 0) return WriteOutcome::WRITTEN;
    // Tested before the error text is made, because a stop also arrives as a libpng error.
    if (sink.stopped) return WriteOutcome::STOPPED;
    *error = sink.writeErrno != 0 ? std::strerror(sink.writeErrno) : "libpng: " + std::string(sink.state.message);
    return WriteOutcome::FAILED;
}

// Edges are inclusive and must lie inside the source, which must be an 8-bit bitmap other than
// crop. Rows are copied singly because the two strides can differ: a 5-pixel crop has rows of 8
// bytes.
bool CropBitmap(const Bitmap &source, int left, int top, int right, int bottom, Bitmap *crop, std::string *error) {
    if (!crop->Allocate(right - left + 1, bottom - top + 1, 8, error)) return false;
    for (int r = top; r <= bottom; ++r)
        std::memcpy(crop->Row(r - top), source.Row(r) + left, static_cast<size_t>(right - left + 1));
    // The whole palette and alpha table go along, since the copied pixels keep their index values
    // even if the crop uses few of them.
    std::memcpy(crop->palette, source.palette, sizeof crop->palette);
    std::memcpy(crop->alpha, source.alpha, sizeof crop->alpha);
    crop->paletteCount = source.paletteCount;
    return true;
}

// Compares the end of the path without regard to case, so "a.PNG" matches ".png". The dot has to
// be part of extension. A path that consists of the extension alone does not match, as something
// must come before it.
bool HasExtension(const std::string &path, const char *extension) {
    const size_t n = std::strlen(extension);
    return path.size() > n && ::strcasecmp(path.c_str() + path.size() - n, extension) == 0;
}
