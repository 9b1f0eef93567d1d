// POSIX counterparts of the platform calls: malloc behind blocks and scratch, file descriptors
// with an exclusive flock behind the channel. Within a file batch (one export's work) the file
// calls read ahead and coalesce writes for the ordinary file opened last, so that the channel's
// small reads and one-byte writes cost few system calls; built with GIFFILTER_UNBUFFERED, every
// call is one system call as it stands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// file, when given, receives the descriptor's status: its type and identity.
int32_t OpenExclusive(const char *path, int access, struct stat *file = nullptr) {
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
    // Exclusive use: a second opener of the same file, in this process or another, is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A new file at a temporary name beside path, made with O_EXCL so that it is never a file that
// was there (and an ordinary file); mode 0666 less the umask, as a created target had. Opened
// read-write and locked like any other. -1 with nothing left behind when it cannot be made.
int32_t CreateExclusive(const char *path, char *temporary) {
    const char *slash = std::strrchr(path, '/');
    const auto folderLength = static_cast<uint32_t>(slash != nullptr ? slash - path + 1 : 0);
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The clock and the address of the caller's buffer (each thread has its own, and each process
    // its own layout) draw the names apart without a system call; O_EXCL decides the rest.
    uint64_t random = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 30 ^
                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(temporary)) << 16;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!TemporaryName(path, folderLength, random, temporary)) return -1;
        const int fd = ::open(temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            ::unlink(temporary);
            return -1;
        }
        return fd;
    }
    return -1;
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

// The move behind PlatformReplace; existing says whether a file was found at the path.
DeleteOutcome MoveOver(const char *temporary, const char *path, bool existing) {
    BeforePathChange();
#if defined(RENAME_EXCHANGE)
    // A rename over an existing file makes ext4 start writing the new file out at once, which costs
    // more than encoding a small image. Exchanging the two names and removing the old file under
    // the temporary one is as atomic for readers and costs what the old file's delete did; like
    // that delete and create, it forces nothing to the disk.
    if (existing && ::renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
        if (::unlink(temporary) == 0) return DeleteOutcome::DONE;
        // What came out is no file: a directory took the path meanwhile. It goes back.
        const int error = errno;
        ::renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_EXCHANGE);
        return OutcomeOf(error);
    }
    // No file at the path, or a file system that cannot exchange: a plain move.
#else
    (void)existing;
#endif
    if (::rename(temporary, path) == 0) return DeleteOutcome::DONE;
    return OutcomeOf(errno);
}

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

namespace {

// A shared hold on fd's file for a claim: the channels' exclusive opens are refused, while writers
// of one path may each hold it.
int32_t HoldForClaim(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return CLAIM_HELD;
    }
    return fd;
}

// Unlinking a file only needs its folder's permission: the file's own is asked here, with the
// caller's effective identity, as an open for writing would ask it.
bool MayNotWrite(const char *path) {
    if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) return false;
    return errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY;
}

}  // namespace

int32_t PlatformClaim(const char *path, bool *refused) {
    *refused = false;
    struct stat info;
    // Nothing there, or no way to tell: nothing to hold, and the create and the move decide.
    if (::lstat(path, &info) != 0) return NO_CLAIM;
    if (S_ISDIR(info.st_mode)) {
        *refused = true;
        return NO_CLAIM;
    }
    if (S_ISLNK(info.st_mode)) {
        // A link is replaced itself, as a delete and a create replaced it; what it names is not
        // written, but held when it is a file. Non-blocking, so that a pipe or a device it names
        // is no reason to wait.
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return NO_CLAIM;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return NO_CLAIM;
        }
        return HoldForClaim(fd);
    }
    // Only ordinary files are held; anything else is not opened at all.
    int32_t claim = NO_CLAIM;
    if (S_ISREG(info.st_mode)) {
        // Not through a link put there since the status: that is no file to hold.
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) claim = HoldForClaim(fd);
        if (claim == CLAIM_HELD) return CLAIM_HELD;
    }
    *refused = MayNotWrite(path);
    if (*refused) PlatformRelease(claim);
    return *refused ? NO_CLAIM : claim;
}

