// File bytes through the tool's JPEG reader, with a small pixel limit: a file it takes gives an
// opaque image within the limit; a file it refuses, cut short among them, gives a reason.
#include "tests/fuzz/fuzz_support.h"
#include "tools/image_files.h"

namespace {

constexpr uint64_t PIXELS = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    SetPixelLimit(PIXELS);
    MemoryFile file;
    file.SetContents(data, size);
    RgbaImage colour;
    std::string note, error;
    const bool read = ReadJpegFile(file.Path(), &colour, &note, &error);
    FUZZ_CHECK(read == error.empty(), "read %d with error '%s'", read, error.c_str());
    if (!read) return 0;
    FUZZ_CHECK(colour.Width() > 0 && colour.Height() > 0 &&
                   static_cast<uint64_t>(colour.Width()) * static_cast<uint64_t>(colour.Height()) <= PIXELS,
               "%d x %d pixels", colour.Width(), colour.Height());
    FUZZ_CHECK(!colour.HasAlpha(), "a JPEG with alpha");
    return 0;
}
