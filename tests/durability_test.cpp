// The module's side of the power-cut test that tests/durability_test.sh drives: a WRITEBITMAP of a
// generated picture, timed, with a copy of the bytes it wrote kept elsewhere to compare with after
// the cut; and the cut itself, a file system shut down without flushing its log, as a power cut
// leaves it. Linked against the shipped library, as a host links it.
//
//   durability_test write PATH small|large SEED COPY
//   durability_test shutdown DIR
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "giffilter/exports.h"

// The shutdown request of ext4 (the same number and flags as XFS's), which the C library's headers
// do not carry.
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2

namespace {

// Noise in all 256 colours, so that the encoder cannot shrink it: nearly 2 bytes a pixel.
// small: about 2 KB of GIF, large: about 2 MB, each a picture of its seed alone.
int Write(const char *path, const std::string &size, uint32_t seed, const char *copy) {
    const int32_t width = size == "large" ? 1400 : 34;
    const int32_t height = size == "large" ? 1100 : 32;
    const int32_t stride = (width + 3) & ~3;
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * height);
    std::vector<RGBQUAD> palette(256);
    uint32_t state = seed * 2654435761u + 1;  // xorshift32: never 0 for a small seed
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (auto &pixel : pixels) pixel = static_cast<uint8_t>(next() >> 24);
    for (auto &entry : palette) {
        const uint32_t colour = next();
        entry = RGBQUAD{static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                        static_cast<uint8_t>(colour >> 16), 0};
    }
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 8;
    BitmapRequest request{};
    request.pixels = pixels.data();
    request.right = static_cast<uint16_t>(width - 1);
    request.bottom = static_cast<uint16_t>(height - 1);
    request.stride = static_cast<uint16_t>(stride);
    request.palette = palette.data();
    request.paletteCount = 256;
    request.header = &header;

    BlockHandle channel = FileChannelNew(path);
    if (channel == nullptr) return 1;
    struct timespec start, end;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const int16_t status = WRITEBITMAP(&request, channel, nullptr);
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    std::free(channel);
    if (status != ERR_NONE) {
        std::fprintf(stderr, "durability_test: WRITEBITMAP of %s answered %d\n", path, status);
        return 1;
    }
    // The bytes as the file system holds them now, before any flush.
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream out(copy, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!in.is_open() || in.bad() || !out) {
        std::fprintf(stderr, "durability_test: cannot copy %s to %s\n", path, copy);
        return 1;
    }
    const double ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
    std::printf("%d x %d, %zu bytes, WRITEBITMAP in %.2f ms\n", width, height, bytes.size(), ms);
    return 0;
}

int Shutdown(const char *directory) {
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    uint32_t flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
    if (fd < 0 || ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) != 0) {
        std::fprintf(stderr, "durability_test: shutdown of %s: %s\n", directory, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return 1;
    }
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 6) {
        return Write(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)), argv[5]);
    }
    if (command == "shutdown" && argc == 3) return Shutdown(argv[2]);
    std::fprintf(stderr,
                 "usage: durability_test write PATH small|large SEED COPY\n"
                 "       durability_test shutdown DIR\n");
    return 2;
}
