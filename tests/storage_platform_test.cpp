// The platform's file calls inside a file batch, compared call by call with plain descriptor calls
// on a twin file: same counts, bytes, end-of-file answers and seek results, the kernel position
// and the file's bytes as plain calls leave them once the batch ends, and store failures reported.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/platform.h"
#include "storage/storage.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"

namespace {

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (auto &b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// The channel's answer to a read, computed from a plain read of the twin descriptor.
int16_t PlainChannelRead(int fd, uint8_t *buffer, uint16_t count) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n < 0) return ERR_PARAM;
    if (n == 0 && count != 0) return ERR_END_OF_FILE;
    return static_cast<int16_t>(n);
}

int16_t PlainChannelWrite(int fd, const uint8_t *buffer, uint16_t count) {
    const ssize_t n = ::write(fd, buffer, count);
    if (n < 0) return ERR_PERMISSION;
    if (n < count) return ERR_DISK_FULL;
    return static_cast<int16_t>(n);
}

int16_t PlainChannelSeek(int fd, int32_t offset, int16_t origin) {
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    return ::lseek(fd, offset, whence) < 0 ? ERR_PARAM : ERR_NONE;
}

off_t KernelPosition(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

// Random reads, seeks (from every origin, before the start and past the end) and, when writing,
// writes, applied to the channel and to the twin descriptor alike; every answer must agree.
void RunMixedCalls(BlockHandle channel, int twin, uint32_t seed, bool writing, int calls) {
    std::mt19937 random(seed);
    static const uint16_t SIZES[] = {0, 1, 2, 7, 13, 255, 256, 768, 4095, 4096, 4097, 9000, 30000};
    std::vector<uint8_t> ours(30000), theirs(30000);
    for (int i = 0; i < calls; ++i) {
        const uint16_t count = SIZES[random() % (sizeof SIZES / sizeof SIZES[0])];
        const uint32_t kind = random() % (writing ? 6 : 4);
        SCOPED_TRACE("call " + std::to_string(i) + " kind " + std::to_string(kind) + " count " + std::to_string(count));
        if (kind <= 1) {
            const int16_t expected = PlainChannelRead(twin, theirs.data(), count);
            ASSERT_EQ(expected, ChannelRead(channel, ours.data(), count));
            if (expected > 0) {
                ASSERT_EQ(0, std::memcmp(ours.data(), theirs.data(), static_cast<size_t>(expected)));
            }
        } else if (kind == 2 || kind == 3) {
            const int16_t origin = static_cast<int16_t>(random() % 3);
            const int32_t offset = origin == 0   ? static_cast<int32_t>(random() % 400000) - 20
                                   : origin == 1 ? static_cast<int32_t>(random() % 140000) - 70000
                                                 : static_cast<int32_t>(random() % 80000) - 79000;
            SCOPED_TRACE("seek " + std::to_string(offset) + " from " + std::to_string(origin));
            ASSERT_EQ(PlainChannelSeek(twin, offset, origin), ChannelSeek(channel, offset, origin));
        } else {
            for (uint16_t j = 0; j < count; ++j) theirs[j] = static_cast<uint8_t>(random());
            // The writer's pattern of single bytes comes up often.
            const uint16_t n = kind == 4 ? count : 1;
            ASSERT_EQ(PlainChannelWrite(twin, theirs.data(), n), ChannelWrite(channel, theirs.data(), n));
        }
    }
}

class FileBatchTest : public ::testing::Test {
protected:
    void Prepare(size_t bytes) {
        const std::vector<uint8_t> content = RandomBytes(bytes, 7);
        WriteFileBytes(path, content);
        WriteFileBytes(twinPath, content);
    }
    TempDir dir;
    std::string path = dir.File("file.bin");
    std::string twinPath = dir.File("twin.bin");
};

}  // namespace

