// WRITEBITMAP replaces its target only with a whole file: every way a write fails leaves the file at
// the path as it was (or absent) and nothing beside it; a write killed mid-way leaves the target
// whole and nothing that outlives the next write; the new file keeps the old one's permissions,
// owner and attributes; a target the caller may not write, or what no file may replace, is refused
// untouched; a symbolic link is replaced itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "giffilter/exports.h"
#include "storage/storage.h"
#include "tests/support/bitmap.h"
#include "tests/support/fault_platform.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"

namespace {
bool failNextClose = false;
bool failWrites = false;
bool refuseUnnamed = false;  // as a file system that makes no unnamed files (O_TMPFILE)
}  // namespace

// The link sends the module's open, close, write and pwrite here (see CMakeLists.txt), so that a
// test can make the system refuse them; otherwise each forwards to the real call.
extern "C" {
int __real_open(const char *, int, ...);
int __wrap_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (refuseUnnamed && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_open(path, flags, mode);
}
int __real_close(int);
ssize_t __real_write(int, const void *, size_t);
ssize_t __real_pwrite(int, const void *, size_t, off_t);
int __wrap_close(int fd) {
    if (!failNextClose) return __real_close(fd);
    // As a close that could not store deferred bytes: the descriptor is gone, the call fails.
    failNextClose = false;
    __real_close(fd);
    errno = EIO;
    return -1;
}
ssize_t __wrap_write(int fd, const void *buffer, size_t count) {
    if (failWrites) {
        errno = EIO;
        return -1;
    }
    return __real_write(fd, buffer, count);
}
ssize_t __wrap_pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    if (failWrites) {
        errno = EIO;
        return -1;
    }
    return __real_pwrite(fd, buffer, count, offset);
}
}

namespace {

const char *const TARGET = "keep.gif";

// Noise, so that the file is some 20 KB and its sub-blocks reach the disk before the end.
HostBitmap Noise(int32_t width, int32_t height) {
    HostBitmap bitmap(width, height);
    uint32_t seed = 2024;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            bitmap.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) = static_cast<uint8_t>(seed >> 24);
        }
    }
    return bitmap;
}

