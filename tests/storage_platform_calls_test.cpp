// System calls under the channel: the platform's read, write and seek calls, as the fault platform
// counts them, together with the read, write and seek system calls they make (the link wraps the
// system calls, see CMakeLists.txt).
// Unbuffered, every platform call is a system call; buffered, a decode or an encode makes few.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "giffilter/exports.h"
#include "storage/storage.h"
#include "tests/support/bitmap.h"
#include "tests/support/fault_platform.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"

namespace {

bool counting = false;
uint64_t systemCalls = 0;

void CountSystemCall() {
    if (counting) ++systemCalls;
}

}  // namespace

// The names the linker sends calls to; each forwards to the real function.
extern "C" {
ssize_t __real_read(int, void *, size_t);
ssize_t __real_write(int, const void *, size_t);
ssize_t __real_pread(int, void *, size_t, off_t);
ssize_t __real_pwrite(int, const void *, size_t, off_t);
off_t __real_lseek(int, off_t, int);
ssize_t __wrap_read(int fd, void *buffer, size_t count) {
    CountSystemCall();
    return __real_read(fd, buffer, count);
}
ssize_t __wrap_write(int fd, const void *buffer, size_t count) {
    CountSystemCall();
    return __real_write(fd, buffer, count);
}
ssize_t __wrap_pread(int fd, void *buffer, size_t count, off_t offset) {
    CountSystemCall();
    return __real_pread(fd, buffer, count, offset);
}
ssize_t __wrap_pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    CountSystemCall();
    return __real_pwrite(fd, buffer, count, offset);
}
off_t __wrap_lseek(int fd, off_t offset, int whence) {
    CountSystemCall();
    return __real_lseek(fd, offset, whence);
}
}

namespace {

struct Counts {
    uint64_t platform;
    uint64_t system;
};

template <typename Work>
Counts Count(Work work) {
    systemCalls = 0;
    ResetFileFaults();
    counting = true;
    work();
    counting = false;
    return {uint64_t{fileFaults.reads} + fileFaults.writes + fileFaults.seeks, systemCalls};
}

// What each build must show: unbuffered, at least one system call per platform call; buffered, at
// most one for every 20.
void ExpectLayerShape(const Counts &counts) {
    std::printf("platform calls %llu, system calls %llu\n", static_cast<unsigned long long>(counts.platform),
                static_cast<unsigned long long>(counts.system));
    ASSERT_GT(counts.platform, 1000u) << "the work should make many small channel calls";
#if defined(GIFFILTER_UNBUFFERED)
    EXPECT_GE(counts.system, counts.platform);
#else
    EXPECT_GT(counts.system, 0u) << "the system calls are not being counted";
    EXPECT_LE(counts.system * 20, counts.platform);
#endif
}

// A photo-like image: gradients with noise, so that it compresses to about a byte per pixel.
std::vector<uint8_t> NoisyGradient(int width, int height) {
    std::vector<uint8_t> indices(static_cast<size_t>(width) * height);
    uint32_t noise = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            indices[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((x + y) / 8 + ((noise >> 16) & 15));
        }
    }
    return indices;
}

std::vector<std::array<uint8_t, 3>> GreyPalette() {
    std::vector<std::array<uint8_t, 3>> palette(256);
    for (int i = 0; i < 256; ++i)
        palette[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
    return palette;
}

}  // namespace

