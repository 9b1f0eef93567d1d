// Windows counterparts of the platform calls: movable global memory behind blocks, fixed local
// memory for scratch, and the handle-based file calls behind the channel.
#include <windows.h>

#include "storage/platform.h"
#include "storage/storage.h"

// A block handle is the HGLOBAL itself, so a host's own GlobalAlloc(GMEM_MOVEABLE) block serves as
// a channel. A zero-byte movable block would be born discarded and never lock.
void *PlatformBlockAlloc(uint32_t bytes) { return GlobalAlloc(GMEM_MOVEABLE, bytes == 0 ? 1 : bytes); }
void *PlatformBlockLock(void *handle) { return GlobalLock(static_cast<HGLOBAL>(handle)); }
void PlatformBlockUnlock(void *handle) { GlobalUnlock(static_cast<HGLOBAL>(handle)); }
void PlatformBlockFree(void *handle) { GlobalFree(static_cast<HGLOBAL>(handle)); }

void *PlatformScratchAlloc(uint32_t bytes) { return LocalAlloc(LMEM_FIXED, bytes == 0 ? 1 : bytes); }
void PlatformScratchFree(void *memory) { LocalFree(static_cast<HLOCAL>(memory)); }

// No buffer of the layer's own: every read, write and seek goes straight to the handle calls, so
// a file batch has nothing to hold back or settle.
void BeginFileBatch() {}
int16_t EndFileBatch() { return ERR_NONE; }

int32_t PlatformOpen(const char *path, int access) {
    const int mode = access == 1 ? OF_READ : access == 2 ? OF_WRITE : OF_READWRITE;
    const HFILE file = _lopen(path, OF_SHARE_EXCLUSIVE | mode);
    return file == HFILE_ERROR ? -1 : static_cast<int32_t>(file);
}

int32_t PlatformClose(int32_t handle) {
    return _lclose(static_cast<HFILE>(handle)) == HFILE_ERROR ? -1 : 0;
}

int32_t PlatformRead(int32_t handle, void *buffer, uint16_t count) {
    const UINT n = _lread(static_cast<HFILE>(handle), buffer, count);
    return n == static_cast<UINT>(HFILE_ERROR) ? -1 : static_cast<int32_t>(n);
}

int32_t PlatformWrite(int32_t handle, const void *buffer, uint16_t count) {
    // _lwrite of zero bytes cuts the file at the current position; a write of nothing must not.
    if (count == 0) return 0;
    const UINT n = _lwrite(static_cast<HFILE>(handle), static_cast<LPCCH>(buffer), count);
    return n == static_cast<UINT>(HFILE_ERROR) ? -1 : static_cast<int32_t>(n);
}

int32_t PlatformSeek(int32_t handle, int32_t offset, int origin) {
    // The origins 0, 1 and 2 are FILE_BEGIN, FILE_CURRENT and FILE_END; others fail in the call.
    return _llseek(static_cast<HFILE>(handle), offset, origin) == HFILE_ERROR ? -1 : 0;
}

int32_t PlatformCreate(const char *path) {
    const HFILE file = _lcreat(path, 0);
    if (file == HFILE_ERROR) return -1;
    _lclose(file);
    return 0;
}

DeleteOutcome PlatformDelete(const char *path) {
    if (DeleteFileA(path)) return DeleteOutcome::DONE;
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return DeleteOutcome::NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_READY:
    case ERROR_DRIVE_LOCKED:
    case ERROR_NETWORK_ACCESS_DENIED:
        return DeleteOutcome::REFUSED;
    default:
        return DeleteOutcome::OTHER;
    }
}