void PlatformRelease(int32_t claim) {
    if (claim >= 0) ::close(claim);
}

DeleteOutcome PlatformReplace(const char *temporary, const char *path, int32_t claim) {
    // The old file stays held until its name is gone: an open of the path in between is refused.
    const DeleteOutcome outcome = MoveOver(temporary, path, claim >= 0);
    PlatformRelease(claim);
    return outcome;
}

#if defined(GIFFILTER_UNBUFFERED)

int32_t PlatformOpen(const char *path, int access) { return OpenExclusive(path, access); }
int32_t PlatformCreateReplacement(const char *path, char *temporary) { return CreateExclusive(path, temporary); }
int32_t PlatformClose(int32_t handle) { return ::close(handle) == 0 ? 0 : -1; }
int32_t PlatformRead(int32_t handle, void *buffer, uint16_t count) { return ReadDirect(handle, buffer, count); }
int32_t PlatformWrite(int32_t handle, const void *buffer, uint16_t count) { return WriteDirect(handle, buffer, count); }
int32_t PlatformSeek(int32_t handle, int32_t offset, int origin) { return SeekDirect(handle, offset, origin); }

void BeginFileBatch() {}
int16_t EndFileBatch() { return ERR_NONE; }
void PlatformPathsMayChange() {}

namespace {
void BeforePathChange() {}
}  // namespace

#else