// Bytes no GIF file begins with, so that a target written over in part shows.
std::vector<uint8_t> OldBytes() {
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

uint32_t progressReports = 0;
uint32_t cancelAtReport = 0;  // 1-based; 0 never
bool killAtCancel = false;
int32_t GIFFILTER_CALL Progress(int32_t, int32_t) {
    ++progressReports;
    if (progressReports != cancelAtReport) return 0;
    if (killAtCancel) ::raise(SIGKILL);
    return -128;
}

struct Attempt {
    rlim_t fileLimit = 0;         // the files of the child may not grow past this; 0 no limit
    uint32_t cancelAtReport = 0;  // the progress report that answers -128
    uint32_t failAllocation = 0;  // the allocation made to fail
    bool failClose = false;       // the system reports the new file's close as failed
    bool failWrites = false;      // the system refuses every write
    bool unprivileged = false;    // run as a user who may not write the target or its folder
    bool kill = false;            // the child is killed with SIGKILL at cancelAtReport
    bool named = false;           // the file system makes no unnamed files: a temporary name serves
};

struct ChildReport {
    int16_t status;
    int32_t handle;     // the channel's handle field afterwards
    int16_t lastError;  // and its lastError
};

struct Result {
    bool reported = false;  // the child finished its write and reported it
    int signal = 0;         // the signal that ended the child, if any
    int exitCode = -1;      // or its exit status
    ChildReport report{};
};

// When the suite runs as root, permission bits stop no one: the child becomes nobody instead.
bool BecomeUnprivileged(uid_t uid, gid_t gid) {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

uid_t NobodyUid() {
    const passwd *nobody = ::getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_uid : 65534;
}
gid_t NobodyGid() {
    const passwd *nobody = ::getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_gid : 65534;
}

// One WRITEBITMAP of request to path in a forked child, with the failure the attempt asks for.
Result WriteInChild(const std::string &path, BitmapRequest request, const Attempt &a) {
    const uid_t uid = NobodyUid();
    const gid_t gid = NobodyGid();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        __real_close(pipeFds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        if (a.fileLimit != 0) {
            const rlimit limit{a.fileLimit, a.fileLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        }
        if (a.unprivileged && !BecomeUnprivileged(uid, gid)) ::_exit(3);
        Channel channel(path);
        progressReports = 0;
        cancelAtReport = a.cancelAtReport;
        killAtCancel = a.kill;
        ProgressHook hook{Progress, 0};
        ResetAllocationProbe(a.failAllocation);
        failNextClose = a.failClose;
        failWrites = a.failWrites;
        refuseUnnamed = a.named;
        const int16_t status = WRITEBITMAP(&request, channel.Handle(), &hook);
        failNextClose = false;
        failWrites = false;
        ChildReport report;
        std::memset(&report, 0, sizeof report);  // padding included: every byte sent is set
        report.status = status;
        report.handle = channel.FileHandle();
        report.lastError = channel.LastError();
        // A handle left in the field after a failed close names no descriptor of the child's.
        channel.Body()->handle = -1;
        const bool sent = __real_write(pipeFds[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        ::_exit(sent ? 0 : 4);
    }
    __real_close(pipeFds[1]);
    Result result;
    if (child < 0) {
        __real_close(pipeFds[0]);
        return result;
    }
    result.reported =
        ::read(pipeFds[0], &result.report, sizeof result.report) == static_cast<ssize_t>(sizeof result.report);
    __real_close(pipeFds[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    if (WIFEXITED(wstatus)) result.exitCode = WEXITSTATUS(wstatus);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) result.reported = false;
    return result;
}

// What a successful write of the bitmap gives: the file's size, its progress reports and the
// allocations it makes.
struct Whole {
    size_t bytes = 0;
    uint32_t reports = 0;
    uint32_t allocations = 0;
};
Whole WholeWrite(HostBitmap &bitmap) {
    TempDir dir;
    Channel channel(dir.File(TARGET));
    BitmapRequest request = bitmap.Whole();
    progressReports = 0;
    cancelAtReport = 0;
    ProgressHook hook{Progress, 0};
    ResetAllocationProbe();
    const int16_t status = WRITEBITMAP(&request, channel.Handle(), &hook);
    const uint32_t allocations = allocationProbe.count;
    ResetAllocationProbe();
    EXPECT_EQ(ERR_NONE, status);
    return {ReadFileBytes(dir.File(TARGET)).size(), progressReports, allocations};
}

// ".NAME.k.tmp" for a slot, or ".NAME.XXXXXX.tmp".
bool IsTemporaryNameOf(const std::string &entry, const std::string &target) {
    const std::string head = "." + target + ".";
    return (entry.size() == head.size() + 1 + 4 || entry.size() == head.size() + 6 + 4) &&
           entry.compare(0, head.size(), head) == 0 && entry.compare(entry.size() - 4, 4, ".tmp") == 0;
}

}  // namespace

TEST(WriteReplacement, EveryFailureLeavesTheTargetAsItWasAndNothingBesideIt) {
    HostBitmap bitmap = Noise(200, 100);
    const Whole whole = WholeWrite(bitmap);
    ASSERT_GT(whole.bytes, 15000u);
    ASSERT_GT(whole.reports, 10u);
    ASSERT_EQ(2u, whole.allocations) << "the temporary name and the hash block";
    struct Case {
        const char *name;
        int16_t status;         // with a target
        int16_t statusWithout;  // without one
        Attempt attempt;
    };
    std::vector<Case> cases = {
        // The medium holds part of the new file: a short or refused store, found by the write or
        // when the platform stores what it held back, at the latest at the close.
        {"the medium fills inside the header", ERR_DISK_FULL, ERR_DISK_FULL, {300}},
        {"the medium fills inside the image data", ERR_DISK_FULL, ERR_DISK_FULL, {5000}},
        {"the last byte cannot be stored", ERR_DISK_FULL, ERR_DISK_FULL, {whole.bytes - 1}},
        {"the system refuses the writes", ERR_PERMISSION, ERR_PERMISSION, {0, 0, 0, false, true}},
        {"the close fails", ERR_PARAM, ERR_PARAM, {0, 0, 0, true}},
        {"cancelled at the first report", ERR_CANCELLED, ERR_CANCELLED, {0, 1}},
        {"cancelled at a middle report", ERR_CANCELLED, ERR_CANCELLED, {0, whole.reports / 2}},
        // Without a target the folder is what the caller may not write: nothing can be created.
        {"the caller may not write the target", ERR_PERMISSION, ERR_OPEN_TARGET, {0, 0, 0, false, false, true}},
    };
    static const char *const ALLOCATIONS[] = {"the temporary name cannot be allocated",
                                              "the hash block cannot be allocated"};
    for (uint32_t k = 1; k <= whole.allocations; ++k) {
        Attempt attempt;
        attempt.failAllocation = k;
        cases.push_back({ALLOCATIONS[k - 1], ERR_NO_MEMORY, ERR_NO_MEMORY, attempt});
    }
    const std::vector<uint8_t> old = OldBytes();
    for (const Case &c : cases) {
        for (const bool withTarget : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withTarget ? ", with a target" : ", without a target"));
            TempDir dir;
            const std::string path = dir.File(TARGET);
            if (withTarget) WriteFileBytes(path, old);
            if (c.attempt.unprivileged) {
                if (withTarget) {
                    // A folder anyone may write: replacing the file there needs no right to the file.
                    ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
                    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), ::geteuid() == 0 ? 0777 : 0700));
                } else {
                    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), ::geteuid() == 0 ? 0755 : 0500));
                }
            }
            const std::vector<std::string> before = DirectoryEntries(dir.Path());
            const Result result = WriteInChild(path, bitmap.Whole(), c.attempt);
            ::chmod(dir.Path().c_str(), 0700);
            ASSERT_TRUE(result.reported) << "the child did not finish: exit " << result.exitCode << ", signal "
                                         << result.signal;
            EXPECT_EQ(withTarget ? c.status : c.statusWithout, result.report.status);
            if (withTarget) {
                EXPECT_EQ(old, ReadFileBytes(path)) << "the target's bytes";
            } else {
                EXPECT_FALSE(FileExists(path));
            }
            EXPECT_EQ(before, DirectoryEntries(dir.Path())) << "a temporary file was left";
            EXPECT_EQ(-1, result.report.handle);
        }
    }
}

