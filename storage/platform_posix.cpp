// POSIX counterparts of the platform calls: malloc behind blocks and scratch, shared file
// descriptors behind the channel. Within a file batch (one export's work) the file calls read
// ahead and coalesce writes for the ordinary file opened last, so that the channel's small reads
// and one-byte writes cost few system calls; built with GIFFILTER_UNBUFFERED, every call is one
// system call as it stands. A replacement is written to a file with no name where the file system
// makes them (O_TMPFILE), else under a temporary name, and takes the target's name by a rename
// once its bytes are on the disk.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "storage/platform.h"
#include "storage/storage.h"

// A block handle is the block's own address: locking never moves or fails.
void *PlatformBlockAlloc(uint32_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void *PlatformBlockLock(void *handle) { return handle; }
void PlatformBlockUnlock(void *) {}
void PlatformBlockFree(void *handle) { std::free(handle); }

void *PlatformScratchAlloc(uint32_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void PlatformScratchFree(void *memory) { std::free(memory); }

namespace {

// No lock is taken: a reader needs none, since every write builds a new file and moves it in
// whole, and a lock that someone else holds must never stop the module. file, when given,
// receives the descriptor's status: its type and identity.
int32_t OpenShared(const char *path, int access, struct stat *file = nullptr) {
    const int flags = access == 1 ? O_RDONLY : access == 2 ? O_WRONLY : O_RDWR;
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    // A channel names a file: a directory opens read-only on POSIX, but is no file to read.
    struct stat info;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (file != nullptr) *file = info;
    return fd;
}

DeleteOutcome OutcomeOf(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL: return DeleteOutcome::NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case ETXTBSY:
    case EISDIR: return DeleteOutcome::REFUSED;
    default: return DeleteOutcome::OTHER;
    }
}

int32_t ReadDirect(int32_t handle, void *buffer, uint16_t count) {
    ssize_t n;
    do {
        n = ::read(handle, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t WriteDirect(int32_t handle, const void *buffer, uint16_t count) {
    // One write call, as the handle-based call it stands for: a short count is reported, not retried.
    ssize_t n;
    do {
        n = ::write(handle, buffer, count);
    } while (n < 0 && errno == EINTR);
    // A medium that takes some bytes gives a short count, one that takes none fails: both are a
    // full medium, which the channel reports as a short write.
    if (n < 0 && (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)) return 0;
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int WhenceOf(int origin) { return origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1; }

int32_t SeekDirect(int32_t handle, int32_t offset, int origin) {
    const int whence = WhenceOf(origin);
    if (whence < 0) return -1;
    return ::lseek(handle, offset, whence) < 0 ? -1 : 0;
}

// Before a create or a delete: see the buffered layer below.
void BeforePathChange();
// Buffers a replacement's new descriptor within a batch.
void BindReplacement(int32_t handle);
// A replacement's descriptor goes back to plain calls with its pending bytes stored; false when
// they could not all be, *full telling whether for want of room.
bool SettleReplacement(int32_t handle, bool *full);
// A replacement's descriptor goes back to plain calls, its pending bytes dropped.
void DropReplacement(int32_t handle);

}  // namespace

int32_t PlatformCreate(const char *path) {
    BeforePathChange();
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
}

DeleteOutcome PlatformDelete(const char *path) {
    BeforePathChange();
    if (::unlink(path) == 0) return DeleteOutcome::DONE;
    return OutcomeOf(errno);
}

// ---- Replacing a file ----

namespace {

constexpr uint32_t NEW_FILE_MODE = 0666;  // less the umask, as for any file made new
constexpr char GIF_START[] = "GIF87a";    // how every file a write leaves behind begins
constexpr size_t GIF_START_BYTES = sizeof GIF_START - 1;

uint32_t FolderLength(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return static_cast<uint32_t>(slash != nullptr ? slash - path + 1 : 0);
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// "/proc/self/fd/N", the name by which a file with no name of its own is linked; buffer has room
// for 32 bytes. Made by hand: a formatted print costs more than the rest of a small write's setup.
const char *ProcName(int fd, char *buffer) {
    static constexpr char PREFIX[] = "/proc/self/fd/";
    std::memcpy(buffer, PREFIX, sizeof PREFIX - 1);
    char digits[12];
    int count = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char *out = buffer + sizeof PREFIX - 1;
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
    return buffer;
}

// Unlinking a file only needs its folder's permission: the file's own is asked here, with the
// caller's effective identity, as an open for writing would ask it.
bool MayNotWrite(const char *path) {
    if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) return false;
    return errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY;
}

// Removes the file at a slot name when it is a leftover: a file no running write holds (each
// holds its own with a shared lock), of one name, the caller's own (root's are all), and empty or
// beginning as every file a write makes begins, so that nothing else is ever taken for one. True
// when the name is free afterwards.
bool ClearLeftover(const char *name) {
    const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat info;
    struct stat now;
    bool cleared = false;
    const uid_t caller = ::geteuid();
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
        (info.st_uid == caller || caller == 0) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        char start[GIF_START_BYTES];
        const ssize_t n = ::pread(fd, start, sizeof start, 0);
        const bool ours = n == 0 || (n == static_cast<ssize_t>(GIF_START_BYTES) &&
                                     std::memcmp(start, GIF_START, GIF_START_BYTES) == 0);
        // Still the file at the name: unlinking removes the one that was checked.
        if (ours && ::lstat(name, &now) == 0 && SameFile(info, now)) cleared = ::unlink(name) == 0;
    }
    ::close(fd);
    return cleared;
}

// Where the file system makes files with no name that /proc can link: O_TMPFILE. Such a file
// needs no name until it is whole, so a write that is killed leaves nothing behind. Learnt once
// a thread, as /proc is there or not for the whole process.
thread_local int8_t procLinks;  // 0 not yet known, 1 yes, -1 no

bool UnnamedFilesLinkable() {
    if (procLinks == 0) procLinks = ::access("/proc/self/fd", X_OK) == 0 ? 1 : -1;
    return procLinks > 0;
}

// Whether linkat may link a descriptor itself (AT_EMPTY_PATH), which saves the walk through /proc:
// it takes a privilege most callers lack. Learnt once a thread.
thread_local int8_t emptyPathLinks;  // 0 not yet known, 1 yes, -1 no

// A link at to of the new file fd has open: from its own name (temporary), or from the descriptor
// where it has none. 0, or -1 with errno set.
int LinkNew(int fd, const char *temporary, const char *to) {
    if (temporary[0] != '\0') return ::linkat(AT_FDCWD, temporary, AT_FDCWD, to, 0);
    if (emptyPathLinks >= 0) {
        if (::linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0) {
            emptyPathLinks = 1;
            return 0;
        }
        // Without the privilege (which a process may also have given up since) the call answers
        // ENOENT or EPERM; /proc decides.
        if (errno != ENOENT && errno != EPERM) return -1;
    }
    char source[32];
    const int linked = ::linkat(AT_FDCWD, ProcName(fd, source), AT_FDCWD, to, AT_SYMLINK_FOLLOW);
    if (linked == 0) emptyPathLinks = -1;
    return linked;
}

// Gives the new file, which holds a shared lock, the first slot name of path that no running
// write holds, by a link (from temporary, its name, or from the descriptor when that is empty), and
// clears leftovers from every other slot; the slot's name goes to name. False when every slot is
// held or the file system makes no links here: the file then keeps the name it has.
bool TakeSlot(int fd, const char *temporary, const char *path, char *name) {
    const uint32_t folderLength = FolderLength(path);
    char slotName[PATH_MAX + TEMPORARY_NAME_EXTRA + 1];  // the target's inspection bounded the path
    bool taken = false;
    for (uint32_t slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        if (!SlotName(path, folderLength, slot, slotName)) return false;
        if (taken) {
            (void)ClearLeftover(slotName);
            continue;
        }
        if (LinkNew(fd, temporary, slotName) != 0) {
            if (errno != EEXIST) return false;  // no links here: the file keeps its name
            if (!ClearLeftover(slotName) || LinkNew(fd, temporary, slotName) != 0) {
                continue;  // held by a running write, or taken again meanwhile
            }
        }
        taken = true;
        std::strcpy(name, slotName);
    }
    return taken;
}

// A new file beside path under a drawn name, made with O_EXCL so that it is never a file that was
// there; with a shared lock, and moved to a slot name so that a later write finds it if this one is
// killed. -1 with nothing left behind when it cannot be made.
int32_t CreateNamed(const char *path, uint32_t mode, char *temporary) {
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The clock and the address of the caller's buffer (each thread has its own, and each process
    // its own layout) draw the names apart without a system call; O_EXCL decides the rest.
    uint64_t random = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 30 ^
                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(temporary)) << 16;
    const uint32_t folderLength = FolderLength(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!TemporaryName(path, folderLength, random, temporary)) return -1;
        const int fd = ::open(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Locked before it takes a slot's name, so that no other write takes it for a leftover.
        (void)::flock(fd, LOCK_SH);
        char slotName[PATH_MAX + TEMPORARY_NAME_EXTRA + 1];
        if (TakeSlot(fd, temporary, path, slotName)) {
            ::unlink(temporary);
            std::strcpy(temporary, slotName);
        }
        return fd;
    }
    return -1;
}

// Copies the old file's extended attributes (its POSIX ACL among them, which the kernel keeps as
// one) to the new file, except file capabilities, which are privileges as set-ID bits are. False
// when the old file has an ACL that the new one did not take. An ACL the new file inherited from
// its folder goes when the old file had none.
bool CopyAttributes(int fd, const char *path) {
    constexpr const char *ACL = "system.posix_acl_access";
    char small[1024];
    char *names = small;
    ssize_t length = ::llistxattr(path, small, sizeof small);
    if (length < 0 && errno == ERANGE) {
        const ssize_t needed = ::llistxattr(path, nullptr, 0);
        names = needed > 0 ? static_cast<char *>(std::malloc(static_cast<size_t>(needed))) : nullptr;
        length = names != nullptr ? ::llistxattr(path, names, static_cast<size_t>(needed)) : -1;
    }
    bool hadAcl = false;
    bool aclKept = true;
    char valueSmall[1024];
    for (ssize_t at = 0; length > 0 && at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char *name = names + at;
        if (std::strcmp(name, "security.capability") == 0) continue;
        const bool acl = std::strcmp(name, ACL) == 0;
        hadAcl = hadAcl || acl;
        char *value = valueSmall;
        ssize_t size = ::lgetxattr(path, name, valueSmall, sizeof valueSmall);
        if (size < 0 && errno == ERANGE) {
            const ssize_t needed = ::lgetxattr(path, name, nullptr, 0);
            value = needed > 0 ? static_cast<char *>(std::malloc(static_cast<size_t>(needed))) : nullptr;
            size = value != nullptr ? ::lgetxattr(path, name, value, static_cast<size_t>(needed)) : -1;
        }
        // An attribute the caller may not read or set (another's security label, say) is left.
        const bool set = size >= 0 && ::fsetxattr(fd, name, value, static_cast<size_t>(size), 0) == 0;
        if (acl && !set) aclKept = false;
        if (value != valueSmall) std::free(value);
    }
    if (names != small) std::free(names);
    if (!hadAcl) (void)::fremovexattr(fd, ACL);
    return aclKept;
}

// Gives the new file what the old one at path had: its extended attributes, its permission bits
// without set-ID bits, and its owner and group, or its group alone where the caller may not give
// the owner. Done before the new file takes the name, so that it is never more open than the old.
void CopyMetadata(int fd, const char *path, const struct stat &old) {
    mode_t mode = old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    // Without its ACL, the group bits (the ACL's mask) would open the file to the owning group.
    if (!CopyAttributes(fd, path)) mode &= ~static_cast<mode_t>(S_IRWXG);
    (void)::fchmod(fd, mode);
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

CommitOutcome CommitOutcomeOf(int error) {
    switch (OutcomeOf(error)) {
    case DeleteOutcome::NOT_FOUND: return CommitOutcome::NOT_FOUND;
    default: return CommitOutcome::REFUSED;
    }
}

// Unlinks name when it is still the file own describes: nothing else is ever removed.
void UnlinkIfSame(const char *name, const struct stat &own) {
    struct stat at;
    if (::lstat(name, &at) == 0 && SameFile(at, own)) ::unlink(name);
}

}  // namespace

TargetKind PlatformInspectTarget(const char *path, uint32_t *mode) {
    *mode = NEW_FILE_MODE;
    // The temporary names must fit beside it, within the system's limit on paths.
    if (std::strlen(path) + TEMPORARY_NAME_EXTRA >= PATH_MAX) return TargetKind::INVALID;
    struct stat info;
    // Nothing there, or no way to tell: the create and the move decide.
    if (::lstat(path, &info) != 0) return errno == ENAMETOOLONG ? TargetKind::INVALID : TargetKind::ABSENT;
    if (S_ISLNK(info.st_mode)) {
        // A link is replaced itself, and what it names is neither written nor copied from; but a
        // link to what no file may replace is refused as that is.
        struct stat named;
        if (::stat(path, &named) == 0 && !S_ISREG(named.st_mode)) return TargetKind::REFUSED;
        return TargetKind::EXISTING;
    }
    if (!S_ISREG(info.st_mode) || MayNotWrite(path)) return TargetKind::REFUSED;
    *mode = info.st_mode & 0777;
    return TargetKind::EXISTING;
}

int32_t PlatformCreateReplacement(const char *path, uint32_t mode, char *temporary) {
    temporary[0] = '\0';
    const uint32_t folderLength = FolderLength(path);
    if (path[folderLength] == '\0') return -1;  // names no file
    int fd = -1;
    if (UnnamedFilesLinkable()) {
        // The folder, as a path of its own, in the name's room for the moment.
        if (folderLength == 0) {
            std::strcpy(temporary, ".");
        } else {
            std::memcpy(temporary, path, folderLength);
            temporary[folderLength] = '\0';
        }
        fd = ::open(temporary, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        const int error = errno;
        temporary[0] = '\0';
        // A missing folder or one closed to the caller is the answer; a file system that makes no
        // unnamed files (EISDIR from kernels that do not know the flag) gets a named one.
        if (fd < 0 && error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return -1;
    }
    if (fd < 0) fd = CreateNamed(path, mode, temporary);
    if (fd >= 0) BindReplacement(fd);
    return fd;
}

CommitOutcome PlatformCommitReplacement(int32_t fd, char *temporary, const char *path) {
    bool full = false;
    struct stat own;
    if (!SettleReplacement(fd, &full) || ::fstat(fd, &own) != 0) {
        PlatformDiscardReplacement(fd, temporary);
        return full ? CommitOutcome::DISK_FULL : CommitOutcome::WRITE_FAILED;
    }
    // Where there is no file, the new one takes the path by a link, which never replaces one, and
    // with no flush: nothing existed there to lose. Its close is checked before it counts, and a
    // failed one leaves the path as empty as it was.
    if (LinkNew(fd, temporary, path) == 0) {
        if (temporary[0] != '\0') ::unlink(temporary);
        if (::close(fd) == 0) return CommitOutcome::DONE;
        UnlinkIfSame(path, own);
        return CommitOutcome::CLOSE_FAILED;
    }
    // A file system without links keeps the named file for a plain move.
    const bool noLinks = temporary[0] != '\0' && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK);
    if (errno != EEXIST && !noLinks) {
        const CommitOutcome outcome = CommitOutcomeOf(errno);
        PlatformDiscardReplacement(fd, temporary);
        return outcome;
    }

    // A file is there: the new one takes its permissions, owner and attributes, and its bytes reach
    // the disk before it takes the name, so that a system that stops at any moment keeps the old
    // file or the new one whole.
    struct stat old;
    if (::lstat(path, &old) == 0) {
        if (S_ISREG(old.st_mode)) {
            CopyMetadata(fd, path, old);
        } else if (!S_ISLNK(old.st_mode)) {
            // Something no file may replace took the path meanwhile.
            PlatformDiscardReplacement(fd, temporary);
            return CommitOutcome::REFUSED;
        }
    }
    if (::fdatasync(fd) != 0) {
        const bool noRoom = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
        PlatformDiscardReplacement(fd, temporary);
        return noRoom ? CommitOutcome::DISK_FULL : CommitOutcome::WRITE_FAILED;
    }
    if (temporary[0] == '\0') {
        // An unnamed file needs a name to be moved: a slot's, held by a shared lock, or a drawn one
        // when every slot is held, for the moment of the move.
        (void)::flock(fd, LOCK_SH);
        if (!TakeSlot(fd, "", path, temporary)) {
            uint64_t draw = static_cast<uint64_t>(own.st_ino) << 20 ^ static_cast<uint64_t>(own.st_dev);
            bool named = false;
            for (int attempt = 0; attempt < 100 && !named; ++attempt) {
                if (!TemporaryName(path, FolderLength(path), draw, temporary)) break;
                named = LinkNew(fd, "", temporary) == 0;
                if (!named && errno != EEXIST) break;
            }
            if (!named) {
                temporary[0] = '\0';
                PlatformDiscardReplacement(fd, temporary);
                return CommitOutcome::WRITE_FAILED;
            }
        }
    }
    // The lock passes to a second descriptor, so that the close is checked before the move while
    // the name stays held; only the file this write made is ever moved.
    const int lock = ::open(temporary, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held;
    const bool ours = lock >= 0 && ::fstat(lock, &held) == 0 && SameFile(held, own);
    if (ours) (void)::flock(lock, LOCK_SH);
    if (::close(fd) != 0 || !ours) {
        UnlinkIfSame(temporary, own);
        if (lock >= 0) ::close(lock);
        return ours ? CommitOutcome::CLOSE_FAILED : CommitOutcome::WRITE_FAILED;
    }
    const bool moved = ::rename(temporary, path) == 0;
    const int error = errno;
    if (!moved) UnlinkIfSame(temporary, own);
    ::close(lock);
    return moved ? CommitOutcome::DONE : CommitOutcomeOf(error);
}

void PlatformDiscardReplacement(int32_t fd, const char *temporary) {
    if (fd < 0) return;
    DropReplacement(fd);
    struct stat own;
    if (temporary[0] != '\0' && ::fstat(fd, &own) == 0) UnlinkIfSame(temporary, own);
    ::close(fd);
}

#if defined(GIFFILTER_UNBUFFERED)

int32_t PlatformOpen(const char *path, int access) { return OpenShared(path, access); }
int32_t PlatformClose(int32_t handle) { return ::close(handle) == 0 ? 0 : -1; }
int32_t PlatformRead(int32_t handle, void *buffer, uint16_t count) { return ReadDirect(handle, buffer, count); }
int32_t PlatformWrite(int32_t handle, const void *buffer, uint16_t count) { return WriteDirect(handle, buffer, count); }
int32_t PlatformSeek(int32_t handle, int32_t offset, int origin) { return SeekDirect(handle, offset, origin); }

void PlatformBatchBegin() {}
int16_t PlatformBatchEnd() { return ERR_NONE; }

namespace {
void BeforePathChange() {}
void BindReplacement(int32_t) {}
bool SettleReplacement(int32_t, bool *) { return true; }
void DropReplacement(int32_t) {}
}  // namespace

#else

namespace {

// One buffer serves the bound descriptor, holding either bytes read ahead or bytes not yet
// written, never both. 64 KiB takes a whole ChannelWrite or ChannelRead count (at most 65535).
constexpr uint32_t FILE_BUFFER_BYTES = 65536;
// A refill after a jump reads this much; sequential refills double it up to the whole buffer, so
// that scattered short reads of a large file do not pull in 64 KiB each.
constexpr uint32_t FIRST_READ_AHEAD = 4096;
// A file opened read-only also keeps its first FILE_BUFFER_BYTES, read at the open, for the whole
// batch: the steps of a read come back to its start (the screen, the colour tables, the
// extensions) after the decode has streamed past it, and a file no larger takes one read in all.

enum class WriteFailure : uint8_t { NONE, DISK_FULL, PERMISSION };

struct FileBuffer {
    int32_t depth;              // nesting of PlatformBatchBegin; buffering only while above 0
    bool bound;                 // an ordinary file opened in this batch is buffered
    bool writable;              // it was opened with write access
    bool holdsWrites;           // buffer holds pending bytes, else read-ahead
    WriteFailure failure;       // a store of this descriptor failed; its later writes fail at once
    WriteFailure batchFailure;  // the first store that failed in the batch, for PlatformBatchEnd
    int32_t handle;
    int64_t position;        // where a plain descriptor would stand
    int64_t kernelPosition;  // where the kernel's stands: pread and pwrite leave it
    int64_t bufferStart;     // file offset of buffer[0]
    uint32_t bufferLength;
    uint32_t readAhead;
    bool replacement;     // a replacement's new file: committed or discarded, its position unused
    uint32_t headLength;  // bytes of the file's start in head; 0 for a writable descriptor
    int64_t fileEnd;      // where a read found the read-only file to end; -1 until one did
    uint8_t buffer[FILE_BUFFER_BYTES];
    uint8_t head[FILE_BUFFER_BYTES];
};

// Set by PlatformOpen inside a batch, used by the file calls on that descriptor, dropped by its
// close and by PlatformBatchEnd. Holds nothing from one export to the next.
thread_local FileBuffer fileBuffer;

// The calling thread's buffer, found once per platform call and handed to the helpers below.
FileBuffer &ThreadBuffer() { return *Opaque(&fileBuffer); }

bool IsBuffered(const FileBuffer &file, int32_t handle) { return file.bound && file.handle == handle; }

// A write answer that the channel turns into the failure: a short count is ERR_DISK_FULL, -1 is
// ERR_PERMISSION.
int32_t FailedWriteAnswer(WriteFailure failure) { return failure == WriteFailure::DISK_FULL ? 0 : -1; }

// Stores the pending bytes at their own offset. A failure is kept for the descriptor's next write
// and for the batch's end; the position stays just past the bytes that were stored.
void Flush(FileBuffer &file) {
    if (!file.holdsWrites) return;  // read-ahead stays
    file.holdsWrites = false;
    if (file.bufferLength == 0) return;
    ssize_t n;
    do {
        n = ::pwrite(file.handle, file.buffer, file.bufferLength, file.bufferStart);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(file.bufferLength)) {
        const bool noRoom = n >= 0 || errno == ENOSPC || errno == EFBIG || errno == EDQUOT;
        file.failure = noRoom ? WriteFailure::DISK_FULL : WriteFailure::PERMISSION;
        if (file.batchFailure == WriteFailure::NONE) file.batchFailure = file.failure;
        file.position = file.bufferStart + (n > 0 ? n : 0);
    }
    file.bufferLength = 0;
}

// Leaves the bound descriptor as plain calls would have: nothing pending, the kernel's position at
// the logical one. The descriptor itself stays open and goes back to plain calls.
void Settle(FileBuffer &file) {
    if (!file.bound) return;
    Flush(file);
    if (file.kernelPosition != file.position && !file.replacement) ::lseek(file.handle, file.position, SEEK_SET);
    file.bound = false;
    file.bufferLength = 0;
    file.headLength = 0;
}

ssize_t ReadAt(const FileBuffer &file, void *target, size_t count) {
    ssize_t n;
    do {
        n = ::pread(file.handle, target, count, file.position);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A create truncates and a delete removes a file that read-ahead may hold: drop it, and store
// pending bytes first so that changes reach the disk in the calls' order.
void BeforePathChange() {
    FileBuffer &file = ThreadBuffer();
    if (!file.bound) return;
    Flush(file);
    file.bufferLength = 0;
    file.headLength = 0;
    file.fileEnd = -1;
}

// Buffers fd, an ordinary file just opened within a batch, from its first byte. One descriptor is
// buffered at a time: the caller has settled an earlier one, which goes back to plain calls.
void Bind(FileBuffer &file, int32_t fd, int access) {
    file.bound = true;
    file.writable = access != 1;
    file.holdsWrites = false;
    file.failure = WriteFailure::NONE;
    file.handle = fd;
    file.position = 0;
    file.kernelPosition = 0;
    file.bufferStart = 0;
    file.bufferLength = 0;
    file.readAhead = FIRST_READ_AHEAD;
    file.replacement = false;
    file.headLength = 0;
    file.fileEnd = -1;
}

void BindReplacement(int32_t handle) {
    FileBuffer &file = ThreadBuffer();
    if (file.depth == 0) return;
    Settle(file);
    Bind(file, handle, 3);
    file.replacement = true;
}

bool SettleReplacement(int32_t handle, bool *full) {
    FileBuffer &file = ThreadBuffer();
    if (!IsBuffered(file, handle)) return true;
    Flush(file);
    const WriteFailure failure = file.failure;
    file.bound = false;
    file.bufferLength = 0;
    *full = failure == WriteFailure::DISK_FULL;
    return failure == WriteFailure::NONE;
}

void DropReplacement(int32_t handle) {
    FileBuffer &file = ThreadBuffer();
    if (!IsBuffered(file, handle)) return;
    file.bound = false;
    file.holdsWrites = false;
    file.bufferLength = 0;
}

// A read-only open within a batch: the file's head is read at once, and tells what the file is,
// in place of a status: a directory refuses it, and a descriptor without positions (a pipe or the
// like) goes to plain calls.
int32_t OpenForReading(FileBuffer &file, const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    Settle(file);
    ssize_t n;
    do {
        n = ::pread(fd, file.head, FILE_BUFFER_BYTES, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EISDIR) return fd;
        ::close(fd);
        return -1;
    }
    Bind(file, fd, 1);
    file.headLength = static_cast<uint32_t>(n);
    if (n < static_cast<ssize_t>(FILE_BUFFER_BYTES)) file.fileEnd = n;
    // Reading on from the head's end is sequential: the first refill takes the whole buffer.
    file.readAhead = FILE_BUFFER_BYTES;
    file.bufferStart = n;
    return fd;
}

}  // namespace

void PlatformBatchBegin() { ++ThreadBuffer().depth; }

int16_t PlatformBatchEnd() {
    FileBuffer &file = ThreadBuffer();
    if (file.depth == 0 || --file.depth > 0) return ERR_NONE;
    Settle(file);
    const WriteFailure failure = file.batchFailure;
    file.batchFailure = WriteFailure::NONE;
    file.failure = WriteFailure::NONE;
    if (failure == WriteFailure::NONE) return ERR_NONE;
    return failure == WriteFailure::DISK_FULL ? ERR_DISK_FULL : ERR_PERMISSION;
}

int32_t PlatformOpen(const char *path, int access) {
    FileBuffer &file = ThreadBuffer();
    if (file.depth == 0) return OpenShared(path, access);
    if (access == 1) return OpenForReading(file, path);
    struct stat info;
    const int32_t fd = OpenShared(path, access, &info);
    // Only ordinary files have the positions that pread and pwrite need; anything else gets plain
    // calls, as does everything outside a batch.
    if (fd < 0 || !S_ISREG(info.st_mode)) return fd;
    Settle(file);
    Bind(file, fd, access);
    return fd;
}

int32_t PlatformClose(int32_t handle) {
    FileBuffer &file = ThreadBuffer();
    if (IsBuffered(file, handle)) {
        // A store that fails here is answered by PlatformBatchEnd: the descriptor is released
        // either way, so that the channel never keeps a number the kernel may hand out again.
        Flush(file);
        file.bound = false;
        file.bufferLength = 0;
    }
    return ::close(handle) == 0 ? 0 : -1;
}
int32_t PlatformRead(int32_t handle, void *buffer, uint16_t count) {
    FileBuffer &file = ThreadBuffer();
    if (!IsBuffered(file, handle)) return ReadDirect(handle, buffer, count);
    Flush(file);
    uint8_t *target = static_cast<uint8_t *>(buffer);
    uint32_t delivered = 0;
    bool ended = false;
    // As one plain read of an ordinary file: the whole count unless the file ends first. Nothing
    // the batch has read is read from the system again, and nothing past the end the file showed.
    while (delivered < count) {
        const uint32_t wanted = count - delivered;
        if (file.position < file.headLength) {
            const uint32_t available = file.headLength - static_cast<uint32_t>(file.position);
            const uint32_t n = wanted < available ? wanted : available;
            std::memcpy(target + delivered, file.head + file.position, n);
            file.position += n;
            delivered += n;
            continue;
        }
        if (file.fileEnd >= 0 && file.position >= file.fileEnd) break;
        const int64_t bufferEnd = file.bufferStart + file.bufferLength;
        if (file.position >= file.bufferStart && file.position < bufferEnd) {
            const uint32_t available = static_cast<uint32_t>(bufferEnd - file.position);
            const uint32_t n = wanted < available ? wanted : available;
            std::memcpy(target + delivered, file.buffer + (file.position - file.bufferStart), n);
            file.position += n;
            delivered += n;
            continue;
        }
        if (ended) break;
        if (file.position == bufferEnd) {
            if (file.readAhead < FILE_BUFFER_BYTES) file.readAhead *= 2;
        } else {
            file.readAhead = FIRST_READ_AHEAD;
        }
        // A request as large as the read-ahead goes straight to the caller's buffer.
        const bool direct = wanted >= file.readAhead;
        const size_t asked = direct ? wanted : file.readAhead;
        const ssize_t n = ReadAt(file, direct ? target + delivered : file.buffer, asked);
        if (n < 0) return delivered != 0 ? static_cast<int32_t>(delivered) : -1;
        ended = static_cast<size_t>(n) < asked;
        // A read-only file is held as it was: where it ended once, it ends.
        if (ended && !file.writable) file.fileEnd = file.position + n;
        if (direct) {
            file.position += n;
            delivered += static_cast<uint32_t>(n);
        } else if (n > 0) {
            // Nothing read leaves the buffer as it was.
            file.bufferStart = file.position;
            file.bufferLength = static_cast<uint32_t>(n);
        }
        if (n == 0) break;
    }
    return static_cast<int32_t>(delivered);
}

int32_t PlatformWrite(int32_t handle, const void *buffer, uint16_t count) {
    FileBuffer &file = ThreadBuffer();
    if (!IsBuffered(file, handle)) return WriteDirect(handle, buffer, count);
    if (!file.writable) {
        // Open for reading only: the kernel refuses it as it refuses any write on this descriptor.
        ssize_t n;
        do {
            n = ::pwrite(handle, buffer, count, file.position);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : static_cast<int32_t>(n);
    }
    if (file.failure != WriteFailure::NONE) return FailedWriteAnswer(file.failure);
    if (count == 0) return 0;
    if (!file.holdsWrites) {
        file.bufferLength = 0;  // read-ahead makes way
        file.holdsWrites = true;
    }
    if (file.bufferLength + count > FILE_BUFFER_BYTES) {
        Flush(file);
        if (file.failure != WriteFailure::NONE) return FailedWriteAnswer(file.failure);
        file.holdsWrites = true;
    }
    if (file.bufferLength == 0) file.bufferStart = file.position;
    std::memcpy(file.buffer + file.bufferLength, buffer, count);
    file.bufferLength += count;
    file.position += count;
    return count;
}

int32_t PlatformSeek(int32_t handle, int32_t offset, int origin) {
    FileBuffer &file = ThreadBuffer();
    if (!IsBuffered(file, handle)) return SeekDirect(handle, offset, origin);
    if (WhenceOf(origin) < 0) return -1;
    Flush(file);
    if (origin != 2) {
        // The position is ours to keep: a seek that the kernel would accept moves it with no call.
        const int64_t target = (origin == 0 ? 0 : file.position) + offset;
        if (target < 0) return -1;
        file.position = target;
        return 0;
    }
    const off_t result = ::lseek(handle, offset, SEEK_END);
    if (result < 0) return -1;
    file.position = result;
    file.kernelPosition = result;
    return 0;
}

#endif