namespace {

// One buffer serves the bound descriptor, holding either bytes read ahead or bytes not yet
// written, never both. 64 KiB takes a whole ChannelWrite or ChannelRead count (at most 65535).
constexpr uint32_t FILE_BUFFER_BYTES = 65536;
// The first refill after an open or a jump reads this much; sequential refills double it up to the
// whole buffer, so the short reads of the info and palette steps do not pull in 64 KiB each.
constexpr uint32_t FIRST_READ_AHEAD = 4096;

// The path of the bound or parked descriptor is kept when it is no longer than this.
constexpr uint32_t KEPT_PATH_BYTES = 1024;

// A read-only descriptor that the module closes is kept open, parked, until the batch ends: the
// reader opens its file four times in one export, and an open of the same path, read-only again,
// takes the parked descriptor back with its read-ahead, in place of an open, a lock, a read and a
// close. The descriptor holds its file locked all the while, so no other call of the module
// replaces it, and to the host the export reads the file as it was when the export began, as
// though the export had run before any change that others make to the path meanwhile. Only the
// host's own code inside the export (its progress function) comes between the export's steps;
// once it has run, the file at the path must be found to be the parked one again, by a stat.

enum class WriteFailure : uint8_t { NONE, DISK_FULL, PERMISSION };

struct FileBuffer {
    int32_t depth;              // nesting of BeginFileBatch; buffering only while above 0
    bool bound;                 // an ordinary file opened in this batch is buffered
    bool parked;                // the module closed it read-only; still open, for reuse
    bool writable;              // it was opened with write access
    bool holdsWrites;           // buffer holds pending bytes, else read-ahead
    WriteFailure failure;       // a store of this descriptor failed; its later writes fail at once
    WriteFailure batchFailure;  // the first store that failed in the batch, for EndFileBatch
    bool pathChecked;           // the file at path is known to be the parked one still
    bool identityKnown;         // device and inode hold the descriptor's file
    int32_t handle;
    dev_t device;  // the file's identity, to know it again at a later open
    ino_t inode;
    uint32_t pathLength;  // of path, without its terminator; 0 when it was not kept
    char path[KEPT_PATH_BYTES];
    int64_t position;        // where a plain descriptor would stand
    int64_t kernelPosition;  // where the kernel's stands: pread and pwrite leave it
    int64_t bufferStart;     // file offset of buffer[0]
    uint32_t bufferLength;
    uint32_t readAhead;
    uint8_t buffer[FILE_BUFFER_BYTES];
};

// Set by PlatformOpen inside a batch, used by the file calls on that descriptor, dropped by its
// close and by EndFileBatch. Holds nothing from one export to the next.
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

// Closes a parked descriptor for good; the module saw its close succeed already.
void ReleaseParked(FileBuffer &file) {
    if (!file.parked) return;
    ::close(file.handle);
    file.parked = false;
    file.bufferLength = 0;
}

// Leaves the bound descriptor as plain calls would have: nothing pending, the kernel's position at
// the logical one. The descriptor itself stays open and goes back to plain calls.
void Settle(FileBuffer &file) {
    ReleaseParked(file);
    if (!file.bound) return;
    Flush(file);
    if (file.kernelPosition != file.position) ::lseek(file.handle, file.position, SEEK_SET);
    file.bound = false;
    file.bufferLength = 0;
}

ssize_t ReadAt(const FileBuffer &file, void *target, size_t count) {
    ssize_t n;
    do {
        n = ::pread(file.handle, target, count, file.position);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A create truncates and a delete removes a file that read-ahead or a parked descriptor may hold:
// drop both, and store pending bytes first so that changes reach the disk in the calls' order.
void BeforePathChange() {
    FileBuffer &file = ThreadBuffer();
    ReleaseParked(file);
    if (!file.bound) return;
    Flush(file);
    file.bufferLength = 0;
}

// True when path is the one the descriptor was opened by.
bool SamePath(const FileBuffer &file, const char *path) {
    if (file.pathLength == 0) return false;
    return std::strncmp(path, file.path, file.pathLength) == 0 && path[file.pathLength] == '\0';
}

// True when the file at path is the descriptor's, by a stat, after host code may have moved
// another one there.
bool StillAtPath(FileBuffer &file, const char *path) {
    struct stat info;
    if (!file.identityKnown || ::stat(path, &info) != 0) return false;
    if (info.st_dev != file.device || info.st_ino != file.inode) return false;
    file.pathChecked = true;
    return true;
}

// The parked descriptor, taken back for an open of the same path read-only; -1 when there is none
// to take. Any other open releases it first, as the close it stands for.
int32_t TakeParked(FileBuffer &file, const char *path, int access) {
    if (!file.parked) return -1;
    if (access != 1 || !SamePath(file, path) || (!file.pathChecked && !StillAtPath(file, path))) {
        ReleaseParked(file);
        return -1;
    }
    // As a fresh open: at the start of the file, which read-ahead of the same bytes may still cover.
    file.parked = false;
    file.bound = true;
    file.position = 0;
    return file.handle;
}

// Buffers fd, an ordinary file just opened within a batch, from its first byte. One descriptor is
// buffered at a time: the caller has settled an earlier one, which goes back to plain calls.
void Bind(FileBuffer &file, int32_t fd, int access) {
    file.bound = true;
    file.parked = false;
    file.writable = access != 1;
    file.holdsWrites = false;
    file.failure = WriteFailure::NONE;
    file.pathChecked = false;
    file.identityKnown = false;
    file.pathLength = 0;
    file.handle = fd;
    file.position = 0;
    file.kernelPosition = 0;
    file.bufferStart = 0;
    file.bufferLength = 0;
    file.readAhead = FIRST_READ_AHEAD;
}

// A read-only open within a batch: the descriptor's first read-ahead is made at once, and tells
// what the file is, in place of a status: a directory refuses it, and a descriptor without
// positions (a pipe or the like) goes to plain calls. Read before the lock, so that a directory is
// never locked; what was read is dropped when the lock is refused.
int32_t OpenForReading(FileBuffer &file, const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    Settle(file);
    ssize_t n;
    do {
        n = ::pread(fd, file.buffer, FIRST_READ_AHEAD, 0);
    } while (n < 0 && errno == EINTR);
    const int readError = n < 0 ? errno : 0;
    // Exclusive use: a second opener of the same file, in this process or another, is refused.
    if (readError == EISDIR || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    if (n < 0) return fd;
    Bind(file, fd, 1);
    file.bufferLength = static_cast<uint32_t>(n);
    const size_t length = std::strlen(path);
    if (length < KEPT_PATH_BYTES) {
        std::memcpy(file.path, path, length + 1);
        file.pathLength = static_cast<uint32_t>(length);
        file.pathChecked = true;
    }
    return fd;
}

}  // namespace

void BeginFileBatch() { ++ThreadBuffer().depth; }

int16_t EndFileBatch() {
    FileBuffer &file = ThreadBuffer();
    if (file.depth == 0 || --file.depth > 0) return ERR_NONE;
    Settle(file);
    const WriteFailure failure = file.batchFailure;
    file.batchFailure = WriteFailure::NONE;
    file.failure = WriteFailure::NONE;
    if (failure == WriteFailure::NONE) return ERR_NONE;
    return failure == WriteFailure::DISK_FULL ? ERR_DISK_FULL : ERR_PERMISSION;
}

void PlatformPathsMayChange() {
    FileBuffer &file = ThreadBuffer();
    if (!file.pathChecked) return;
    file.pathChecked = false;
    // The descriptor's identity, for the stat that finds it at the path again.
    struct stat info;
    if ((file.bound || file.parked) && ::fstat(file.handle, &info) == 0) {
        file.device = info.st_dev;
        file.inode = info.st_ino;
        file.identityKnown = true;
    }
}

int32_t PlatformOpen(const char *path, int access) {
    FileBuffer &file = ThreadBuffer();
    if (file.depth == 0) return OpenExclusive(path, access);
    const int32_t parked = TakeParked(file, path, access);
    if (parked >= 0) return parked;
    if (access == 1) return OpenForReading(file, path);
    struct stat info;
    const int32_t fd = OpenExclusive(path, access, &info);
    // Only ordinary files have the positions that pread and pwrite need; anything else gets plain
    // calls, as does everything outside a batch.
    if (fd < 0 || !S_ISREG(info.st_mode)) return fd;
    Settle(file);
    Bind(file, fd, access);
    return fd;
}

int32_t PlatformCreateReplacement(const char *path, char *temporary) {
    FileBuffer &file = ThreadBuffer();
    ReleaseParked(file);
    const int32_t fd = CreateExclusive(path, temporary);
    if (fd < 0 || file.depth == 0) return fd;
    Settle(file);
    Bind(file, fd, 3);
    return fd;
}

int32_t PlatformClose(int32_t handle) {
    // Closed already, as far as the module knows: a second close fails as it would on a plain one.
    FileBuffer &file = ThreadBuffer();
    if (file.parked && file.handle == handle) return -1;
    if (IsBuffered(file, handle)) {
        file.bound = false;
        if (!file.writable) {
            file.parked = true;
            return 0;
        }
        // A store that fails here is answered by EndFileBatch: the descriptor is released either
        // way, so that the channel never keeps a number the kernel may hand out again.
        Flush(file);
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
    // As one plain read of an ordinary file: the whole count unless the file ends first.
    while (delivered < count) {
        const uint32_t wanted = count - delivered;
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
        if (file.bufferLength != 0 && file.position == bufferEnd) {
            if (file.readAhead < FILE_BUFFER_BYTES) file.readAhead *= 2;
        } else {
            file.readAhead = FIRST_READ_AHEAD;
        }
        // A request as large as the read-ahead goes straight to the caller's buffer.
        const bool direct = wanted >= file.readAhead;
        const size_t asked = direct ? wanted : file.readAhead;
        const ssize_t n = ReadAt(file, direct ? target + delivered : file.buffer, asked);
        if (n < 0) return delivered != 0 ? static_cast<int32_t>(delivered) : -1;
        if (direct) {
            file.position += n;
            delivered += static_cast<uint32_t>(n);
        } else {
            file.bufferStart = file.position;
            file.bufferLength = static_cast<uint32_t>(n);
        }
        if (n == 0) break;
        ended = static_cast<size_t>(n) < asked;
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