TEST(WriteReplacement, AKilledWriteLeavesTheTargetWholeAndNothingThatOutlivesTheNextWrite) {
    // Some 150 KB: past the platform's write buffer, so that part of the stream is stored by then.
    HostBitmap bitmap = Noise(400, 300);
    const Whole whole = WholeWrite(bitmap);
    const std::vector<uint8_t> old = OldBytes();
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a file system without unnamed files" : "unnamed files");
        TempDir dir;
        const std::string path = dir.File(TARGET);
        WriteFileBytes(path, old);
        Attempt attempt;
        attempt.cancelAtReport = whole.reports / 2;
        attempt.kill = true;
        attempt.named = named;
        // Kill after kill: each write clears what the one before left, so one file at most stays.
        for (int round = 0; round < 10; ++round) {
            const Result result = WriteInChild(path, bitmap.Whole(), attempt);
            ASSERT_FALSE(result.reported);
            ASSERT_EQ(SIGKILL, result.signal);
            EXPECT_EQ(old, ReadFileBytes(path));
            const std::vector<std::string> entries = DirectoryEntries(dir.Path());
            if (!named) {
                // The new file had no name yet: nothing outlives the process.
                EXPECT_EQ(std::vector<std::string>{TARGET}, entries);
                continue;
            }
            // A dot file named after the target holds the part of the stream written so far.
            ASSERT_EQ(2u, entries.size());
            const std::string &leftover = entries[0] == TARGET ? entries[1] : entries[0];
            EXPECT_EQ("." + std::string(TARGET) + ".0.tmp", leftover);
            const std::vector<uint8_t> part = ReadFileBytes(dir.File(leftover));
            EXPECT_LT(part.size(), whole.bytes);
            if (round == 0)
                std::printf("left behind: %s, %zu of %zu bytes\n", leftover.c_str(), part.size(), whole.bytes);
        }
        // The next write that ends removes what the last kill left.
        attempt = Attempt{};
        attempt.named = named;
        const Result result = WriteInChild(path, bitmap.Whole(), attempt);
        ASSERT_TRUE(result.reported);
        EXPECT_EQ(ERR_NONE, result.report.status);
        EXPECT_EQ(std::vector<std::string>{TARGET}, DirectoryEntries(dir.Path()));
        EXPECT_EQ(whole.bytes, ReadFileBytes(path).size());
    }
}

namespace {

struct FullReport {
    int16_t status;
    bool targetKept;     // the target's bytes as before, or still no target
    bool nothingBeside;  // the folder's names as before
};
constexpr int NOT_MOUNTED = 77;

// In a child: a tmpfs of 64 KiB in a mount namespace of its own, so that nothing outlives the
// child; a target of targetBytes in it (none for 0), then a write of bitmap over it.
bool WriteOnSmallFileSystem(const std::string &mountPoint, size_t targetBytes, HostBitmap &bitmap, FullReport *out,
                            bool *mounted) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return false;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        __real_close(pipeFds[0]);
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
            ::_exit(NOT_MOUNTED);
        }
        const std::string path = mountPoint + "/" + TARGET;
        std::vector<uint8_t> old(targetBytes);
        for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + 1);
        if (targetBytes != 0) WriteFileBytes(path, old);
        const std::vector<std::string> before = DirectoryEntries(mountPoint);
        Channel channel(path);
        BitmapRequest request = bitmap.Whole();
        FullReport report;
        std::memset(&report, 0, sizeof report);
        report.status = WRITEBITMAP(&request, channel.Handle(), nullptr);
        report.targetKept = targetBytes != 0 ? ReadFileBytes(path) == old : !FileExists(path);
        report.nothingBeside = DirectoryEntries(mountPoint) == before;
        const bool sent = __real_write(pipeFds[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        ::_exit(sent ? 0 : 4);
    }
    __real_close(pipeFds[1]);
    const bool got = child > 0 && ::read(pipeFds[0], out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
    __real_close(pipeFds[0]);
    int wstatus = 0;
    if (child > 0) ::waitpid(child, &wstatus, 0);
    *mounted = !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == NOT_MOUNTED);
    return got;
}

}  // namespace

