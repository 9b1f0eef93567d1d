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

// Files. Every open is for exclusive use. access: 1 read, 2 write, 3 read-write.
int32_t PlatformOpen(const char *path, int access);                         // a handle, or -1
int32_t PlatformClose(int32_t handle);                                      // 0, or non-zero on failure
int32_t PlatformRead(int32_t handle, void *buffer, uint16_t count);         // count read, or -1
int32_t PlatformWrite(int32_t handle, const void *buffer, uint16_t count);  // count written, or -1
int32_t PlatformSeek(int32_t handle, int32_t offset, int origin);           // 0, or -1
int32_t PlatformCreate(const char *path);                                   // 0 after create-or-truncate, or -1
DeleteOutcome PlatformDelete(const char *path);

// Called before the host's code runs inside an export (its progress function): it may move
// another file to a path the export has opened, so the platform may no longer take a file it
// opened there for the one at the path now.
void PlatformPathsMayChange();

// Replacing a file whole. PlatformClaim holds the file at path, if there is one, while it is being
// replaced, so that no channel opens it meanwhile: a claim to hand to PlatformReplace or
// PlatformRelease, NO_CLAIM when there is no file to hold (or none the caller may read), or
// CLAIM_HELD when another opener holds it for exclusive use. Unless it answers CLAIM_HELD, it sets
// *refused when what is at path may not be replaced: a file the caller may not write, or a
// directory. Nothing there is no refusal, and a symbolic link is replaced itself.
constexpr int32_t NO_CLAIM = -1;
constexpr int32_t CLAIM_HELD = -2;
int32_t PlatformClaim(const char *path, bool *refused);
void PlatformRelease(int32_t claim);
// Creates a file that did not exist, in path's folder under a temporary name (see TemporaryName),
// which it writes to temporary, and opens it for reading and writing for exclusive use, as
// PlatformOpen would; a handle, or -1 with nothing created.
int32_t PlatformCreateReplacement(const char *path, char *temporary);
// Moves the closed file at temporary over path, in one step: whoever opens path sees the old file
// or the new one. A failure is sorted as a delete's. The claim on path is released either way.
DeleteOutcome PlatformReplace(const char *temporary, const char *path, int32_t claim);

// The temporary name for path: ".NAME.XXXXXX.tmp" in its folder, the first folderLength bytes of
// path, with NAME the rest of path (at most TEMPORARY_STEM_BYTES of it) and XXXXXX letters and
// digits drawn from draw, which each call advances, so that a retry gets a fresh name. name has
// room for strlen(path) + TEMPORARY_NAME_EXTRA + 1 bytes. False when path names no file in its
// folder (it is empty, or ends in a separator).
constexpr uint32_t TEMPORARY_NAME_EXTRA = 12;
constexpr uint32_t TEMPORARY_STEM_BYTES = 200;  // keeps the name within 255 bytes
bool TemporaryName(const char *path, uint32_t folderLength, uint64_t &draw, char *name);

}  // extern "C"
