// Windows counterparts of the platform calls: movable global memory behind blocks, fixed local
// memory for scratch, file handles shared with every other opener behind the channel, and a
// replacement written under a slot name beside its target, flushed, and put in the target's place
// by ReplaceFileA, which keeps the old file's attributes and ACLs and may replace a file that
// others have open.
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

// Windows handles hold their value in 32 bits, in 64-bit processes too: the channel keeps it as
// it keeps the handles of _lopen, which are the same kernel handles.
HANDLE FileOf(int32_t handle) { return LongToHandle(handle); }
int32_t HandleValue(HANDLE file) { return HandleToLong(file); }

// No reader needs to exclude anyone: every write builds a new file and moves it in whole, and a
// handle keeps the file it opened when another is moved onto its path. So opens share reading,
// writing and deletion with every other opener, and exclude no one.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool NoRoom(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace

int32_t PlatformOpen(const char *path, int access) {
    const DWORD rights = access == 1 ? GENERIC_READ : access == 2 ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE;
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS: only files do.
    const HANDLE file = CreateFileA(path, rights, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : HandleValue(file);
}

int32_t PlatformClose(int32_t handle) { return CloseHandle(FileOf(handle)) ? 0 : -1; }

int32_t PlatformRead(int32_t handle, void *buffer, uint16_t count) {
    DWORD n = 0;
    return ReadFile(FileOf(handle), buffer, count, &n, nullptr) ? static_cast<int32_t>(n) : -1;
}

int32_t PlatformWrite(int32_t handle, const void *buffer, uint16_t count) {
    if (count == 0) return 0;
    DWORD n = 0;
    if (WriteFile(FileOf(handle), buffer, count, &n, nullptr)) return static_cast<int32_t>(n);
    // A full medium, which the channel reports from a short count.
    return NoRoom(GetLastError()) ? 0 : -1;
}

int32_t PlatformSeek(int32_t handle, int32_t offset, int origin) {
    // The origins 0, 1 and 2 are FILE_BEGIN, FILE_CURRENT and FILE_END; a position before the
    // file's start fails in the call.
    if (origin < 0 || origin > 2) return -1;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    return SetFilePointerEx(FileOf(handle), distance, nullptr, static_cast<DWORD>(origin)) ? 0 : -1;
}

int32_t PlatformCreate(const char *path) {
    const HANDLE file =
        CreateFileA(path, GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    CloseHandle(file);
    return 0;
}

// Every call goes straight to the handle: nothing is read ahead or held back within a batch.
void PlatformBatchBegin() {}
int16_t PlatformBatchEnd() { return ERR_NONE; }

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

// ---- Replacing a file ----

namespace {

constexpr char GIF_START[] = "GIF87a";  // how every file a write leaves behind begins
constexpr DWORD GIF_START_BYTES = sizeof GIF_START - 1;

bool NameTaken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

bool NameCannotExist(DWORD error) {
    return error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME ||
           error == ERROR_DIRECTORY;
}

// True when path names a device, not a file: the system resolves the reserved names (NUL, CON,
// COM1 and the like, in any folder) into the device namespace, where \\.\ paths are already. Such
// a path is refused by its name, before anything opens it: an open may have effects of its own (a
// serial line's, a pipe's server's).
bool NamesADevice(const char *path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) return false;  // the create decides
    return std::strncmp(full, "\\\\.\\", 4) == 0;
}

// True when the file at path, if any, cannot leave its name: the caller may not write or delete
// it, or another opener holds it without sharing its deletion (as the C runtime's fopen and
// _lopen do), which keeps any file from taking its place. The open, shared with everyone, stops
// no one meanwhile. *disk, when given, tells whether what opened is a file on a disk.
bool DeletionRefused(const char *path, bool *disk = nullptr) {
    const HANDLE file =
        CreateFileA(path, GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return OutcomeOf(GetLastError()) == DeleteOutcome::REFUSED;
    if (disk != nullptr) *disk = GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    return false;
}

// Created new, shared with no one: no reader and no other write can open it, so a write that is
// running holds its name. Open for its own deletion too, so that a write removes exactly the file
// it made.
HANDLE CreateNew(const char *name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Marks the file a handle has open for deletion at its close: only that file goes, whatever name
// it has by then.
bool DeleteAtClose(HANDLE file) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// A write closes its new file only just before moving it over the target, so a slot's file that
// no one holds, whole (ending as a GIF ends) and written in the last few seconds may be another
// write's, between the two: it is left alone. A killed write's whole file is cleared once it has
// settled; one that ends short of the trailer was killed while writing, and is cleared at once.
constexpr uint8_t GIF_TRAILER = 0x3B;
constexpr uint64_t SETTLED_AFTER = 10ull * 10000000;  // 10 s, in the 100 ns units of file times

bool MayBeCommitting(HANDLE file, const BY_HANDLE_FILE_INFORMATION &info) {
    LARGE_INTEGER last;
    last.QuadPart = (static_cast<LONGLONG>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) - 1;
    uint8_t byte = 0;
    DWORD n = 0;
    if (!SetFilePointerEx(file, last, nullptr, FILE_BEGIN) || !ReadFile(file, &byte, 1, &n, nullptr) || n != 1 ||
        byte != GIF_TRAILER) {
        return false;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t written =
        static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) < written + SETTLED_AFTER;
}

// Removes the file at a slot name when it is a leftover: a file on a disk that no running write
// holds (each holds its own shared with no one), of one name, and empty or beginning as every
// file a write makes begins, so that nothing else is ever taken for one; and not possibly another
// write's between its close and its move. Checked and deleted through one handle shared with no
// one. True when the name is free afterwards.
bool ClearLeftover(const char *name) {
    const HANDLE file =
        CreateFileA(name, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    BY_HANDLE_FILE_INFORMATION info;
    char start[GIF_START_BYTES];
    DWORD n = 0;
    const bool leftover = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                          info.nNumberOfLinks == 1 && ReadFile(file, start, sizeof start, &n, nullptr) &&
                          (n == 0 || (n == GIF_START_BYTES && std::memcmp(start, GIF_START, GIF_START_BYTES) == 0 &&
                                      !MayBeCommitting(file, info)));
    const bool cleared = leftover && DeleteAtClose(file);
    CloseHandle(file);
    return cleared;
}

// Removes the new file by its name once it is closed. Another write may have it open for a moment,
// to see whether it is a leftover: the delete is tried again then.
void RemoveClosed(const char *temporary) {
    for (int attempt = 0; attempt < 4 && !DeleteFileA(temporary); ++attempt) {
        if (GetLastError() != ERROR_SHARING_VIOLATION) return;
        Sleep(1);
    }
}

CommitOutcome CommitOutcomeOf(DWORD error) {
    if (NoRoom(error)) return CommitOutcome::DISK_FULL;
    return OutcomeOf(error) == DeleteOutcome::NOT_FOUND ? CommitOutcome::NOT_FOUND : CommitOutcome::REFUSED;
}

// Readies the new file to replace the old one: the attributes ReplaceFileA would merge are set on
// it first (where a file system or a fallback merges none, they are kept all the same), and its
// bytes reach the disk before it takes the name, so that a system that stops at any moment keeps
// the old file or the new one whole. The new file is marked changed, for backups.
CommitOutcome ReadyToReplace(HANDLE file, DWORD oldAttributes) {
    const DWORD kept =
        oldAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept != 0) {
        FILE_BASIC_INFO basic = {};  // times of 0 are left as they are
        basic.FileAttributes = kept | FILE_ATTRIBUTE_ARCHIVE;
        (void)SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    }
    if (FlushFileBuffers(file)) return CommitOutcome::DONE;
    return NoRoom(GetLastError()) ? CommitOutcome::DISK_FULL : CommitOutcome::WRITE_FAILED;
}

// Moves the closed new file over the file at path. ReplaceFileA keeps the old file's attributes,
// ACLs and creation time, and replaces a file that others hold with delete sharing, which a move
// cannot; where it fails (a file system without it, the old file gone meanwhile, or its last step
// failed with the old file already moved away), a move that replaces puts the new file there.
// Neither is one step: another write's replacement of the same path, in its midst, or another
// write's look at the new file, may refuse both for a moment, so a refusal is tried again a few
// times. The new file is removed after any failure.
CommitOutcome ReplaceWith(const char *temporary, const char *path) {
    constexpr int ATTEMPTS = 4;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (attempt > 0) Sleep(1);
        // A holder that keeps the old file from leaving its name fails both calls: refused before
        // either moves anything.
        if (DeletionRefused(path)) {
            error = ERROR_SHARING_VIOLATION;
            continue;
        }
        if (ReplaceFileA(path, temporary, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            return CommitOutcome::DONE;
        }
        if (MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return CommitOutcome::DONE;
        }
        error = GetLastError();
        if (OutcomeOf(error) != DeleteOutcome::REFUSED) break;
    }
    RemoveClosed(temporary);
    return CommitOutcomeOf(error);
}

}  // namespace

TargetKind PlatformInspectTarget(const char *path, uint32_t *mode) {
    // The new file takes its permissions from its folder, and the old file's by the replacement.
    *mode = 0;
    if (NamesADevice(path)) return TargetKind::REFUSED;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Nothing there, or no way to tell: the create and the move decide.
        return NameCannotExist(GetLastError()) ? TargetKind::INVALID : TargetKind::ABSENT;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) return TargetKind::REFUSED;
    bool disk = true;
    if (DeletionRefused(path, &disk) || !disk) return TargetKind::REFUSED;
    return TargetKind::EXISTING;
}

int32_t PlatformCreateReplacement(const char *path, uint32_t, char *temporary) {
    const uint32_t folderLength = FolderLength(path);
    // The first slot that no running write holds, clearing a leftover in its way; then the
    // leftovers in the slots after it. The slots before it hold what is no leftover.
    HANDLE file = INVALID_HANDLE_VALUE;
    uint32_t taken = TEMPORARY_SLOTS;
    bool failed = false;
    for (uint32_t slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        if (!SlotName(path, folderLength, slot, temporary)) {
            temporary[0] = '\0';
            return -1;  // names no file
        }
        if (taken < TEMPORARY_SLOTS) {
            (void)ClearLeftover(temporary);
            continue;
        }
        file = CreateNew(temporary);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // A name whose file is being deleted is refused as access; any other failure (no such
            // folder, no right to create, a name too long) would fail every slot alike.
            if (!NameTaken(error) && error != ERROR_ACCESS_DENIED) {
                failed = true;
                break;
            }
            if (NameTaken(error) && ClearLeftover(temporary)) file = CreateNew(temporary);
        }
        if (file != INVALID_HANDLE_VALUE) taken = slot;
    }
    if (taken < TEMPORARY_SLOTS) {
        (void)SlotName(path, folderLength, taken, temporary);
        return HandleValue(file);
    }
    if (failed) {
        temporary[0] = '\0';
        return -1;
    }
    // Every slot held: a drawn name, which no later write clears, for this one.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Threads and processes that start together draw different names; CREATE_NEW decides the rest.
    uint64_t draw = static_cast<uint64_t>(now.QuadPart) ^ static_cast<uint64_t>(GetCurrentProcessId()) << 40 ^
                    static_cast<uint64_t>(GetCurrentThreadId()) << 20;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!TemporaryName(path, folderLength, draw, temporary)) break;
        file = CreateNew(temporary);
        if (file != INVALID_HANDLE_VALUE) return HandleValue(file);
        if (!NameTaken(GetLastError())) break;
    }
    temporary[0] = '\0';
    return -1;
}