TEST(WriteReplacement, AFullFileSystemLeavesTheTargetAsItWas) {
    HostBitmap small = Noise(200, 100);  // some 28 KB written
    HostBitmap large = Noise(400, 300);  // some 165 KB: never fits
    const struct {
        const char *name;
        size_t targetBytes;
        HostBitmap *bitmap;
        int16_t status;
    } cases[] = {
        {"no target, a file larger than the medium", 0, &large, ERR_DISK_FULL},
        {"a small target, a file larger than the medium", 3000, &large, ERR_DISK_FULL},
        // The new file would fit alone, but not beside the old one, which it may only replace whole.
        {"a target of 40000 bytes and a new file of 28 KB", 40000, &small, ERR_DISK_FULL},
        {"a small target and a new file that fits beside it", 3000, &small, ERR_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string mountPoint = dir.File("small");
        ASSERT_EQ(0, ::mkdir(mountPoint.c_str(), 0700));
        FullReport report{};
        bool mounted = true;
        const bool reported = WriteOnSmallFileSystem(mountPoint, c.targetBytes, *c.bitmap, &report, &mounted);
        if (!mounted)
            GTEST_SKIP() << "no tmpfs can be mounted here (needs root and a mount namespace); "
                            "the file size limit cases stand in for a full medium";
        ASSERT_TRUE(reported) << "the child did not finish";
        EXPECT_EQ(c.status, report.status);
        EXPECT_EQ(c.status != ERR_NONE, report.targetKept) << "kept after a failure, replaced after success";
        EXPECT_TRUE(report.nothingBeside) << "a temporary file was left";
    }
}

namespace {

// What the progress function saw of the folder during the write.
struct Witness {
    std::string path;
    std::string folder;
    std::vector<uint8_t> target;       // the target's bytes at the first report
    std::vector<std::string> entries;  // the folder's names then
    bool temporaryLocked = false;      // a temporary file beside it was held by the write
    bool looked = false;
};
Witness *witness = nullptr;

int32_t GIFFILTER_CALL Look(int32_t, int32_t) {
    if (witness == nullptr || witness->looked) return 0;
    witness->looked = true;
    witness->target = ReadFileBytes(witness->path);
    witness->entries = DirectoryEntries(witness->folder);
    for (const std::string &entry : witness->entries) {
        if (!IsTemporaryNameOf(entry, TARGET)) continue;
        const int fd = ::open((witness->folder + "/" + entry).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        witness->temporaryLocked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        __real_close(fd);
    }
    return 0;
}

}  // namespace

TEST(WriteReplacement, ReadersSeeTheOldFileUntilTheNewOneIsWhole) {
    HostBitmap bitmap = Noise(120, 80);
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a file system without unnamed files" : "unnamed files");
        TempDir dir;
        const std::string path = dir.File(TARGET);
        const std::vector<uint8_t> old = OldBytes();
        WriteFileBytes(path, old);
        ASSERT_EQ(0, ::chmod(path.c_str(), 0604));
        struct stat oldInfo {};
        ASSERT_EQ(0, ::stat(path.c_str(), &oldInfo));
        // A reader that opened the target before the write, and one that locked it.
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(0, ::flock(reader, LOCK_EX | LOCK_NB));
        Witness seen;
        seen.path = path;
        seen.folder = dir.Path();
        witness = &seen;
        refuseUnnamed = named;
        Channel channel(path);
        channel.Body()->lastError = ERR_END_OF_FILE;
        BitmapRequest request = bitmap.Whole();
        ProgressHook hook{Look, 0};
        const int16_t status = WRITEBITMAP(&request, channel.Handle(), &hook);
        refuseUnnamed = false;
        witness = nullptr;
        ASSERT_EQ(ERR_NONE, status);
        // During the write: the old bytes at the path; the new file has no name yet, or one beside
        // it that the write holds.
        EXPECT_EQ(old, seen.target);
        if (named) {
            ASSERT_EQ(2u, seen.entries.size());
            EXPECT_TRUE(seen.temporaryLocked);
        } else {
            EXPECT_EQ(std::vector<std::string>{TARGET}, seen.entries);
        }
        // Afterwards: the new file at the path with the old one's permissions, nothing beside it,
        // the channel closed and clear.
        EXPECT_EQ(std::vector<std::string>{TARGET}, DirectoryEntries(dir.Path()));
        EXPECT_EQ(-1, channel.FileHandle());
        EXPECT_EQ(ERR_NONE, channel.LastError());
        const PeerImage peer = PeerDecode(path);
        ASSERT_TRUE(peer.ok) << peer.error;
        EXPECT_EQ(120, peer.width);
        struct stat newInfo {};
        ASSERT_EQ(0, ::stat(path.c_str(), &newInfo));
        EXPECT_NE(oldInfo.st_ino, newInfo.st_ino);
        EXPECT_EQ(0604u, newInfo.st_mode & 07777);
        // The reader still reads the old file, whole.
        std::vector<uint8_t> got(old.size() + 1);
        EXPECT_EQ(static_cast<ssize_t>(old.size()), ::read(reader, got.data(), got.size()));
        got.resize(old.size());
        EXPECT_EQ(old, got);
        __real_close(reader);
    }
}

TEST(WriteReplacement, ANewFileIsMadeAsAnyNewFileIs) {
    HostBitmap bitmap = Noise(12, 8);
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a file system without unnamed files" : "unnamed files");
        TempDir dir;
        const std::string path = dir.File(TARGET);
        const mode_t mask = ::umask(027);
        refuseUnnamed = named;
        Channel channel(path);
        BitmapRequest request = bitmap.Whole();
        const int16_t status = WRITEBITMAP(&request, channel.Handle(), nullptr);
        refuseUnnamed = false;
        ::umask(mask);
        ASSERT_EQ(ERR_NONE, status);
        struct stat info {};
        ASSERT_EQ(0, ::stat(path.c_str(), &info));
        EXPECT_EQ(0640u, info.st_mode & 07777) << "0666 less the umask";
        EXPECT_EQ(::geteuid(), info.st_uid);
        EXPECT_EQ(std::vector<std::string>{TARGET}, DirectoryEntries(dir.Path()));
    }
}

