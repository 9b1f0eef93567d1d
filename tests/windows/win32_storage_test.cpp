// The Windows platform layer under the storage services: blocks on movable global memory, scratch
// on fixed local memory, the channel on shared file handles with real files, and what a write's
// target inspection makes of what it finds.
#include <cstdint>
#include <string>
#include <vector>

#include "storage/platform.h"
#include "storage/storage.h"
#include "tests/windows/check.h"

namespace {

// A channel block as a Windows host makes it (movable global memory); closed and freed at the end.
class Channel {
public:
    explicit Channel(const std::string &path) : block_(ChannelNew(path)) {}
    ~Channel() {
        // Null when ChannelNew gave no block; there is then nothing to close or free.
        if (block_ == nullptr) return;
        // A REQUIRE or CHECK that fails midway may leave the file open. The handle is kept in the
        // block, so it has to be read and closed before the block is freed.
        if (ChannelHandle(block_) != CLOSED_HANDLE) _lclose(static_cast<HFILE>(ChannelHandle(block_)));
        GlobalFree(block_);
    }
    // A copy would close the same handle and free the same block a second time.
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    BlockHandle Handle() const { return block_; }

private:
    HGLOBAL block_;
};

// Gives -1 when the attributes cannot be read, for example for a missing file. Only the low 32
// bits of the size are used, enough for files of a few hundred bytes.
LONG FileSize(const std::string &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return static_cast<LONG>(data.nFileSizeLow);
}

void TestBlocksAreMovableGlobalMemory() {
    const BlockHandle block = BlockAlloc(10);
    REQUIRE(block != nullptr);
    const HGLOBAL global = static_cast<HGLOBAL>(block);
    // A 4-byte length in front of the 10 body bytes makes 14.
    CHECK_EQ(14, GlobalSize(global));
    CHECK_EQ(0, LockCount(global));
    CHECK_EQ(10, BlockLength(block));
    // The body lies just past the length; locks nest and each unlock undoes one.
    auto *body = static_cast<uint8_t *>(BlockLock(block));
    // A second lock on the same block, taken past BlockLock, gives the base address to measure the
    // body from and raises the lock count to 2.
    auto *base = static_cast<uint8_t *>(GlobalLock(global));
    CHECK(body == base + 4);
    CHECK_EQ(2, LockCount(global));
    GlobalUnlock(global);
    BlockUnlock(block);
    CHECK_EQ(0, LockCount(global));
    BlockFree(block);

    // A negative length is refused, while a length of zero gives a real block that holds nothing
    // but its length.
    CHECK(BlockAlloc(-1) == nullptr);
    const BlockHandle empty = BlockAlloc(0);
    REQUIRE(empty != nullptr);
    CHECK_EQ(0, BlockLength(empty));
    // Even an empty block has a body address, 4 bytes past its base. Both sides of the comparison
    // take a lock, so two unlocks follow.
    CHECK(BlockLock(empty) == static_cast<uint8_t *>(GlobalLock(static_cast<HGLOBAL>(empty))) + 4);
    GlobalUnlock(static_cast<HGLOBAL>(empty));
    BlockUnlock(empty);
    BlockFree(empty);
}

void TestScratchIsFixedLocalMemory() {
    void *scratch = ScratchAlloc(30018);
    REQUIRE(scratch != nullptr);
    // Fixed memory: the pointer is its own handle.
    CHECK(LocalHandle(scratch) == static_cast<HLOCAL>(scratch));
    // The system may round a local block up, so the size is a lower bound and not an exact match.
    CHECK(LocalSize(static_cast<HLOCAL>(scratch)) >= 30018);
    FillBytes(scratch, 0x5A, 30018);
    // The last byte of the 30018 asked for, to show that the block can be used up to its end.
    CHECK_EQ(0x5A, static_cast<uint8_t *>(scratch)[30017]);
    ScratchFree(scratch);
}

void TestOpenModes() {
    TempDir dir;
    const std::string path = dir.File("modes.bin");
    // Each row tells whether a read and a write must succeed in that mode. The last row expects
    // the value 7 to open for both, as OPEN_READWRITE does.
    const struct {
        int16_t mode;
        bool reads;
        bool writes;
    } cases[] = {{OPEN_READ, true, false}, {OPEN_WRITE, false, true}, {OPEN_READWRITE, true, true}, {7, true, true}};
    for (const auto &c : cases) {
        // Written anew for each mode, since a mode that writes leaves the file one byte longer.
        REQUIRE(WriteFileBytes(path, {1, 2, 3}));
        Channel channel(path);
        REQUIRE(ChannelOpen(channel.Handle(), c.mode) == ERR_NONE);
        uint8_t byte = 0;
        const int16_t read = ChannelRead(channel.Handle(), &byte, 1);
        // Reported by hand with the mode in the text, because a plain CHECK would name the same
        // line for every row.
        if ((read == 1) != c.reads) CheckFailed(__FILE__, __LINE__, "read in mode " + std::to_string(c.mode));
        if (!c.reads) CHECK_EQ(ERR_PARAM, read);
        // Origin 2 counts from the end. Going there first makes the write append, whether or not
        // the read before it moved the position.
        CHECK_EQ(ERR_NONE, ChannelSeek(channel.Handle(), 0, 2));
        const int16_t written = ChannelWrite(channel.Handle(), "x", 1);
        if ((written == 1) != c.writes) CheckFailed(__FILE__, __LINE__, "write in mode " + std::to_string(c.mode));
        if (!c.writes) CHECK_EQ(ERR_PERMISSION, written);
        CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));
        CHECK_EQ(CLOSED_HANDLE, ChannelHandle(channel.Handle()));
        // Three bytes at the start, and a fourth only where the write was let through. The size is
        // taken after the close.
        CHECK_EQ(c.writes ? 4 : 3, FileSize(path));
    }
    Channel missing(dir.File("missing.bin"));
    CHECK_EQ(ERR_FILE_NOT_FOUND, ChannelOpen(missing.Handle(), OPEN_READ));
    // A failed open must leave the channel marked closed, or its destructor would try to close a
    // handle that was never opened.
    CHECK_EQ(CLOSED_HANDLE, ChannelHandle(missing.Handle()));
}

