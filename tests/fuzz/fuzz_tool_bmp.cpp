// File bytes through the tool's BMP readers, write's (8, 24 and 32 bits) and fill's (1, 8 and 24
// bits): a file either reader takes gives an image of the size it claims, held whole in the file;
// a file it refuses gives a reason.
#include "tests/fuzz/fuzz_support.h"
#include "tools/image_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MemoryFile file;
    file.SetContents(data, size);
    {
        Bitmap indexed;
        RgbaImage colour;
        bool truecolour = false;
        std::string error;
        const bool read = ReadBmpPicture(file.Path(), &indexed, &colour, &truecolour, &error);
        FUZZ_CHECK(read == error.empty(), "read %d with error '%s'", read, error.c_str());
        if (read) {
            const uint64_t pixels = truecolour ? static_cast<uint64_t>(colour.Width()) * colour.Height()
                                               : static_cast<uint64_t>(indexed.Width()) * indexed.Height();
            // Every pixel takes at least a byte of the file.
            FUZZ_CHECK(pixels > 0 && pixels <= size, "%llu pixels from %zu bytes",
                       static_cast<unsigned long long>(pixels), size);
            if (!truecolour) FUZZ_CHECK(indexed.paletteCount <= 256, "%d palette entries", indexed.paletteCount);
        }
    }
    Bitmap bitmap;
    std::string error;
    const bool read =
        ReadBmpFile(file.Path(), DEPTH_1 | DEPTH_8 | DEPTH_24, "fill takes 1-, 8- or 24-bit BMPs", &bitmap, &error);
    FUZZ_CHECK(read == error.empty(), "fill's read %d with error '%s'", read, error.c_str());
    if (read) {
        FUZZ_CHECK(bitmap.BitCount() == 1 || bitmap.BitCount() == 8 || bitmap.BitCount() == 24, "%u bits",
                   bitmap.BitCount());
        FUZZ_CHECK(bitmap.PixelBytes() <= size, "%zu pixel bytes from %zu", bitmap.PixelBytes(), size);
    }
    return 0;
}
