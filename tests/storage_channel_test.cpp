// The file channel through the real POSIX layer, on files in a temporary directory.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/storage.h"
#include "tests/support/files.h"

namespace {

// These tests drive the channel calls (create, open, read, write, seek, close, delete) against
// real files and compare each return code with the error recorded in the channel body. A handle of
// -1 means closed, and create does not open, so a test that writes a new file calls create, then
// open. The recorded error outlives a call, which is why several tests plant one first and watch
// whether the next call clears, keeps or reports it. In the ten bytes used as file content each
// digit equals its own offset, so a byte read back tells the position it came from.
const std::vector<uint8_t> TEN_BYTES = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

// gtest constructs a new fixture object for each test, so each one gets its own TempDir and path.
class ChannelTest : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay below dir: members are initialised in declaration order, and this initialiser uses
    // dir.
    std::string path = dir.File("data.bin");
};

}  // namespace

TEST_F(ChannelTest, ReadDeliversWhatThereIsThenEndOfFile) {
    WriteFileBytes(path, TEN_BYTES);
    Channel channel(path);
    ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
    EXPECT_NE(-1, channel.FileHandle());

    uint8_t buffer[256] = {};
    // A short read is no error.
    EXPECT_EQ(10, ChannelRead(channel.Handle(), buffer, sizeof buffer));
    EXPECT_EQ(ERR_NONE, channel.LastError());
    EXPECT_EQ(0, std::memcmp(buffer, TEN_BYTES.data(), 10));
    // The first read consumed all ten bytes, so this one reports the end as an error code and not
    // as a count of 0.
    EXPECT_EQ(ERR_END_OF_FILE, ChannelRead(channel.Handle(), buffer, sizeof buffer));
    EXPECT_EQ(ERR_END_OF_FILE, channel.LastError());
    // A read of nothing is no error, also at the end of the file, and clears the last one.
    EXPECT_EQ(0, ChannelRead(channel.Handle(), buffer, 0));
    EXPECT_EQ(ERR_NONE, channel.LastError());

    EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    EXPECT_EQ(-1, channel.FileHandle());
    // Closing a closed channel does nothing.
    EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    EXPECT_EQ(-1, channel.FileHandle());
    // A read on a closed channel fails at the platform.
    EXPECT_EQ(ERR_PARAM, ChannelRead(channel.Handle(), buffer, 1));
    EXPECT_EQ(ERR_PARAM, channel.LastError());
}

TEST_F(ChannelTest, OpenModesGiveTheirAccess) {
    const struct {
        const char *name;
        int16_t mode;
        bool reads;
        bool writes;
    } cases[] = {{"read", OPEN_READ, true, false},
                 {"write", OPEN_WRITE, false, true},
                 {"read-write", OPEN_READWRITE, true, true},
                 {"any other value is read-write", 7, true, true},
                 {"negative is read-write", -1, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each row, because rows that may write change the file.
        WriteFileBytes(path, TEN_BYTES);
        Channel channel(path);
        ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), c.mode));
        uint8_t byte = 0;
        // The two refusals differ: a read without access gives ERR_PARAM, a write without access
        // ERR_PERMISSION.
        EXPECT_EQ(c.reads ? 1 : ERR_PARAM, ChannelRead(channel.Handle(), &byte, 1));
        EXPECT_EQ(c.writes ? 1 : ERR_PERMISSION, ChannelWrite(channel.Handle(), "X", 1));
        // In the write-only row the read has just recorded ERR_PARAM; the write that follows
        // succeeds and must clear it.
        EXPECT_EQ(c.writes ? ERR_NONE : ERR_PERMISSION, channel.LastError());
        EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    }
}

TEST_F(ChannelTest, OpenFailsForWhatIsNoFile) {
    // For the directory row. Linux itself lets a directory be opened read-only, so a successful
    // system open is not enough to accept a path.
    ASSERT_EQ(0, ::mkdir(dir.File("folder").c_str(), 0700));
    const struct {
        const char *name;
        std::string path;
    } cases[] = {{"missing file", dir.File("missing.gif")},
                 {"missing directory", dir.File("nowhere/missing.gif")},
                 {"a directory", dir.File("folder")},
                 {"empty path", ""}};
    // Alone, and inside a file batch, where a read-only open reads ahead at once.
    for (bool batch : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (batch ? ", in a batch" : ""));
            // A new channel for each row, since an open also reports an error left over from an
            // earlier call.
            Channel channel(c.path);
            if (batch) BeginFileBatch();
            EXPECT_EQ(ERR_FILE_NOT_FOUND, ChannelOpen(channel.Handle(), OPEN_READ));
            EXPECT_EQ(-1, channel.FileHandle());
            EXPECT_EQ(ERR_FILE_NOT_FOUND, channel.LastError());
            // A failed open inside the batch does not make the batch itself fail.
            if (batch) EXPECT_EQ(ERR_NONE, EndFileBatch());
        }
    }
}