TEST(WriteReplacement, ATargetTheCallerMayNotWriteIsRefusedUntouched) {
    HostBitmap bitmap = Noise(20, 10);
    const bool root = ::geteuid() == 0;
    const struct {
        const char *name;
        mode_t mode;
        bool needsRoot;  // a file of another owner: the suite makes one only as root
    } cases[] = {
        {"read-only", 0444, false},
        {"read-only with a folder anyone may write", 0444, true},
        {"another owner's file", 0644, true},
    };
    const std::vector<uint8_t> old = OldBytes();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("%s: not run, the suite is not running as root\n", c.name);
            continue;
        }
        TempDir dir;
        const std::string path = dir.File(TARGET);
        WriteFileBytes(path, old);
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
        // As root the write runs as nobody, who needs to reach the folder; the folder's own bits
        // let anyone create and remove files there, so only the file's bits stand in the way.
        if (root) {
            ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0777));
        }
        Attempt attempt;
        attempt.unprivileged = true;
        const Result result = WriteInChild(path, bitmap.Whole(), attempt);
        ::chmod(dir.Path().c_str(), 0700);
        ASSERT_TRUE(result.reported);
        EXPECT_EQ(ERR_PERMISSION, result.report.status);
        EXPECT_EQ(ERR_PERMISSION, result.report.lastError);
        EXPECT_EQ(-1, result.report.handle);
        EXPECT_EQ(old, ReadFileBytes(path));
        struct stat info {};
        ASSERT_EQ(0, ::stat(path.c_str(), &info));
        EXPECT_EQ(c.mode, info.st_mode & 0777);
        EXPECT_EQ(std::vector<std::string>{TARGET}, DirectoryEntries(dir.Path())) << "nothing created";
    }
}

TEST(WriteReplacement, ASymbolicLinkIsReplacedItselfAndWhatItNamedStays) {
    HostBitmap bitmap = Noise(16, 9);
    const std::vector<uint8_t> old = OldBytes();
    const struct {
        const char *name;
        const char *named;  // the link's target, made with the old bytes unless null
        mode_t mode;
    } cases[] = {
        {"a link to a file", "named.gif", 0644},
        {"a link to a file the caller may not write", "named.gif", 0444},
        {"a dangling link", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File(TARGET);
        const std::string named = dir.File("named.gif");
        if (c.named != nullptr) {
            WriteFileBytes(named, old);
            ASSERT_EQ(0, ::chmod(named.c_str(), c.mode));
        }
        ASSERT_EQ(0, ::symlink("named.gif", path.c_str()));
        Channel channel(path);
        BitmapRequest request = bitmap.Whole();
        ASSERT_EQ(ERR_NONE, WRITEBITMAP(&request, channel.Handle(), nullptr));
        struct stat info {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode)) << "the path holds the new file, no longer the link";
        EXPECT_TRUE(PeerDecode(path).ok);
        if (c.named != nullptr) {
            EXPECT_EQ(old, ReadFileBytes(named));
        } else {
            EXPECT_FALSE(FileExists(named));
        }
        const std::vector<std::string> expected =
            c.named != nullptr ? std::vector<std::string>{TARGET, "named.gif"} : std::vector<std::string>{TARGET};
        EXPECT_EQ(expected, DirectoryEntries(dir.Path()));
    }
}

