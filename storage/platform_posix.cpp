// POSIX counterparts of the platform calls: malloc behind blocks and scratch, file descriptors
// with an exclusive flock behind the channel.
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/platform.h"

// A block handle is the block's own address: locking never moves or fails.
void *PlatformBlockAlloc(uint32_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void *PlatformBlockLock(void *handle) { return handle; }
void PlatformBlockUnlock(void *) {}
void PlatformBlockFree(void *handle) { std::free(handle); }

void *PlatformScratchAlloc(uint32_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void PlatformScratchFree(void *memory) { std::free(memory); }

int32_t PlatformOpen(const char *path, int access) {
    const int flags = access == 1 ? O_RDONLY : access == 2 ? O_WRONLY : O_RDWR;
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    // A channel names a file: a directory opens read-only on POSIX, but is no file to read.
    struct stat info;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Exclusive use: a second opener of the same file, in this process or another, is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int32_t PlatformClose(int32_t handle) { return ::close(handle) == 0 ? 0 : -1; }

int32_t PlatformRead(int32_t handle, void *buffer, uint16_t count) {
    ssize_t n;
    do {
        n = ::read(handle, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t PlatformWrite(int32_t handle, const void *buffer, uint16_t count) {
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

int32_t PlatformSeek(int32_t handle, int32_t offset, int origin) {
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0) return -1;
    return ::lseek(handle, offset, whence) < 0 ? -1 : 0;
}

int32_t PlatformCreate(const char *path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
}

DeleteOutcome PlatformDelete(const char *path) {
    if (::unlink(path) == 0) return DeleteOutcome::DONE;
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
        return DeleteOutcome::NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case ETXTBSY:
    case EISDIR:
        return DeleteOutcome::REFUSED;
    default:
        return DeleteOutcome::OTHER;
    }
}
