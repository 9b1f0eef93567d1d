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
int32_t PlatformOpen(const char *path, int access);          // a handle, or -1
int32_t PlatformClose(int32_t handle);                       // 0, or non-zero on failure
int32_t PlatformRead(int32_t handle, void *buffer, uint16_t count);         // count read, or -1
int32_t PlatformWrite(int32_t handle, const void *buffer, uint16_t count);  // count written, or -1
int32_t PlatformSeek(int32_t handle, int32_t offset, int origin);           // 0, or -1
int32_t PlatformCreate(const char *path);                    // 0 after create-or-truncate, or -1
DeleteOutcome PlatformDelete(const char *path);

}  // extern "C"