TEST(WriteReplacement, PathsThatNameNoReplaceableFile) {
    HostBitmap bitmap = Noise(8, 8);
    TempDir dir;
    ASSERT_EQ(0, ::mkdir(dir.File("folder").c_str(), 0700));
    WriteFileBytes(dir.File("folder/inside.gif"), OldBytes());
    const struct {
        const char *name;
        std::string path;
        int16_t status;
    } cases[] = {
        // A directory cannot be replaced by a file: refused as a delete of it is refused.
        {"a directory", dir.File("folder"), ERR_PERMISSION},
        {"a directory named with a slash at the end", dir.File("folder") + "/", ERR_PERMISSION},
        {"a missing folder", dir.File("missing/x.gif"), ERR_OPEN_TARGET},
        // Nothing is made in the current folder for a path that names no file.
        {"an empty path", "", ERR_OPEN_TARGET},
        // The temporary name takes a shortened copy of a long name, so that it fits where the name fits.
        {"a name of 250 bytes", dir.File(std::string(250, 'n')), ERR_NONE},
    };
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, ::chdir(dir.Path().c_str()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = DirectoryEntries(dir.Path());
        Channel channel(c.path);
        BitmapRequest request = bitmap.Whole();
        EXPECT_EQ(c.status, WRITEBITMAP(&request, channel.Handle(), nullptr));
        EXPECT_EQ(-1, channel.FileHandle());
        std::vector<std::string> after = DirectoryEntries(dir.Path());
        if (c.status == ERR_NONE) {
            EXPECT_TRUE(PeerDecode(c.path).ok);
            ASSERT_EQ(0, ::unlink(c.path.c_str()));
            after = DirectoryEntries(dir.Path());
        }
        EXPECT_EQ(before, after);
        EXPECT_EQ(std::vector<std::string>{"inside.gif"}, DirectoryEntries(dir.File("folder")));
    }
    ASSERT_EQ(0, ::chdir(cwd));
}