CommitOutcome PlatformCommitReplacement(int32_t handle, char *temporary, const char *path) {
    const HANDLE file = FileOf(handle);
    // What is at the path now decides how the new file takes it.
    WIN32_FILE_ATTRIBUTE_DATA old;
    const bool replacing = GetFileAttributesExA(path, GetFileExInfoStandard, &old) != 0;
    if (replacing) {
        // Something no file may replace took the path meanwhile.
        CommitOutcome outcome = (old.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                    ? CommitOutcome::REFUSED
                                    : ReadyToReplace(file, old.dwFileAttributes);
        if (outcome != CommitOutcome::DONE) {
            PlatformDiscardReplacement(handle, temporary);
            return outcome;
        }
    }
    // From the close until the move no one holds the new file; a write that starts meanwhile
    // leaves it all the same, as a whole file written moments ago (see MayBeCommitting).
    if (!CloseHandle(file)) {
        RemoveClosed(temporary);
        return CommitOutcome::CLOSE_FAILED;
    }
    if (!replacing) {
        // Where there was no file, the new one takes the path with no flush, as nothing existed
        // there to lose, by a move that never replaces a file.
        if (MoveFileExA(temporary, path, MOVEFILE_WRITE_THROUGH)) return CommitOutcome::DONE;
        const DWORD error = GetLastError();
        if (!NameTaken(error) || !GetFileAttributesExA(path, GetFileExInfoStandard, &old)) {
            RemoveClosed(temporary);
            return CommitOutcomeOf(error);
        }
        // A file came meanwhile: replaced as any other, the new file's bytes first on the disk.
        const HANDLE again = CreateFileA(temporary, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
        const CommitOutcome ready =
            again == INVALID_HANDLE_VALUE ? CommitOutcome::WRITE_FAILED : ReadyToReplace(again, old.dwFileAttributes);
        if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
        if (ready != CommitOutcome::DONE) {
            RemoveClosed(temporary);
            return ready;
        }
    }
    return ReplaceWith(temporary, path);
}

void PlatformDiscardReplacement(int32_t handle, const char *temporary) {
    if (handle < 0) return;
    const HANDLE file = FileOf(handle);
    const bool marked = DeleteAtClose(file);
    CloseHandle(file);
    if (!marked && temporary[0] != '\0') DeleteFileA(temporary);
}
