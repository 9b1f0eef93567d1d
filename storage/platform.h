// The platform seam: the memory and file calls that storage/ builds on. One implementation per
// platform (platform_posix.cpp, platform_win32.cpp); nothing above storage/ includes this. C names,
// so that a platform may be written in any language, and a test build may put a fault-injecting
// platform in front of the real one at link time.
#pragma once

#include <cstdint>

enum class DeleteOutcome { DONE, NOT_FOUND, REFUSED, OTHER };

extern "C" {

// Movable memory: a handle that becomes the block's address while locked.
void *PlatformBlockAlloc(uint32_t bytes);
void *PlatformBlockLock(void *handle);
void PlatformBlockUnlock(void *handle);
void PlatformBlockFree(void *handle);

// Fixed memory for scratch buffers.
void *PlatformScratchAlloc(uint32_t bytes);
void PlatformScratchFree(void *memory);

// Files. access: 1 read, 2 write, 3 read-write. Opens are shared: readers never exclude one another
// or a replacement, and a lock that anyone holds on a file is no reason to refuse it.
int32_t PlatformOpen(const char *path, int access);                         // a handle, or -1
int32_t PlatformClose(int32_t handle);                                      // 0, or non-zero on failure
int32_t PlatformRead(int32_t handle, void *buffer, uint16_t count);         // count read, or -1
int32_t PlatformWrite(int32_t handle, const void *buffer, uint16_t count);  // count written, or -1
int32_t PlatformSeek(int32_t handle, int32_t offset, int origin);           // 0, or -1
int32_t PlatformCreate(const char *path);                                   // 0 after create-or-truncate, or -1
DeleteOutcome PlatformDelete(const char *path);

// The platform's part of a file batch (BeginFileBatch in storage.h): read-ahead and coalesced
// writes for the descriptors it opens meanwhile. The end answers ERR_NONE, or ERR_DISK_FULL /
// ERR_PERMISSION for bytes accepted earlier that could not all be stored.
void PlatformBatchBegin();
int16_t PlatformBatchEnd();

// Replacing a file whole. What is at a write's target decides how it is replaced:
enum class TargetKind {
    ABSENT,    // nothing, or a symbolic link that names nothing: the new file simply takes the path
    EXISTING,  // an ordinary file the caller may write, or a symbolic link to one (replaced itself)
    REFUSED,   // what no file may replace: a directory, a device, a pipe or socket (also through a
               // link), or a file the caller may not write
    INVALID,   // a name that cannot exist: longer than the file system or the system allows
};
// *mode receives what the new file is created with: the old file's permission bits where there is
// one (so that it is never more open than the old one), else the default of a new file.
TargetKind PlatformInspectTarget(const char *path, uint32_t *mode);
// A new file for path, empty and open read-write, that no one else has open: a handle, or -1 with
// nothing created. temporary (room for strlen(path) + TEMPORARY_NAME_EXTRA + 1 bytes) receives its
// name, or an empty string while it has none.
int32_t PlatformCreateReplacement(const char *path, uint32_t mode, char *temporary);
enum class CommitOutcome { DONE, REFUSED, NOT_FOUND, DISK_FULL, WRITE_FAILED, CLOSE_FAILED };
// Makes the new file, its bytes all written, take path's place in one step: whoever opens path
// sees the old file or the new one, and a system that stops at any moment keeps one of them whole.
// It takes the old file's permissions, owner and attributes first. Closes handle either way; on
// any outcome but DONE the new file is gone and path holds what it held.
CommitOutcome PlatformCommitReplacement(int32_t handle, char *temporary, const char *path);
// Closes handle (unless it is -1) and removes the new file, which did not take path's place.
void PlatformDiscardReplacement(int32_t handle, const char *temporary);

// The temporary names for path, in its folder (the first folderLength bytes of path), with NAME
// the rest of path (at most TEMPORARY_STEM_BYTES of it): ".NAME.k.tmp" for slot k (0 to
// TEMPORARY_SLOTS - 1), and ".NAME.XXXXXX.tmp" with XXXXXX letters and digits drawn from draw,
// which each call advances. A write takes the first slot that no running write holds and removes
// what a killed write left in the others, so that leftovers are found by trying a few names, never
// by reading the folder; a drawn name serves while a file is being made, or when every slot is
// held. name has room for strlen(path) + TEMPORARY_NAME_EXTRA + 1 bytes. False when path names no
// file in its folder (it is empty, or ends in a separator).
constexpr uint32_t TEMPORARY_NAME_EXTRA = 12;
constexpr uint32_t TEMPORARY_STEM_BYTES = 200;  // keeps the name within 255 bytes
constexpr uint32_t TEMPORARY_SLOTS = 4;
bool SlotName(const char *path, uint32_t folderLength, uint32_t slot, char *name);
bool TemporaryName(const char *path, uint32_t folderLength, uint64_t &draw, char *name);

}  // extern "C"