namespace {

// A POSIX ACL as the kernel keeps it in system.posix_acl_access: the owner rw, user 1 rw, the
// owning group r, mask rw, others nothing; the group bits of the mode become the mask's.
std::vector<uint8_t> AccessAcl() {
    std::vector<uint8_t> acl;
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(2, 4);  // version
    const struct {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {
        {0x01, 6, 0xFFFFFFFF}, {0x02, 6, 1}, {0x04, 4, 0xFFFFFFFF}, {0x10, 6, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
    for (const auto &e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return acl;
}

std::vector<uint8_t> Attribute(const std::string &path, const char *name) {
    std::vector<uint8_t> value(4096);
    const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return value;
}

}  // namespace

TEST(WriteReplacement, TheNewFileKeepsTheOldOnesPermissionsOwnerAndAttributes) {
    HostBitmap bitmap = Noise(24, 16);
    const bool root = ::geteuid() == 0;
    const uid_t nobody = NobodyUid();
    const gid_t nogroup = NobodyGid();
    const struct {
        const char *name;
        bool needsRoot;
        mode_t mode;          // given to the old file
        bool owned;           // the old file belongs to nobody:nogroup
        bool writerIsNobody;  // the write runs as nobody, not as the suite's user
        bool attributes;      // the old file has an ACL and a user attribute
        mode_t expected;      // the new file's bits
        bool keepsOwner;      // the new file belongs to the old one's owner (else to the writer)
    } cases[] = {
        {"the caller's own private file", false, 0600, false, false, false, 0600, true},
        {"an unusual mode", false, 0604, false, false, false, 0604, true},
        {"set-ID bits are dropped", false, 06755, false, false, false, 0755, true},
        {"root rewrites a file of nobody's with an ACL and an attribute", true, 0640, true, false, true, 0660, true},
        {"root rewrites a read-only file", true, 0444, false, false, false, 0444, true},
        // Nobody may not give the file to root, but keeps its group and bits.
        {"another's file the writer's group may write", true, 0664, false, true, false, 0664, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("%s: not run, the suite is not running as root\n", c.name);
            continue;
        }
        TempDir dir;
        const std::string path = dir.File(TARGET);
        WriteFileBytes(path, OldBytes());
        if (c.owned) ASSERT_EQ(0, ::chown(path.c_str(), nobody, nogroup));
        // A file of root's that nobody's group may write, in a folder nobody may write.
        if (c.writerIsNobody) {
            ASSERT_EQ(0, ::chown(path.c_str(), 0, nogroup));
            ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0777));
        }
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
        const std::vector<uint8_t> acl = AccessAcl();
        const std::string comment = "kept with the file";
        if (c.attributes) {
            if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
                ::setxattr(path.c_str(), "user.comment", comment.data(), comment.size(), 0) != 0) {
                std::printf("%s: not run, the file system keeps no ACLs or user attributes here\n", c.name);
                continue;
            }
        }
        struct stat old {};
        ASSERT_EQ(0, ::stat(path.c_str(), &old));
        Attempt attempt;
        attempt.unprivileged = c.writerIsNobody;
        const mode_t mask = ::umask(022);
        const Result result = WriteInChild(path, bitmap.Whole(), attempt);
        ::umask(mask);
        ::chmod(dir.Path().c_str(), 0700);
        ASSERT_TRUE(result.reported);
        ASSERT_EQ(ERR_NONE, result.report.status);
        struct stat now {};
        ASSERT_EQ(0, ::stat(path.c_str(), &now));
        EXPECT_NE(old.st_ino, now.st_ino) << "a new file";
        EXPECT_EQ(c.expected, now.st_mode & 07777);
        EXPECT_EQ(c.keepsOwner ? old.st_uid : nobody, now.st_uid);
        EXPECT_EQ(old.st_gid, now.st_gid);
        if (c.attributes) {
            EXPECT_EQ(Attribute(path, "system.posix_acl_access"), acl);
            const std::vector<uint8_t> kept = Attribute(path, "user.comment");
            EXPECT_EQ(comment, std::string(kept.begin(), kept.end()));
        }
        EXPECT_TRUE(PeerDecode(path).ok);
        EXPECT_EQ(std::vector<std::string>{TARGET}, DirectoryEntries(dir.Path()));
    }
}

TEST(WriteReplacement, AFileOfSeveralNamesIsReplacedAtThePathAloneAndItsOtherNamesKeepTheOldFile) {
    HostBitmap bitmap = Noise(10, 10);
    TempDir dir;
    const std::string path = dir.File(TARGET);
    const std::string other = dir.File("other-name.gif");
    WriteFileBytes(path, OldBytes());
    ASSERT_EQ(0, ::link(path.c_str(), other.c_str()));
    Channel channel(path);
    BitmapRequest request = bitmap.Whole();
    ASSERT_EQ(ERR_NONE, WRITEBITMAP(&request, channel.Handle(), nullptr));
    EXPECT_TRUE(PeerDecode(path).ok);
    EXPECT_EQ(OldBytes(), ReadFileBytes(other));
    struct stat info {};
    ASSERT_EQ(0, ::stat(other.c_str(), &info));
    EXPECT_EQ(1u, info.st_nlink);
}

TEST(WriteReplacement, WhatNoFileMayReplaceIsRefusedWithNothingCreated) {
    HostBitmap bitmap = Noise(8, 8);
    TempDir dir;
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(0, ::mkdir(dir.File("folder").c_str(), 0700));
    ASSERT_EQ(0, ::mkfifo(dir.File("pipe").c_str(), 0600));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.File("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
    // A device of root's own making: the null device's numbers, in the test's folder.
    const bool device = root && ::mknod(dir.File("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    for (const char *named : {"folder", "pipe", "socket", "null"}) {
        ASSERT_EQ(0, ::symlink(named, dir.File(std::string("link-to-") + named).c_str()));
    }
    std::vector<std::string> refused = {"folder",         "folder/",      "pipe",          "socket",
                                        "link-to-folder", "link-to-pipe", "link-to-socket"};
    if (device) {
        refused.push_back("null");
        refused.push_back("link-to-null");
    } else {
        std::printf("a device node: not run (needs root and a file system that keeps devices)\n");
    }
    const std::vector<std::string> before = DirectoryEntries(dir.Path());
    for (const std::string &name : refused) {
        SCOPED_TRACE(name);
        Channel channel(dir.File(name));
        BitmapRequest request = bitmap.Whole();
        EXPECT_EQ(ERR_PERMISSION, WRITEBITMAP(&request, channel.Handle(), nullptr));
        EXPECT_EQ(ERR_PERMISSION, channel.LastError());
        EXPECT_EQ(-1, channel.FileHandle());
        EXPECT_EQ(before, DirectoryEntries(dir.Path()));
        struct stat info {};
        ASSERT_EQ(0, ::lstat(dir.File(name).c_str(), &info));
        EXPECT_FALSE(S_ISREG(info.st_mode));
    }
    if (device) {
        struct stat info {};
        ASSERT_EQ(0, ::stat(dir.File("null").c_str(), &info));
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << "still the device";
    }
    ::close(listener);
}

TEST(WriteReplacement, ANameThatCannotExistIsRefusedBeforeAnythingIsWritten) {
    HostBitmap bitmap = Noise(300, 200);
    TempDir dir;
    // A folder path past the system's limit on paths, made in steps of 200 bytes.
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, ::chdir(dir.Path().c_str()));
    std::string deep = dir.Path();
    std::string nearLimit;  // the deepest of its folders with room for a short name only
    while (deep.size() < PATH_MAX + 100) {
        const std::string step(200, 'p');
        ASSERT_EQ(0, ::mkdir(step.c_str(), 0700));
        ASSERT_EQ(0, ::chdir(step.c_str()));
        if (deep.size() + 201 < PATH_MAX - 20) nearLimit = deep + "/" + step;
        deep += "/" + step;
    }
    ASSERT_EQ(0, ::chdir(cwd));
    // A path that fits, 5 bytes short of the limit, but whose temporary names beside it would not.
    const std::string tight = nearLimit + "/" + std::string(PATH_MAX - 5 - nearLimit.size() - 1, 't');
    ASSERT_EQ(static_cast<size_t>(PATH_MAX - 5), tight.size());
    const struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"a name of 256 bytes", dir.File(std::string(256, 'n'))},
        {"a path past the limit", deep + "/x.gif"},
        {"a path whose temporary names pass the limit", tight},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = DirectoryEntries(dir.Path());
        Channel channel(c.path);
        progressReports = 0;
        cancelAtReport = 0;
        ProgressHook hook{Progress, 0};
        BitmapRequest request = bitmap.Whole();
        EXPECT_EQ(ERR_OPEN_TARGET, WRITEBITMAP(&request, channel.Handle(), &hook));
        EXPECT_EQ(0u, progressReports) << "nothing was encoded";
        EXPECT_EQ(before, DirectoryEntries(dir.Path()));
    }
}