TEST_F(ChannelTest, PathWithoutTerminatorIsNotReadPastTheBlock) {
    // A host block whose body ends inside the path: nothing beyond the body may be read.
    constexpr int32_t BODY = FILE_CHANNEL_PATH_OFFSET + 4;
    // Four bytes of length and then the body, with nothing behind it, so a path scan that runs on
    // leaves the allocation, where a sanitizer can see it. The path field is four letters with no
    // zero byte.
    std::vector<uint8_t> block(4 + BODY, 'a');
    std::memcpy(block.data(), &BODY, 4);
    FileChannelBody *body = FileChannelBodyOf(block.data());
    // The fill left 'a' bytes in these fields too. The handle must say closed, and the error must
    // be clear, or the open could report it in place of its own.
    body->handle = -1;
    body->lastError = 0;
    // Open, create and delete each have to refuse the unterminated path; none may use the four
    // letters as a file name.
    EXPECT_EQ(ERR_FILE_NOT_FOUND, ChannelOpen(block.data(), OPEN_READ));
    EXPECT_EQ(-1, body->handle);
    EXPECT_EQ(ERR_FILE_NOT_FOUND, ChannelCreate(block.data()));
    EXPECT_EQ(ERR_FILE_NOT_FOUND, ChannelDelete(block.data()));
}

TEST_F(ChannelTest, GrantedOpenReportsTheErrorRecordedBefore) {
    // A create that failed leaves its error; the next open is granted yet reports it.
    const std::string later = dir.File("later/data.bin");
    Channel channel(later);
    EXPECT_EQ(ERR_FILE_NOT_FOUND, ChannelCreate(channel.Handle()));
    ASSERT_EQ(0, ::mkdir(dir.File("later").c_str(), 0700));
    WriteFileBytes(later, TEN_BYTES);
    // The return code alone does not tell whether the file is open. After an earlier failure only
    // the handle does, and the read below proves that it works.
    EXPECT_EQ(ERR_FILE_NOT_FOUND, ChannelOpen(channel.Handle(), OPEN_READ));
    ASSERT_NE(-1, channel.FileHandle());
    uint8_t byte = 0;
    EXPECT_EQ(1, ChannelRead(channel.Handle(), &byte, 1));
    EXPECT_EQ('0', byte);
    EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    // The close cleared it: the next open is a clean one.
    EXPECT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
    EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
}

TEST_F(ChannelTest, OpensAreSharedAndIgnoreLocksOthersHold) {
    WriteFileBytes(path, TEN_BYTES);
    // Another opener's exclusive lock, advisory as every lock on Linux files is, stops no one.
    const int locker = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(locker, 0);
    // LOCK_NB makes a lock that can't be had fail at once, where the test would otherwise hang.
    ASSERT_EQ(0, ::flock(locker, LOCK_EX | LOCK_NB));
    Channel first(path);
    Channel second(path);
    // Stays open while the second channel opens and closes in each mode.
    ASSERT_EQ(ERR_NONE, ChannelOpen(first.Handle(), OPEN_READ));
    for (int16_t mode : {OPEN_READ, OPEN_WRITE, OPEN_READWRITE}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(ERR_NONE, ChannelOpen(second.Handle(), mode));
        EXPECT_NE(-1, second.FileHandle());
        EXPECT_EQ(ERR_NONE, ChannelClose(second.Handle()));
    }
    uint8_t bytes[10];
    // All ten bytes arrive from offset 0, so opening for writing neither cut the file nor moved
    // the first channel's position.
    EXPECT_EQ(10, ChannelRead(first.Handle(), bytes, 10));
    EXPECT_EQ(0, std::memcmp(bytes, TEN_BYTES.data(), 10));
    EXPECT_EQ(ERR_NONE, ChannelClose(first.Handle()));
    ::close(locker);
}