// Moves a new file with these bytes onto path, as a host's save would, keeping what others hold.
bool ReplaceWithBytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    const std::string newer = path + ".new";
    return WriteFileBytes(newer, bytes) &&
           ReplaceFileA(path.c_str(), newer.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
}

// True when no one has the file at path open: an open that shares nothing succeeds.
bool OpenByNoOne(const std::string &path) {
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// The rest of the file from a channel's position.
std::vector<unsigned char> ReadRest(BlockHandle channel) {
    std::vector<unsigned char> bytes;
    uint8_t buffer[64];
    int16_t n;
    while ((n = ChannelRead(channel, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

// Any number of channels read one file at once, beside openers that share less (the C runtime's
// fopen shares no deletion), and a file moved onto the path meanwhile leaves each reading the
// file it opened, to its end.
void TestOpensAreShared() {
    TempDir dir;
    const std::string path = dir.File("shared.bin");
    REQUIRE(WriteFileBytes(path, {1, 2, 3, 4}));
    FILE *host = std::fopen(path.c_str(), "rb");
    REQUIRE(host != nullptr);
    Channel first(path);
    Channel second(path);
    Channel writer(path);
    REQUIRE(ChannelOpen(first.Handle(), OPEN_READ) == ERR_NONE);
    REQUIRE(ChannelOpen(second.Handle(), OPEN_READ) == ERR_NONE);
    CHECK_EQ(ERR_NONE, ChannelOpen(writer.Handle(), OPEN_READWRITE));
    CHECK_EQ(ERR_NONE, ChannelClose(writer.Handle()));
    uint8_t byte = 0;
    CHECK_EQ(1, ChannelRead(first.Handle(), &byte, 1));
    std::fclose(host);

    // The host's handle shared no deletion, and is closed now: a new file may take the path.
    REQUIRE(ReplaceWithBytes(path, {9, 9}));
    CHECK(ReadRest(first.Handle()) == std::vector<unsigned char>({2, 3, 4}));
    CHECK(ReadRest(second.Handle()) == std::vector<unsigned char>({1, 2, 3, 4}));
    CHECK_EQ(ERR_NONE, ChannelClose(first.Handle()));
    CHECK_EQ(ERR_NONE, ChannelClose(second.Handle()));
    CHECK(ReadFileBytes(path) == std::vector<unsigned char>({9, 9}));
    CHECK(DirectoryEntries(dir.Path()) == std::vector<std::string>{"shared.bin"});
}

// Within a batch the module's read-only close keeps the file open, and the next read-only open
// of the path takes it back at its start: a file moved onto the path between a read's opens never
// mixes into it. An open of another file or for writing lets it go, and the batch's end closes it.
void TestABatchKeepsTheFileBetweenReadOnlyOpens() {
    TempDir dir;
    const std::string path = dir.File("held.bin");
    const std::string other = dir.File("other.bin");
    REQUIRE(WriteFileBytes(path, {1, 2, 3}));
    REQUIRE(WriteFileBytes(other, {9}));
    Channel channel(path);
    uint8_t byte = 0;

    BeginFileBatch();
    REQUIRE(ChannelOpen(channel.Handle(), OPEN_READ) == ERR_NONE);
    CHECK_EQ(1, ChannelRead(channel.Handle(), &byte, 1));
    CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    CHECK_EQ(CLOSED_HANDLE, ChannelHandle(channel.Handle()));
    REQUIRE(ReplaceWithBytes(path, {7, 7, 7, 7}));
    REQUIRE(ChannelOpen(channel.Handle(), OPEN_READ) == ERR_NONE);
    CHECK(ReadRest(channel.Handle()) == std::vector<unsigned char>({1, 2, 3}));
    CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));  // closing a closed channel does nothing
    CHECK_EQ(ERR_NONE, EndFileBatch());
    // The old file, replaced while held, is gone once the batch has closed it.
    CHECK(DirectoryEntries(dir.Path()) == (std::vector<std::string>{"held.bin", "other.bin"}));

    const struct {
        const char *name;
        const char *path;  // opened after the module's close
        int16_t mode;
    } releases[] = {{"another file opened", "other.bin", OPEN_READ},
                    {"the file opened for writing", "held.bin", OPEN_WRITE}};
    for (const auto &r : releases) {
        REQUIRE(WriteFileBytes(path, {1, 2, 3}));
        Channel between(dir.File(r.path));
        BeginFileBatch();
        REQUIRE(ChannelOpen(channel.Handle(), OPEN_READ) == ERR_NONE);
        CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));
        CHECK_EQ(ERR_NONE, ChannelOpen(between.Handle(), r.mode));
        CHECK_EQ(ERR_NONE, ChannelClose(between.Handle()));
        REQUIRE(ReplaceWithBytes(path, {5, 5}));
        REQUIRE(ChannelOpen(channel.Handle(), OPEN_READ) == ERR_NONE);
        if (ReadRest(channel.Handle()) != std::vector<unsigned char>({5, 5}))
            CheckFailed(__FILE__, __LINE__, std::string(r.name) + ": the old file still held");
        CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));
        CHECK(!OpenByNoOne(path));
        CHECK_EQ(ERR_NONE, EndFileBatch());
        CHECK(OpenByNoOne(path));
    }

    // A channel the batch leaves open keeps its file, the host's to close.
    BeginFileBatch();
    REQUIRE(ChannelOpen(channel.Handle(), OPEN_READ) == ERR_NONE);
    CHECK_EQ(ERR_NONE, EndFileBatch());
    CHECK(!OpenByNoOne(path));
    CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    CHECK(OpenByNoOne(path));
}