TEST_F(FileBatchTest, ReadsAndSeeksAnswerAsPlainCallsAndLeaveThePlainPosition) {
    Prepare(300000);  // several whole buffers and a partial one
    const int twin = ::open(twinPath.c_str(), O_RDONLY);
    ASSERT_GE(twin, 0);
    Channel channel(path);
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(0, ::lseek(twin, 0, SEEK_SET));
        BeginFileBatch();
        ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
        {
            // Shared: a second opener reads the same file meanwhile.
            Channel second(path);
            EXPECT_EQ(ERR_NONE, ChannelOpen(second.Handle(), OPEN_READ));
            uint8_t first[4];
            EXPECT_EQ(4, ChannelRead(second.Handle(), first, 4));
            EXPECT_EQ(0, std::memcmp(first, RandomBytes(4, 7).data(), 4));
            EXPECT_EQ(ERR_NONE, ChannelClose(second.Handle()));
        }
        RunMixedCalls(channel.Handle(), twin, seed, false, 400);
        // The channel stays open past the batch, as one open on entry to an export does.
        EXPECT_EQ(ERR_NONE, EndFileBatch());
        EXPECT_EQ(KernelPosition(twin), KernelPosition(channel.FileHandle()));
        // Outside the batch the same descriptor answers plain calls.
        RunMixedCalls(channel.Handle(), twin, seed + 100, false, 50);
        EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    }
    ::close(twin);
}

TEST_F(FileBatchTest, WritesMixedWithReadsAndSeeksLeaveThePlainBytesAndPosition) {
    Prepare(100000);
    const int twin = ::open(twinPath.c_str(), O_RDWR);
    ASSERT_GE(twin, 0);
    Channel channel(path);
    for (uint32_t seed = 11; seed <= 14; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(0, ::lseek(twin, 0, SEEK_SET));
        BeginFileBatch();
        ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READWRITE));
        RunMixedCalls(channel.Handle(), twin, seed, true, 600);
        EXPECT_EQ(ERR_NONE, EndFileBatch());
        // Nothing pending once the batch ends, though the descriptor is still open.
        EXPECT_EQ(ReadFileBytes(twinPath), ReadFileBytes(path));
        EXPECT_EQ(KernelPosition(twin), KernelPosition(channel.FileHandle()));
        EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    }
    ::close(twin);
}

TEST_F(FileBatchTest, CreateAndDeleteAreSeenByReadsOfADescriptorStillOpen) {
    Prepare(20000);
    Channel channel(path);
    Channel other(path);
    uint8_t buffer[256];
    BeginFileBatch();
    ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READWRITE));
    ASSERT_EQ(100, ChannelRead(channel.Handle(), buffer, 100));
    // Pending bytes are stored before the truncation, which then removes them with the rest.
    ASSERT_EQ(3, ChannelWrite(channel.Handle(), "abc", 3));
    EXPECT_EQ(ERR_NONE, ChannelCreate(other.Handle()));
    EXPECT_EQ(ERR_END_OF_FILE, ChannelRead(channel.Handle(), buffer, 100));
    ASSERT_EQ(2, ChannelWrite(channel.Handle(), "de", 2));
    EXPECT_EQ(ERR_NONE, ChannelDelete(other.Handle()));
    EXPECT_EQ(ERR_NONE, EndFileBatch());
    EXPECT_FALSE(FileExists(path));
    // The unlinked file still holds what the descriptor wrote: a hole up to offset 103, then "de".
    EXPECT_EQ(ERR_NONE, ChannelSeek(channel.Handle(), 103, 0));
    EXPECT_EQ(2, ChannelRead(channel.Handle(), buffer, 256));
    EXPECT_EQ(0, std::memcmp(buffer, "de", 2));
    EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
}