TEST(PlatformCalls, ChannelPatternsOfADecodeAndAnEncode) {
    TempDir dir;
    // A file of 255-byte data sub-blocks behind a 781-byte head, read as the decoder reads it: the
    // head in small pieces and a seek, then each sub-block as its length byte and its body.
    std::vector<uint8_t> file(781, 0x11);
    for (int block = 0; block < 4000; ++block) {
        file.push_back(255);
        file.insert(file.end(), 255, static_cast<uint8_t>(block));
    }
    file.push_back(0);
    const std::string source = dir.File("blocks.bin");
    WriteFileBytes(source, file);
    Channel reading(source);
    uint64_t bodyBytes = 0;
    const Counts decode = Count([&] {
        BeginFileBatch();
        uint8_t buffer[256];
        ASSERT_EQ(ERR_NONE, ChannelOpen(reading.Handle(), OPEN_READ));
        ASSERT_EQ(6, ChannelRead(reading.Handle(), buffer, 6));
        ASSERT_EQ(7, ChannelRead(reading.Handle(), buffer, 7));
        ASSERT_EQ(ERR_NONE, ChannelSeek(reading.Handle(), 781, 0));
        for (;;) {
            ASSERT_EQ(1, ChannelRead(reading.Handle(), buffer, 1));
            const uint8_t length = buffer[0];
            if (length == 0) break;
            ASSERT_EQ(length, ChannelRead(reading.Handle(), buffer, length));
            bodyBytes += 255;
        }
        EXPECT_EQ(ERR_END_OF_FILE, ChannelRead(reading.Handle(), buffer, 1));
        EXPECT_EQ(ERR_NONE, ChannelClose(reading.Handle()));
        EXPECT_EQ(ERR_NONE, EndFileBatch());
    });
    EXPECT_EQ(4000u * 255u, bodyBytes);
    {
        SCOPED_TRACE("decode");
        ExpectLayerShape(decode);
    }

    // Written as the encoder writes: the head a byte at a time, then 254-byte packets.
    const std::string target = dir.File("written.bin");
    Channel writing(target);
    std::vector<uint8_t> expected;
    const Counts encode = Count([&] {
        BeginFileBatch();
        ChannelDelete(writing.Handle());
        ChannelCreate(writing.Handle());
        ASSERT_EQ(ERR_NONE, ChannelOpen(writing.Handle(), OPEN_READWRITE));
        for (int i = 0; i < 792; ++i) {
            const uint8_t byte = static_cast<uint8_t>(i);
            ASSERT_EQ(1, ChannelWrite(writing.Handle(), &byte, 1));
            expected.push_back(byte);
        }
        uint8_t packet[255];
        packet[0] = 254;
        for (int block = 0; block < 4000; ++block) {
            for (int i = 1; i < 255; ++i) packet[i] = static_cast<uint8_t>(block + i);
            ASSERT_EQ(255, ChannelWrite(writing.Handle(), packet, 255));
            expected.insert(expected.end(), packet, packet + 255);
        }
        EXPECT_EQ(ERR_NONE, ChannelClose(writing.Handle()));
        EXPECT_EQ(ERR_NONE, EndFileBatch());
    });
    EXPECT_EQ(expected, ReadFileBytes(target));
    {
        SCOPED_TRACE("encode");
        ExpectLayerShape(encode);
    }
}

namespace {

constexpr int WIDTH = 1000;
constexpr int HEIGHT = 1000;

}  // namespace

TEST(PlatformCalls, ReadBitmapExport) {
    TempDir dir;
    const std::vector<uint8_t> indices = NoisyGradient(WIDTH, HEIGHT);
    const std::string source = dir.File("photo.gif");
    ASSERT_TRUE(PeerEncode(source, WIDTH, HEIGHT, indices, GreyPalette()));
    HostBitmap decoded(WIDTH, HEIGHT);
    BitmapRequest request = decoded.Whole();
    Channel reading(source);
    int16_t status = ERR_NONE;
    const Counts decode = Count([&] { status = READBITMAP(reading.Handle(), &request, nullptr); });
    ASSERT_EQ(ERR_NONE, status);
    ASSERT_EQ(indices, decoded.TopDownIndices());
    ExpectLayerShape(decode);
}

TEST(PlatformCalls, WriteBitmapExport) {
    TempDir dir;
    const std::vector<uint8_t> indices = NoisyGradient(WIDTH, HEIGHT);
    HostBitmap bitmap(WIDTH, HEIGHT);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) bitmap.At(x, y) = indices[static_cast<size_t>(y) * WIDTH + x];
    }
    BitmapRequest request = bitmap.Whole();
    const std::string target = dir.File("written.gif");
    Channel writing(target);
    int16_t status = ERR_NONE;
    const Counts encode = Count([&] { status = WRITEBITMAP(&request, writing.Handle(), nullptr); });
    ASSERT_EQ(ERR_NONE, status);
    const PeerImage peer = PeerDecode(target);
    ASSERT_TRUE(peer.ok) << peer.error;
    EXPECT_EQ(indices, peer.indices);
    ExpectLayerShape(encode);
}