TEST_F(ChannelTest, SeekMovesFromEachOrigin) {
    WriteFileBytes(path, TEN_BYTES);
    Channel channel(path);
    ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READ));
    const struct {
        const char *name;
        int32_t offset;
        // 0 counts from the start, 1 from the current position, 2 from the end; 3 is refused.
        int16_t origin;
        int16_t status;
        int16_t next;  // the byte read after the seek, or the read's code
    } cases[] = {{"from the start", 4, 0, ERR_NONE, '4'},
                 {"from the current position", 2, 1, ERR_NONE, '7'},  // after reading '4'
                 {"from the end", -1, 2, ERR_NONE, '9'},
                 {"past the end", 20, 0, ERR_NONE, ERR_END_OF_FILE},
                 {"before the start", -1, 0, ERR_PARAM, ERR_END_OF_FILE},  // position stays past the end
                 {"unknown origin", 0, 3, ERR_PARAM, ERR_END_OF_FILE}};
    // The rows share one open channel and depend on their order. Seek to 4 and read '4', position
    // 5; 2 further is 7, read '7', position 8; one before the end is 9, read '9'. The seek to 20
    // then leaves the position past the end, and the two refused seeks don't move it, so their
    // reads still find the end of the file.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, ChannelSeek(channel.Handle(), c.offset, c.origin));
        // Checked before the read, which records a result of its own.
        EXPECT_EQ(c.status, channel.LastError());
        uint8_t byte = 0;
        const int16_t n = ChannelRead(channel.Handle(), &byte, 1);
        EXPECT_EQ(c.next, n == 1 ? byte : n);
    }
    EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
}

TEST_F(ChannelTest, WriteReturnsTheCountAndClearsTheRecordedError) {
    Channel channel(path);
    ASSERT_EQ(ERR_NONE, ChannelCreate(channel.Handle()));
    ASSERT_EQ(ERR_NONE, ChannelOpen(channel.Handle(), OPEN_READWRITE));
    // Planted by hand, so that the ERR_NONE after the write shows the write cleared it.
    channel.Body()->lastError = ERR_PARAM;
    EXPECT_EQ(10, ChannelWrite(channel.Handle(), TEN_BYTES.data(), 10));
    EXPECT_EQ(ERR_NONE, channel.LastError());
    EXPECT_EQ(0, ChannelWrite(channel.Handle(), TEN_BYTES.data(), 0));
    EXPECT_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    // Exactly ten bytes: the write of length 0 returned 0 and added nothing.
    EXPECT_EQ(TEN_BYTES, ReadFileBytes(path));
    // A write on a closed channel fails at the platform.
    EXPECT_EQ(ERR_PERMISSION, ChannelWrite(channel.Handle(), "X", 1));
    EXPECT_EQ(ERR_PERMISSION, channel.LastError());
}

TEST_F(ChannelTest, WriteBeyondWhatTheMediumTakesIsDiskFull) {
    // A file size limit makes the system store only part of a write, for real. It is set in a
    // child, with SIGXFSZ ignored so that the write returns instead of killing it.
    constexpr rlim_t LIMIT = 10;
    // Carries the child's result codes to the parent. An EXPECT that failed in the child would be
    // recorded only in the child's copy of gtest.
    int results[2];
    ASSERT_EQ(0, ::pipe(results));
    // The limit holds for a whole process, and lowering the hard limit can't be undone without
    // privilege, so it must not be set in the test process.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        ::close(results[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {LIMIT, LIMIT};
        // Starting values, which are sent unchanged if the limit can't be set, so the parent's
        // checks see that the calls did not run.
        int16_t seen[4] = {1, 1, 1, 1};
        if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            Channel channel(path);
            const uint8_t bytes[16] = {};
            seen[0] = ChannelCreate(channel.Handle());
            seen[1] = ChannelOpen(channel.Handle(), OPEN_READWRITE);
            seen[2] = ChannelWrite(channel.Handle(), bytes, sizeof bytes);  // 10 of 16 stored
            seen[3] = ChannelWrite(channel.Handle(), bytes, 1);             // none stored
            ChannelClose(channel.Handle());
        }
        // The _exit below ends the child without running destructors, so its copy of the fixture
        // does not clean up the directory the parent still uses.
        const bool sent = ::write(results[1], seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
        ::_exit(sent ? 0 : 1);
    }
    ::close(results[1]);
    int16_t seen[4] = {};
    // The parent has closed its own write end, so if the child dies before sending, this read
    // returns 0 and does not wait for ever.
    const ssize_t got = ::read(results[0], seen, sizeof seen);
    ::close(results[0]);
    int wstatus = 0;
    ASSERT_EQ(child, ::waitpid(child, &wstatus, 0));
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof seen), got);
    EXPECT_EQ(ERR_NONE, seen[0]);
    EXPECT_EQ(ERR_NONE, seen[1]);
    // A partial write is reported as an error, not as the count 10.
    EXPECT_EQ(ERR_DISK_FULL, seen[2]);
    EXPECT_EQ(ERR_DISK_FULL, seen[3]);
    // The ten bytes that fitted stay in the file; the failed write is not rolled back.
    EXPECT_EQ(LIMIT, ReadFileBytes(path).size());
}

