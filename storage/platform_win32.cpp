// Windows counterparts of the platform calls: movable global memory behind blocks, fixed local
// memory for scratch, the handle-based file calls behind the channel with a read-only file held
// through one export, and a file created new and moved over its target for a replacement.
#include <windows.h>

#include <cstring>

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

namespace {

// The path of the held handle is kept when it is no longer than this.
constexpr uint32_t KEPT_PATH_BYTES = 1024;

// No buffer of the layer's own: every read, write and seek goes straight to the handle calls. But
// the reader opens its file four times in one export, and between two of those opens another
// thread or process could move a new file onto the path, leaving the read with the pixels of one
// file and the palette of the other. So within a file batch a read-only handle that the module
// closes is kept open, parked, and an open of the same path read-only takes it back at the file's
// start. Opened for exclusive use, the handle keeps anyone from opening, replacing or deleting the
// file all the while.
struct ReadHold {
    int32_t depth;  // nesting of BeginFileBatch; holding only while above 0
    bool tracked;   // handle was opened read-only in this batch and the module has it open
    bool parked;    // the module closed it; still open, for reuse
    HFILE handle;
    uint32_t pathLength;  // of path, without its terminator
    char path[KEPT_PATH_BYTES];
};

// Set by PlatformOpen inside a batch; holds nothing from one export to the next.
thread_local ReadHold readHold;

ReadHold &ThreadHold() { return *Opaque(&readHold); }

// Closes a parked handle for good; the module saw its close succeed already.
void ReleaseParked(ReadHold &hold) {
    if (hold.parked) _lclose(hold.handle);
    hold.parked = false;
}

bool SamePath(const ReadHold &hold, const char *path) {
    return std::strncmp(path, hold.path, hold.pathLength) == 0 && path[hold.pathLength] == '\0';
}

// The parked handle, at the file's start, for an open of the same path read-only; else nothing,
// and any other open releases it first, as the close it stands for.
HFILE TakeParked(ReadHold &hold, const char *path, int access) {
    if (!hold.parked) return HFILE_ERROR;
    if (access == 1 && SamePath(hold, path) && _llseek(hold.handle, 0, FILE_BEGIN) != HFILE_ERROR) {
        hold.parked = false;
        hold.tracked = true;
        return hold.handle;
    }
    ReleaseParked(hold);
    return HFILE_ERROR;
}

// A create, delete or replacement changes what is at a path: a parked handle would keep its file
// from being replaced or deleted, so it goes first.
void BeforePathChange() { ReleaseParked(ThreadHold()); }

}  // namespace

void BeginFileBatch() { ++ThreadHold().depth; }

int16_t EndFileBatch() {
    ReadHold &hold = ThreadHold();
    if (hold.depth == 0 || --hold.depth > 0) return ERR_NONE;
    ReleaseParked(hold);
    hold.tracked = false;  // a handle the channel keeps open goes back to plain calls
    return ERR_NONE;
}

// Host code is about to run: once it has, the next open opens the file at the path afresh.
void PlatformPathsMayChange() { ReleaseParked(ThreadHold()); }

int32_t PlatformOpen(const char *path, int access) {
    ReadHold &hold = ThreadHold();
    const HFILE parked = TakeParked(hold, path, access);
    if (parked != HFILE_ERROR) return static_cast<int32_t>(parked);
    const int mode = access == 1 ? OF_READ : access == 2 ? OF_WRITE : OF_READWRITE;
    const HFILE file = _lopen(path, OF_SHARE_EXCLUSIVE | mode);
    if (file == HFILE_ERROR) return -1;
    const size_t length = std::strlen(path);
    if (hold.depth > 0 && access == 1 && length < KEPT_PATH_BYTES) {
        std::memcpy(hold.path, path, length + 1);
        hold.pathLength = static_cast<uint32_t>(length);
        hold.handle = file;
        hold.tracked = true;
    }
    return static_cast<int32_t>(file);
}

int32_t PlatformClose(int32_t handle) {
    ReadHold &hold = ThreadHold();
    const HFILE file = static_cast<HFILE>(handle);
    // Closed already, as far as the module knows: a second close fails as it would on a plain one.
    if (hold.parked && hold.handle == file) return -1;
    if (hold.tracked && hold.handle == file) {
        hold.tracked = false;
        hold.parked = true;
        return 0;
    }
    return _lclose(file) == HFILE_ERROR ? -1 : 0;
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
    BeforePathChange();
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
    BeforePathChange();
    if (DeleteFileA(path)) return DeleteOutcome::DONE;
    return OutcomeOf(GetLastError());
}

int32_t PlatformCreateReplacement(const char *path, char *temporary) {
    BeforePathChange();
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
    BeforePathChange();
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
