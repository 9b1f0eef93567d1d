// Windows counterparts of the platform calls: movable global memory behind blocks, fixed local
// memory for scratch, the handle-based file calls behind the channel, and a file created new and
// moved over its target for a replacement.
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
// Every open opens the file at the path: nothing to check again.
void PlatformPathsMayChange() {}

int32_t PlatformOpen(const char *path, int access) {
    const int mode = access == 1 ? OF_READ : access == 2 ? OF_WRITE : OF_READWRITE;
    const HFILE file = _lopen(path, OF_SHARE_EXCLUSIVE | mode);
    return file == HFILE_ERROR ? -1 : static_cast<int32_t>(file);
}

int32_t PlatformClose(int32_t handle) { return _lclose(static_cast<HFILE>(handle)) == HFILE_ERROR ? -1 : 0; }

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

namespace {

// The classes of a failed delete or move, by the system error code.
DeleteOutcome OutcomeOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return DeleteOutcome::NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_READY:
    case ERROR_DRIVE_LOCKED:
    case ERROR_NETWORK_ACCESS_DENIED: return DeleteOutcome::REFUSED;
    default: return DeleteOutcome::OTHER;
    }
}

// Where the folder part of path ends: past its last separator or drive colon. The second byte of
// a double-byte character may have a separator's value, and is not one.
uint32_t FolderLength(const char *path) {
    uint32_t length = 0;
    for (uint32_t i = 0; path[i] != '\0'; ++i) {
        if (IsDBCSLeadByte(static_cast<BYTE>(path[i])) && path[i + 1] != '\0') {
            ++i;
        } else if (path[i] == '\\' || path[i] == '/' || path[i] == ':') {
            length = i + 1;
        }
    }
    return length;
}

}  // namespace

DeleteOutcome PlatformDelete(const char *path) {
    if (DeleteFileA(path)) return DeleteOutcome::DONE;
    return OutcomeOf(GetLastError());
}

int32_t PlatformCreateReplacement(const char *path, char *temporary) {
    const uint32_t folderLength = FolderLength(path);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Threads and processes that start together draw different names; CREATE_NEW decides the rest.
    uint64_t random = static_cast<uint64_t>(now.QuadPart) ^ static_cast<uint64_t>(GetCurrentProcessId()) << 40 ^
                      static_cast<uint64_t>(GetCurrentThreadId()) << 20;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!TemporaryName(path, folderLength, random, temporary)) return -1;
        // Shared with no one, as _lopen's OF_SHARE_EXCLUSIVE gives the channel's other opens.
        const HANDLE file = CreateFileA(temporary, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return HandleToLong(file);  // what _lopen's handles are
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return -1;
    }
    return -1;
}

namespace {

bool ReplaceRefused(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    // Nothing there, or no way to tell: the create and the move decide.
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) return true;
    // A file the caller may not open for writing, or that another opener holds for exclusive use,
    // could not be deleted either.
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return OutcomeOf(GetLastError()) == DeleteOutcome::REFUSED;
}

}  // namespace

int32_t PlatformClaim(const char *path, bool *refused) {
    *refused = false;
    // Read access stops every open of the module's, each for exclusive use, while the sharing flags
    // let the refusal check below look at the file.
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    int32_t claim = NO_CLAIM;
    if (file != INVALID_HANDLE_VALUE) {
        // Windows handles hold their value in 32 bits, in 64-bit processes too.
        claim = static_cast<int32_t>(reinterpret_cast<intptr_t>(file));
    } else {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return CLAIM_HELD;
    }
    *refused = ReplaceRefused(path);
    if (*refused) PlatformRelease(claim);
    return *refused ? NO_CLAIM : claim;
}

void PlatformRelease(int32_t claim) {
    if (claim >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(claim)));
}

DeleteOutcome PlatformReplace(const char *temporary, const char *path, int32_t claim) {
    // A file still open, even one shared for deletion, cannot be moved over: the claim ends first.
    // An opener that comes in between makes the move fail, as a delete of a held file fails.
    PlatformRelease(claim);
    if (MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING)) return DeleteOutcome::DONE;
    return OutcomeOf(GetLastError());
}