namespace {

// Runs work in a child whose file size limit is limit bytes, with SIGXFSZ ignored so that the
// system stores fewer bytes than asked instead of ending the child. False when the child did not
// send back its Outcome.
template <typename Outcome, typename Work>
bool RunUnderFileLimit(rlim_t limit, Work work, Outcome *outcome) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit rl = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(2);
        const Outcome result = work();
        const ssize_t sent = ::write(pipeEnds[1], &result, sizeof result);
        ::_exit(sent == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    const ssize_t got = ::read(pipeEnds[0], outcome, sizeof *outcome);
    ::close(pipeEnds[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    return got == static_cast<ssize_t>(sizeof *outcome);
}

// What a child saw writing under a file size limit.
struct StoreOutcome {
    int32_t firstFailedWrite;  // index of the first write answering a failure, -1 for none
    int16_t writeStatus;       // that write's answer
    int16_t closeStatus;
    int16_t batchStatus;  // EndFileBatch's answer
    int64_t fileBytes;
};

// writes x size bytes to a fresh file through a channel, in one batch, under a file size limit.
bool WriteUnderLimit(const std::string &path, uint32_t writes, uint16_t size, rlim_t limit, StoreOutcome *outcome) {
    return RunUnderFileLimit(
        limit,
        [&] {
            // Cleared whole: the record crosses a pipe, padding included.
            StoreOutcome result;
            std::memset(&result, 0, sizeof result);
            result.firstFailedWrite = -1;
            const BlockHandle channel = FileChannelNew(path.c_str());
            const std::vector<uint8_t> bytes(size, 0x5A);
            BeginFileBatch();
            ChannelCreate(channel);
            if (ChannelOpen(channel, OPEN_READWRITE) != ERR_NONE) ::_exit(3);
            for (uint32_t i = 0; i < writes && result.firstFailedWrite < 0; ++i) {
                const int16_t status = ChannelWrite(channel, bytes.data(), size);
                if (status < 0) {
                    result.firstFailedWrite = static_cast<int32_t>(i);
                    result.writeStatus = status;
                }
            }
            result.closeStatus = ChannelClose(channel);
            result.batchStatus = EndFileBatch();
            result.fileBytes = static_cast<int64_t>(ReadFileBytes(path).size());
            return result;
        },
        outcome);
}

}  // namespace

TEST(FileBatch, AStoreThatFailsIsReportedAsAFailedWriteNeverAsSuccess) {
    TempDir dir;
    const struct {
        const char *name;
        uint32_t writes;
        uint16_t size;
        rlim_t limit;
    } cases[] = {
        // 200 KB in writes of 1000 bytes: the limit falls inside a full buffer's store.
        {"limit reached while writing", 200, 1000, 100000},
        // 2000 single bytes stay in the buffer until the close.
        {"limit reached by the bytes stored at the close", 2000, 1, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StoreOutcome outcome{};
        ASSERT_TRUE(WriteUnderLimit(dir.File("limited.gif"), c.writes, c.size, c.limit, &outcome))
            << "the child did not report";
        // Either a write answers the failure at once, or the batch does when its bytes are stored.
        const bool writeFailed = outcome.firstFailedWrite >= 0;
        EXPECT_TRUE(writeFailed || outcome.batchStatus != ERR_NONE);
        if (writeFailed) {
            EXPECT_TRUE(outcome.writeStatus == ERR_DISK_FULL || outcome.writeStatus == ERR_PERMISSION)
                << outcome.writeStatus;
        } else {
            EXPECT_EQ(ERR_DISK_FULL, outcome.batchStatus);
        }
        EXPECT_EQ(ERR_NONE, outcome.closeStatus);
        EXPECT_LE(outcome.fileBytes, static_cast<int64_t>(c.limit));
    }
    // Writes that all fit are no failure.
    StoreOutcome fits{};
    ASSERT_TRUE(WriteUnderLimit(dir.File("fits.gif"), 100, 1000, 200000, &fits));
    EXPECT_EQ(-1, fits.firstFailedWrite);
    EXPECT_EQ(ERR_NONE, fits.batchStatus);
    EXPECT_EQ(100000, fits.fileBytes);
}

TEST(FileBatch, AWriteToAReadOnlyChannelFailsAtOnce) {
    TempDir dir;
    const std::string path = dir.File("read-only.bin");
    WriteFileBytes(path, RandomBytes(100, 3));
    Channel channel(path);
    BeginFileBatch();
    ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
    EXPECT_EQ(ERR_PERMISSION, ChannelWrite(channel.Handle(), "x", 1));
    EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    EXPECT_EQ(ERR_NONE, EndFileBatch());
    EXPECT_EQ(RandomBytes(100, 3), ReadFileBytes(path));
}

TEST(FileBatch, WriteBitmapOnAFullMediumAnswersDiskFullAndLeavesNoFile) {
    TempDir dir;
    const struct {
        const char *name;
        int32_t side;
        rlim_t limit;
    } cases[] = {
        // About 40 KB of noise: every byte waits in the buffer until the close.
        {"found when the file is closed", 200, 2000},
        // About 1 MB: the limit falls inside a store made while writing.
        {"found while writing", 1000, 300000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostBitmap bitmap(c.side, c.side);
        uint32_t noise = 99;
        for (int32_t y = 0; y < c.side; ++y) {
            for (int32_t x = 0; x < c.side; ++x) {
                noise = noise * 1103515245u + 12345u;
                bitmap.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) = static_cast<uint8_t>(noise >> 24);
            }
        }
        const std::string path = dir.File("full.gif");
        int16_t status = ERR_NONE;
        ASSERT_TRUE(RunUnderFileLimit(
            c.limit,
            [&] {
                const BlockHandle channel = FileChannelNew(path.c_str());
                BitmapRequest request = bitmap.Whole();
                const int16_t written = WRITEBITMAP(&request, channel, nullptr);
                std::free(channel);
                return written;
            },
            &status));
        EXPECT_EQ(ERR_DISK_FULL, status);
        EXPECT_FALSE(FileExists(path));
        EXPECT_TRUE(DirectoryEntries(dir.Path()).empty()) << "nor a temporary file beside it";
    }
}

namespace {

// Descriptors the process has open.
size_t OpenDescriptors() { return DirectoryEntries("/proc/self/fd").size(); }

}  // namespace

TEST(FileBatch, OpensAfterACloseTakeTheFileTheBatchHoldsWhateverComesToThePathAndReleaseItAtTheEnd) {
    TempDir dir;
    // A short path and one past any fixed room for a kept path (folders of 200 bytes each).
    std::string deep = dir.Path();
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(0, ::mkdir(deep.c_str(), 0700));
    }
    for (const std::string &path : {dir.File("held.bin"), deep + "/held.bin"}) {
        SCOPED_TRACE(path.size());
        const std::vector<uint8_t> original = RandomBytes(10000, 7);
        const std::vector<uint8_t> other = RandomBytes(300, 8);
        WriteFileBytes(path, original);
        const size_t descriptors = OpenDescriptors();
        Channel channel(path);
        uint8_t buffer[256];
        BeginFileBatch();
        ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
        ASSERT_EQ(ERR_NONE, ChannelSeek(channel.Handle(), 5000, 0));
        ASSERT_EQ(256, ChannelRead(channel.Handle(), buffer, 256));
        ASSERT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
        EXPECT_EQ(-1, channel.FileHandle());
        // Another file moved onto the path, or the path removed, between two opens: every open
        // of the batch reads the file it first found there, from its first byte.
        for (const char *change : {"moved over", "removed"}) {
            SCOPED_TRACE(change);
            if (std::strcmp(change, "removed") == 0) {
                ASSERT_EQ(0, ::unlink(path.c_str()));
            } else {
                WriteFileBytes(path + ".new", other);
                ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
            }
            ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
            ASSERT_EQ(256, ChannelRead(channel.Handle(), buffer, 256));
            EXPECT_EQ(0, std::memcmp(buffer, original.data(), 256));
            ASSERT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
        }
        EXPECT_EQ(ERR_NONE, EndFileBatch());
        EXPECT_EQ(descriptors, OpenDescriptors()) << "the held file is closed with the batch";
        // The next batch finds what is at the path now.
        WriteFileBytes(path, other);
        BeginFileBatch();
        ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
        ASSERT_EQ(256, ChannelRead(channel.Handle(), buffer, 256));
        EXPECT_EQ(0, std::memcmp(buffer, other.data(), 256));
        ASSERT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
        EXPECT_EQ(ERR_NONE, EndFileBatch());
    }
}