// What a write finds at its target, told without changing anything there.
void TestTargetInspectionSortsWhatIsThere() {
    TempDir dir;
    const std::string file = dir.File("file.gif");
    const std::string readOnly = dir.File("read-only.gif");
    const std::string held = dir.File("held.gif");
    const std::string shared = dir.File("shared.gif");
    const std::string folder = dir.File("folder");
    for (const std::string &path : {file, readOnly, held, shared}) REQUIRE(WriteFileBytes(path, {1}));
    REQUIRE(SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    REQUIRE(CreateDirectoryA(folder.c_str(), nullptr));
    FILE *fopened = std::fopen(held.c_str(), "rb");  // shares reading and writing, not deletion
    REQUIRE(fopened != nullptr);
    const HANDLE reader =
        CreateFileA(shared.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(reader != INVALID_HANDLE_VALUE);
    const std::vector<std::string> before = DirectoryEntries(dir.Path());
    const struct {
        const char *name;
        std::string path;
        TargetKind expected;
    } cases[] = {
        {"nothing there", dir.File("new.gif"), TargetKind::ABSENT},
        {"no such folder", dir.File("missing\\new.gif"), TargetKind::ABSENT},
        {"a file", file, TargetKind::EXISTING},
        {"a file a reader holds sharing everything", shared, TargetKind::EXISTING},
        {"a file held without delete sharing", held, TargetKind::REFUSED},
        {"a read-only file", readOnly, TargetKind::REFUSED},
        {"a folder", folder, TargetKind::REFUSED},
        {"the null device in a folder", dir.File("NUL"), TargetKind::REFUSED},
        {"a serial port", "COM1", TargetKind::REFUSED},
        {"a pipe", "\\\\.\\pipe\\giffilter-test", TargetKind::REFUSED},
        {"a name past the path limit", dir.File(std::string(300, 'n').c_str()), TargetKind::INVALID},
        {"a name with a character no name has", dir.File("a<b.gif"), TargetKind::INVALID},
    };
    for (const auto &c : cases) {
        uint32_t mode = 7;
        const TargetKind kind = PlatformInspectTarget(c.path.c_str(), &mode);
        if (kind != c.expected) {
            CheckFailed(__FILE__, __LINE__,
                        std::string(c.name) + ": kind " + std::to_string(static_cast<int>(kind)) + ", expected " +
                            std::to_string(static_cast<int>(c.expected)));
        }
    }
    CloseHandle(reader);
    std::fclose(fopened);
    CHECK(DirectoryEntries(dir.Path()) == before);
    CHECK(ReadFileBytes(file) == std::vector<unsigned char>({1}));
    RemoveDirectoryA(folder.c_str());
}

void TestReadsToTheEndAndSeeks() {
    TempDir dir;
    const std::string path = dir.File("ten.bin");
    REQUIRE(WriteFileBytes(path, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    Channel channel(path);
    REQUIRE(ChannelOpen(channel.Handle(), OPEN_READ) == ERR_NONE);
    uint8_t buffer[256];
    // A request for 256 bytes from a file of 10 is a short read and no error. Only the next read,
    // which starts at the end, reports ERR_END_OF_FILE.
    CHECK_EQ(10, ChannelRead(channel.Handle(), buffer, sizeof buffer));
    CHECK_EQ(ERR_NONE, ChannelLastError(channel.Handle()));
    CHECK_EQ(ERR_END_OF_FILE, ChannelRead(channel.Handle(), buffer, sizeof buffer));
    // Asking for nothing at the end of the file is not an end-of-file error, and it clears the one
    // left by the read before.
    CHECK_EQ(0, ChannelRead(channel.Handle(), buffer, 0));
    CHECK_EQ(ERR_NONE, ChannelLastError(channel.Handle()));

    // The rows depend on their order, since each seek starts where the last read stopped. Reading
    // byte 3 leaves the position at 4, two further on is 6, and one back from the end of 10 is 9.
    // The last two rows fail for a position before the start and for an origin outside 0 to 2.
    const struct {
        int32_t offset;
        int16_t origin;
        int16_t status;
        int expected;  // the next byte read, or -1 when the seek fails
    } seeks[] = {
        {3, 0, ERR_NONE, 3}, {2, 1, ERR_NONE, 6}, {-1, 2, ERR_NONE, 9}, {-20, 0, ERR_PARAM, -1}, {0, 5, ERR_PARAM, -1}};
    for (const auto &s : seeks) {
        const int16_t status = ChannelSeek(channel.Handle(), s.offset, s.origin);
        if (status != s.status)
            CheckFailed(__FILE__, __LINE__, "seek " + std::to_string(s.offset) + " from " + std::to_string(s.origin));
        // Rows that expect a failure have no next byte to compare.
        if (s.expected >= 0 && status == ERR_NONE) {
            uint8_t byte = 0xFF;
            CHECK_EQ(1, ChannelRead(channel.Handle(), &byte, 1));
            CHECK_EQ(s.expected, byte);
        }
    }
    CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));  // closing a closed channel does nothing
}

void TestWritesAndAnEmptyWriteKeepsTheFile() {
    TempDir dir;
    const std::string path = dir.File("write.bin");
    REQUIRE(WriteFileBytes(path, {}));
    Channel channel(path);
    REQUIRE(ChannelOpen(channel.Handle(), OPEN_READWRITE) == ERR_NONE);
    // Three sevens and then zeros, 256 bytes in all; the size of the file is what counts here.
    const uint8_t bytes[256] = {7, 7, 7};
    CHECK_EQ(256, ChannelWrite(channel.Handle(), bytes, sizeof bytes));
    // Position 10 lies well inside the 256 bytes, so a cut there would show as a size of 10 in the
    // check below.
    CHECK_EQ(ERR_NONE, ChannelSeek(channel.Handle(), 10, 0));
    // The handle-based write of zero bytes would cut the file at the position.
    CHECK_EQ(0, ChannelWrite(channel.Handle(), bytes, 0));
    CHECK_EQ(ERR_NONE, ChannelLastError(channel.Handle()));
    CHECK_EQ(ERR_NONE, ChannelClose(channel.Handle()));
    CHECK_EQ(256, FileSize(path));

    // A handle the platform refuses to close stays in the channel.
    Channel bogus(path);
    const int32_t notAFile = 0x1234;
    // The channel's file handle is the first field of the body, 4 bytes past the block's base,
    // behind the length. It is overwritten directly because no open would store such a value.
    std::memcpy(static_cast<uint8_t *>(GlobalLock(static_cast<HGLOBAL>(bogus.Handle()))) + 4, &notAFile, 4);
    GlobalUnlock(static_cast<HGLOBAL>(bogus.Handle()));
    CHECK_EQ(ERR_PARAM, ChannelClose(bogus.Handle()));
    // Keeping the handle lets the caller see that the close did not happen, and try again.
    CHECK_EQ(notAFile, ChannelHandle(bogus.Handle()));
    // Marks the channel closed again, or the destructor would hand 0x1234 to _lclose.
    std::memcpy(static_cast<uint8_t *>(GlobalLock(static_cast<HGLOBAL>(bogus.Handle()))) + 4, &CLOSED_HANDLE, 4);
    GlobalUnlock(static_cast<HGLOBAL>(bogus.Handle()));
}

void TestCreateCutsAndLeavesTheChannelClosed() {
    TempDir dir;
    const std::string path = dir.File("create.bin");
    REQUIRE(WriteFileBytes(path, {1, 2, 3, 4}));
    Channel channel(path);
    CHECK_EQ(ERR_NONE, ChannelCreate(channel.Handle()));
    CHECK_EQ(0, FileSize(path));
    CHECK_EQ(CLOSED_HANDLE, ChannelHandle(channel.Handle()));
    // Ordinary attributes, and the create's own handle is closed.
    CHECK_EQ(FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesA(path.c_str()) & ~FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    CHECK(OpenByNoOne(path));

    const std::string nowhere = dir.File("no-such-folder\\create.bin");
    Channel missing(nowhere);
    CHECK_EQ(ERR_FILE_NOT_FOUND, ChannelCreate(missing.Handle()));
    CHECK(!FileExists(nowhere));
}

void TestDeleteSortsTheReasons() {
    TempDir dir;
    const std::string gone = dir.File("gone.bin");
    REQUIRE(WriteFileBytes(gone, {1}));
    Channel deleted(gone);
    CHECK_EQ(ERR_NONE, ChannelDelete(deleted.Handle()));
    CHECK(!FileExists(gone));

    const std::string readOnly = dir.File("read-only.bin");
    REQUIRE(WriteFileBytes(readOnly, {1}));
    // Windows refuses to delete a file that carries this attribute.
    SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY);
    const std::string held = dir.File("held.bin");
    REQUIRE(WriteFileBytes(held, {1}));
    // Sharing for deletion is left out, so while this handle is open a delete of the file is
    // refused.
    const HANDLE holder = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(holder != INVALID_HANDLE_VALUE);
    // Several system errors fold into two statuses: whatever part of the path is missing gives
    // ERR_FILE_NOT_FOUND, and a file that exists but cannot be deleted gives ERR_PERMISSION.
    const struct {
        const char *name;
        std::string path;
        int16_t expected;
    } cases[] = {
        {"missing file", dir.File("missing.bin"), ERR_FILE_NOT_FOUND},
        {"missing folder", dir.File("no-such-folder\\x.bin"), ERR_FILE_NOT_FOUND},
        {"missing drive", "\\\\?\\Q9:\\x.bin", ERR_FILE_NOT_FOUND},
        {"read-only file", readOnly, ERR_PERMISSION},
        {"file in use", held, ERR_PERMISSION},
    };
    for (const auto &c : cases) {
        Channel channel(c.path);
        const int16_t status = ChannelDelete(channel.Handle());
        if (status != c.expected) {
            CheckFailed(__FILE__, __LINE__,
                        std::string(c.name) + ": " + std::to_string(status) + ", last error " +
                            std::to_string(GetLastError()));
        }
        // The status is also kept in the channel, where a caller can ask for it later.
        CHECK_EQ(c.expected, ChannelLastError(channel.Handle()));
    }
    // Kept open until the loop is done, since the file-in-use row depends on it.
    CloseHandle(holder);
    CHECK(FileExists(readOnly) && FileExists(held));
}

}  // namespace

int main() {
    RunTest("BlocksAreMovableGlobalMemory", TestBlocksAreMovableGlobalMemory);
    RunTest("ScratchIsFixedLocalMemory", TestScratchIsFixedLocalMemory);
    RunTest("OpenModes", TestOpenModes);
    RunTest("OpensAreShared", TestOpensAreShared);
    RunTest("ABatchKeepsTheFileBetweenReadOnlyOpens", TestABatchKeepsTheFileBetweenReadOnlyOpens);
    RunTest("TargetInspectionSortsWhatIsThere", TestTargetInspectionSortsWhatIsThere);
    RunTest("ReadsToTheEndAndSeeks", TestReadsToTheEndAndSeeks);
    RunTest("WritesAndAnEmptyWriteKeepsTheFile", TestWritesAndAnEmptyWriteKeepsTheFile);
    RunTest("CreateCutsAndLeavesTheChannelClosed", TestCreateCutsAndLeavesTheChannelClosed);
    RunTest("DeleteSortsTheReasons", TestDeleteSortsTheReasons);
    return ReportChecks();
}