TEST_F(ChannelTest, CreateCutsAnExistingFileAndLeavesTheHandleAlone) {
    WriteFileBytes(path, TEN_BYTES);
    Channel channel(path);
    // A successful create must clear this.
    channel.Body()->lastError = ERR_PARAM;
    EXPECT_EQ(ERR_NONE, ChannelCreate(channel.Handle()));
    EXPECT_EQ(ERR_NONE, channel.LastError());
    // Create makes or empties the file but does not leave it open in the channel.
    EXPECT_EQ(-1, channel.FileHandle());
    EXPECT_TRUE(FileExists(path));
    EXPECT_TRUE(ReadFileBytes(path).empty());

    // A new file, and a create that cannot be made.
    Channel fresh(dir.File("fresh.gif"));
    EXPECT_EQ(ERR_NONE, ChannelCreate(fresh.Handle()));
    EXPECT_TRUE(FileExists(dir.File("fresh.gif")));
    Channel nowhere(dir.File("nowhere/fresh.gif"));
    EXPECT_EQ(ERR_FILE_NOT_FOUND, ChannelCreate(nowhere.Handle()));
    EXPECT_EQ(ERR_FILE_NOT_FOUND, nowhere.LastError());
    EXPECT_EQ(-1, nowhere.FileHandle());
}

TEST_F(ChannelTest, DeleteSortsItsReasons) {
    constexpr int16_t BEFORE = ERR_END_OF_FILE;  // an error recorded earlier
    const struct {
        const char *name;
        // Called in the loop, not while the table is built, so each situation is made just before
        // its own delete. The first row removes data.bin, which is why the row with a file in
        // place of a directory writes it again.
        std::function<std::string()> setUp;  // makes the situation, gives the path to delete
        int16_t status;
    } cases[] = {
        {"existing file",
         [&] {
             WriteFileBytes(path, TEN_BYTES);
             return path;
         },
         ERR_NONE},
        {"missing file", [&] { return dir.File("missing.gif"); }, ERR_FILE_NOT_FOUND},
        {"missing directory", [&] { return dir.File("nowhere/missing.gif"); }, ERR_FILE_NOT_FOUND},
        {"a file in place of a directory",
         [&] {
             WriteFileBytes(path, TEN_BYTES);
             return path + "/x.gif";
         },
         ERR_FILE_NOT_FOUND},
        {"name too long", [&] { return dir.File(std::string(300, 'n')); }, ERR_FILE_NOT_FOUND},
        {"a directory in place of the file",
         [&] {
             ::mkdir(dir.File("folder").c_str(), 0700);
             return dir.File("folder");
         },
         ERR_PERMISSION},
        // Any other reason leaves the recorded error as it was.
        {"a loop of links",
         [&] {
             ::symlink("loop", dir.File("loop").c_str());
             // The link names itself, so resolving a path through it never ends and the system
             // gives up with an error that none of the rows above covers.
             return dir.File("loop/x.gif");
         },
         BEFORE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.setUp();
        Channel channel(target);
        // Planted in every row, so a status that differs from it must come from the delete itself.
        channel.Body()->lastError = BEFORE;
        EXPECT_EQ(c.status, ChannelDelete(channel.Handle()));
        // Return code and recorded error agree in each row. For the link loop both are the old
        // error, so the caller gets ERR_END_OF_FILE back from a delete.
        EXPECT_EQ(c.status, channel.LastError());
        if (c.status == ERR_NONE) {
            EXPECT_FALSE(FileExists(target));
        }
    }
}

TEST_F(ChannelTest, DeleteIsRefusedInADirectoryThatForbidsIt) {
    // Permission bits on a directory don't hold root back, so the delete would succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "root may delete in any directory";
    ASSERT_EQ(0, ::mkdir(dir.File("locked").c_str(), 0700));
    WriteFileBytes(dir.File("locked/data.bin"), TEN_BYTES);
    // Removing a file needs write permission on its directory, not on the file. This comes after
    // the file is written, as 0500 would forbid creating it too.
    ASSERT_EQ(0, ::chmod(dir.File("locked").c_str(), 0500));
    Channel channel(dir.File("locked/data.bin"));
    EXPECT_EQ(ERR_PERMISSION, ChannelDelete(channel.Handle()));
    // 0500 still allows searching the directory, so the file can be looked up.
    EXPECT_TRUE(FileExists(dir.File("locked/data.bin")));
}