namespace {

std::atomic<bool> writeHeld{false};
std::atomic<bool> writeReleased{false};
int32_t GIFFILTER_CALL HoldAtFirstReport(int32_t, int32_t) {
    if (!writeHeld.exchange(true)) {
        while (!writeReleased.load()) std::this_thread::yield();
    }
    return 0;
}

std::string SlotOf(const TempDir &dir, int slot) {
    return dir.File("." + std::string(TARGET) + "." + std::to_string(slot) + ".tmp");
}

}  // namespace

TEST(WriteReplacement, LeftoversAreFoundByTheirNamesAndOnlyTheyAreRemoved) {
    HostBitmap first = Noise(40, 30);
    HostBitmap second = Noise(50, 20);
    const std::vector<uint8_t> gifStart = {'G', 'I', 'F', '8', '7', 'a', 1, 2, 3};
    const std::vector<uint8_t> notes = {'n', 'o', 't', 'e', 's'};
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a file system without unnamed files" : "unnamed files");
        TempDir dir;
        const std::string path = dir.File(TARGET);
        WriteFileBytes(path, OldBytes());
        // Left by killed writes in two slots, and a file of the user's that only looks like one.
        WriteFileBytes(SlotOf(dir, 1), gifStart);
        WriteFileBytes(SlotOf(dir, 3), {});
        WriteFileBytes(SlotOf(dir, 0), notes);
        refuseUnnamed = named;
        // A write held half-way, and a whole one of the same path meanwhile: neither takes the
        // other's new file for a leftover.
        writeHeld = false;
        writeReleased = false;
        int16_t heldStatus = -1;
        std::thread held([&] {
            Channel channel(path);
            BitmapRequest request = first.Whole();
            ProgressHook hook{HoldAtFirstReport, 0};
            heldStatus = WRITEBITMAP(&request, channel.Handle(), &hook);
        });
        while (!writeHeld.load()) std::this_thread::yield();
        {
            Channel channel(path);
            BitmapRequest request = second.Whole();
            EXPECT_EQ(ERR_NONE, WRITEBITMAP(&request, channel.Handle(), nullptr));
        }
        EXPECT_EQ(50, PeerDecode(path).width);
        writeReleased = true;
        held.join();
        refuseUnnamed = false;
        EXPECT_EQ(ERR_NONE, heldStatus);
        EXPECT_EQ(40, PeerDecode(path).width) << "the write that ended last";
        // The leftovers are gone; the user's file stays as it was.
        EXPECT_EQ(notes, ReadFileBytes(SlotOf(dir, 0)));
        std::vector<std::string> expected = {"." + std::string(TARGET) + ".0.tmp", TARGET};
        EXPECT_EQ(expected, DirectoryEntries(dir.Path()));
    }
}
