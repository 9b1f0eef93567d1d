// The file channel: the host's block that names a file and holds its handle and last error.
// Every read, write and seek goes straight to the platform; the channel keeps no buffer. Within a
// file batch it holds a read's file from its first open to the batch's end.
#include "storage/platform.h"
#include "storage/storage.h"

namespace {

// A locked channel body for the length of one operation. body is null when the block cannot be
// locked; operations then fail without touching anything.
class LockedChannel {
public:
    explicit LockedChannel(BlockHandle channel)
        : channel_(channel), body_(static_cast<uint8_t *>(BlockLock(channel))) {}
    ~LockedChannel() {
        if (body_ != nullptr) BlockUnlock(channel_);
    }
    LockedChannel(const LockedChannel &) = delete;
    LockedChannel &operator=(const LockedChannel &) = delete;

    bool Usable() const { return body_ != nullptr; }
    int32_t Handle() const {
        int32_t handle;
        std::memcpy(&handle, body_ + CHANNEL_HANDLE_OFFSET, sizeof handle);
        return handle;
    }
    void SetHandle(int32_t handle) { std::memcpy(body_ + CHANNEL_HANDLE_OFFSET, &handle, sizeof handle); }
    int16_t Error() const {
        int16_t error;
        std::memcpy(&error, body_ + CHANNEL_ERROR_OFFSET, sizeof error);
        return error;
    }
    int16_t SetError(int16_t error) {
        std::memcpy(body_ + CHANNEL_ERROR_OFFSET, &error, sizeof error);
        return error;
    }
    // The path, or null when the body is too short to hold a NUL-terminated one: nothing past the
    // host's block is ever read.
    const char *Path() const {
        int32_t length;
        std::memcpy(&length, body_ - 4, sizeof length);
        if (length <= static_cast<int32_t>(CHANNEL_PATH_OFFSET)) return nullptr;
        const char *path = reinterpret_cast<const char *>(body_ + CHANNEL_PATH_OFFSET);
        const size_t room = static_cast<size_t>(length) - CHANNEL_PATH_OFFSET;
        return std::memchr(path, 0, room) != nullptr ? path : nullptr;
    }

private:
    BlockHandle channel_;
    uint8_t *body_;
};

// A read opens its file four times (the information, the walk, twice for the palette), and
// between two of those opens anyone may move another file onto the path, the host's own progress
// function included. So within a file batch the read-only descriptor that a close gives back is
// kept, parked, and the next read-only open of the same path takes it back at the file's start:
// every step of the read sees the one file that was at the path when it began, whatever comes
// there meanwhile. Its path is kept whatever its length.
constexpr uint32_t SHORT_PATH_BYTES = 1024;

struct ReadHold {
    int32_t depth;   // nesting of BeginFileBatch; holding only while above 0
    int32_t handle;  // the read's descriptor, or -1
    bool parked;     // the module closed it: still open, for the next open of its path
    uint32_t pathLength;
    char *path;  // shortPath, or scratch memory for a longer one
    char shortPath[SHORT_PATH_BYTES];
};

// Holds nothing from one batch to the next.
thread_local ReadHold readHold = {0, -1, false, 0, nullptr, {}};

ReadHold &ThreadHold() { return *Opaque(&readHold); }

void ForgetHold(ReadHold &hold) {
    if (hold.path != nullptr && hold.path != hold.shortPath) ScratchFree(hold.path);
    hold.path = nullptr;
    hold.pathLength = 0;
    hold.handle = -1;
    hold.parked = false;
}

// Closes a parked descriptor for good: the module saw its close succeed already.
void ReleaseParked(ReadHold &hold) {
    if (!hold.parked) return;
    (void)PlatformClose(hold.handle);
    ForgetHold(hold);
}

bool SamePath(const ReadHold &hold, const char *path) {
    return hold.path != nullptr && std::strncmp(path, hold.path, hold.pathLength) == 0 && path[hold.pathLength] == '\0';
}

// A read-only open within a batch: the parked descriptor of the same path at its start, or a new
// one, held. -1 when the file cannot be opened, or its path not kept.
int32_t OpenHeld(ReadHold &hold, const char *path) {
    if (hold.parked) {
        // A descriptor without positions (a pipe) cannot start again: it goes, and the path is
        // opened anew as a plain open would.
        if (SamePath(hold, path) && PlatformSeek(hold.handle, 0, 0) == 0) {
            hold.parked = false;
            return hold.handle;
        }
        ReleaseParked(hold);
    }
    // One read at a time is held; a second channel open in the same batch is a plain open.
    if (hold.handle != -1) return PlatformOpen(path, 1);
    const int32_t handle = PlatformOpen(path, 1);
    if (handle == -1) return -1;
    const size_t length = std::strlen(path);
    char *kept = length < SHORT_PATH_BYTES ? hold.shortPath : static_cast<char *>(ScratchAlloc(length + 1));
    if (kept == nullptr) {
        (void)PlatformClose(handle);
        return -1;
    }
    std::memcpy(kept, path, length + 1);
    hold.path = kept;
    hold.pathLength = static_cast<uint32_t>(length);
    hold.handle = handle;
    return handle;
}

}  // namespace

void BeginFileBatch() {
    ++ThreadHold().depth;
    PlatformBatchBegin();
}

int16_t EndFileBatch() {
    ReadHold &hold = ThreadHold();
    if (hold.depth > 0 && --hold.depth == 0) {
        // A descriptor a channel still has open (a host's channel opened again) is the host's now.
        if (hold.parked) {
            ReleaseParked(hold);
        } else {
            ForgetHold(hold);
        }
    }
    return PlatformBatchEnd();
}

int16_t ChannelOpen(BlockHandle channel, int16_t mode) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_FILE_NOT_FOUND;
    const int access = mode == OPEN_READ ? 1 : mode == OPEN_WRITE ? 2 : 3;
    // A handle still in the field is dropped unclosed: callers close before they re-open.
    locked.SetHandle(CLOSED_HANDLE);
    const char *path = locked.Path();
    int32_t handle = -1;
    if (path != nullptr) {
        ReadHold &hold = ThreadHold();
        if (access == 1 && hold.depth > 0) {
            handle = OpenHeld(hold, path);
        } else {
            ReleaseParked(hold);
            handle = PlatformOpen(path, access);
        }
    }
    locked.SetHandle(handle);
    if (handle == -1) locked.SetError(ERR_FILE_NOT_FOUND);
    // Not cleared on success: an error recorded by the previous operation is reported here.
    return locked.Error();
}

int16_t ChannelClose(BlockHandle channel) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_PARAM;
    locked.SetError(ERR_NONE);
    const int32_t handle = locked.Handle();
    ReadHold &hold = ThreadHold();
    if (handle != CLOSED_HANDLE && hold.handle == handle && !hold.parked) {
        // Parked for the read's next open of its file; closed for good at the batch's end.
        hold.parked = true;
        locked.SetHandle(CLOSED_HANDLE);
    } else if (handle != CLOSED_HANDLE) {
        if (PlatformClose(handle) != 0) {
            locked.SetError(ERR_PARAM);
        } else {
            locked.SetHandle(CLOSED_HANDLE);
        }
    }
    return locked.Error();
}

int16_t ChannelRead(BlockHandle channel, void *buffer, uint16_t count) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_PARAM;
    locked.SetError(ERR_NONE);
    const int32_t n = PlatformRead(locked.Handle(), buffer, count);
    if (n < 0) {
        locked.SetError(ERR_PARAM);
    } else if (n == 0 && count != 0) {
        locked.SetError(ERR_END_OF_FILE);
    }
    return locked.Error() != ERR_NONE ? locked.Error() : static_cast<int16_t>(n);
}

int16_t ChannelWrite(BlockHandle channel, const void *buffer, uint16_t count) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_PERMISSION;
    const int32_t n = PlatformWrite(locked.Handle(), buffer, count);
    if (n < 0) {
        locked.SetError(ERR_PERMISSION);
    } else if (n < count) {
        locked.SetError(ERR_DISK_FULL);
    } else {
        locked.SetError(ERR_NONE);
    }
    return locked.Error() != ERR_NONE ? locked.Error() : static_cast<int16_t>(n);
}

int16_t ChannelSeek(BlockHandle channel, int32_t offset, int16_t origin) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_PARAM;
    locked.SetError(ERR_NONE);
    if (PlatformSeek(locked.Handle(), offset, origin) != 0) locked.SetError(ERR_PARAM);
    return locked.Error();
}

int16_t ChannelCreate(BlockHandle channel) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_FILE_NOT_FOUND;
    locked.SetError(ERR_NONE);
    const char *path = locked.Path();
    ReleaseParked(ThreadHold());
    // The platform closes the new file at once; the channel's handle field is not touched.
    if (path == nullptr || PlatformCreate(path) != 0) return locked.SetError(ERR_FILE_NOT_FOUND);
    return locked.Error();
}

int16_t ChannelDelete(BlockHandle channel) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_FILE_NOT_FOUND;
    const char *path = locked.Path();
    ReleaseParked(ThreadHold());
    const DeleteOutcome outcome = path == nullptr ? DeleteOutcome::NOT_FOUND : PlatformDelete(path);
    switch (outcome) {
    case DeleteOutcome::DONE: locked.SetError(ERR_NONE); break;
    case DeleteOutcome::NOT_FOUND: locked.SetError(ERR_FILE_NOT_FOUND); break;
    case DeleteOutcome::REFUSED: locked.SetError(ERR_PERMISSION); break;
    case DeleteOutcome::OTHER: break;  // the recorded error stays
    }
    return locked.Error();
}

namespace {

constexpr char NAME_LETTERS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr uint32_t NAME_RANDOM_LETTERS = 6;

}  // namespace

namespace {

// Writes ".NAME." for path into name; the end of what it wrote, or null when path names no file.
char *TemporaryStem(const char *path, uint32_t folderLength, char *name) {
    const char *stem = path + folderLength;
    size_t stemBytes = std::strlen(stem);
    if (stemBytes == 0) return nullptr;
    if (stemBytes > TEMPORARY_STEM_BYTES) stemBytes = TEMPORARY_STEM_BYTES;
    char *out = static_cast<char *>(CopyBytes(name, path, folderLength)) + folderLength;
    *out++ = '.';
    out = static_cast<char *>(CopyBytes(out, stem, static_cast<uint32_t>(stemBytes))) + stemBytes;
    *out++ = '.';
    return out;
}

}  // namespace

bool SlotName(const char *path, uint32_t folderLength, uint32_t slot, char *name) {
    char *out = TemporaryStem(path, folderLength, name);
    if (out == nullptr || slot >= TEMPORARY_SLOTS) return false;
    *out++ = static_cast<char>('0' + slot);
    CopyBytes(out, ".tmp", 5);
    return true;
}

bool TemporaryName(const char *path, uint32_t folderLength, uint64_t &draw, char *name) {
    // A step of an odd constant, mixed, gives each attempt a fresh draw.
    draw += 0x9E3779B97F4A7C15ull;
    uint64_t random = draw;
    random = (random ^ (random >> 30)) * 0xBF58476D1CE4E5B9ull;
    random = (random ^ (random >> 27)) * 0x94D049BB133111EBull;
    random ^= random >> 31;
    char *out = TemporaryStem(path, folderLength, name);
    if (out == nullptr) return false;
    for (uint32_t i = 0; i < NAME_RANDOM_LETTERS; ++i) {
        *out++ = NAME_LETTERS[random % (sizeof NAME_LETTERS - 1)];
        random /= sizeof NAME_LETTERS - 1;
    }
    CopyBytes(out, ".tmp", 5);
    return true;
}

int16_t ChannelOpenReplacement(BlockHandle channel, Replacement *replacement) {
    *replacement = Replacement{};
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_FILE_NOT_FOUND;
    const char *path = locked.Path();
    if (path == nullptr) return locked.SetError(ERR_FILE_NOT_FOUND);
    ReleaseParked(ThreadHold());
    // Refused before anything is created: the file at the path stays as it is.
    uint32_t mode = 0;
    switch (PlatformInspectTarget(path, &mode)) {
    case TargetKind::REFUSED: return locked.SetError(ERR_PERMISSION);
    case TargetKind::INVALID: return locked.SetError(ERR_FILE_NOT_FOUND);
    case TargetKind::ABSENT:
    case TargetKind::EXISTING: break;
    }
    // The path fits in the host's block, whose length is a signed 32-bit value.
    const auto bytes = static_cast<uint32_t>(std::strlen(path) + TEMPORARY_NAME_EXTRA + 1);
    char *temporary = static_cast<char *>(ScratchAlloc(bytes));
    if (temporary == nullptr) return ERR_NO_MEMORY;
    // As an open: a handle still in the field is dropped unclosed.
    const int32_t handle = PlatformCreateReplacement(path, mode, temporary);
    locked.SetHandle(handle);
    if (handle == -1) {
        ScratchFree(temporary);
        return locked.SetError(ERR_FILE_NOT_FOUND);
    }
    replacement->temporaryPath = temporary;
    replacement->handle = handle;
    return locked.SetError(ERR_NONE);
}

int16_t ChannelCommitReplacement(BlockHandle channel, Replacement *replacement) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_FILE_NOT_FOUND;
    const char *path = locked.Path();
    if (path == nullptr || replacement->handle == -1) return locked.SetError(ERR_FILE_NOT_FOUND);
    const int32_t handle = replacement->handle;
    replacement->handle = -1;
    // The platform closes the new file whatever comes of the move.
    if (locked.Handle() == handle) locked.SetHandle(CLOSED_HANDLE);
    const CommitOutcome outcome = PlatformCommitReplacement(handle, replacement->temporaryPath, path);
    ScratchFree(replacement->temporaryPath);
    replacement->temporaryPath = nullptr;
    switch (outcome) {
    case CommitOutcome::DONE: return locked.SetError(ERR_NONE);
    case CommitOutcome::NOT_FOUND: return locked.SetError(ERR_FILE_NOT_FOUND);
    case CommitOutcome::DISK_FULL: return locked.SetError(ERR_DISK_FULL);
    case CommitOutcome::CLOSE_FAILED: return locked.SetError(ERR_PARAM);
    case CommitOutcome::REFUSED:
    case CommitOutcome::WRITE_FAILED: break;
    }
    return locked.SetError(ERR_PERMISSION);
}

void ChannelDiscardReplacement(BlockHandle channel, Replacement *replacement) {
    if (replacement->handle != -1) {
        PlatformDiscardReplacement(replacement->handle, replacement->temporaryPath);
        LockedChannel locked(channel);
        if (locked.Usable() && locked.Handle() == replacement->handle) locked.SetHandle(CLOSED_HANDLE);
        replacement->handle = -1;
    }
    ScratchFree(replacement->temporaryPath);
    replacement->temporaryPath = nullptr;
}

int32_t ChannelHandle(BlockHandle channel) {
    LockedChannel locked(channel);
    return locked.Usable() ? locked.Handle() : CLOSED_HANDLE;
}

int16_t ChannelLastError(BlockHandle channel) {
    LockedChannel locked(channel);
    return locked.Usable() ? locked.Error() : ERR_NONE;
}

bool ChannelUsable(BlockHandle channel) { return LockedChannel(channel).Usable(); }

bool IsChannelOpen(BlockHandle channel) { return (static_cast<uint32_t>(ChannelHandle(channel)) & 0xFFFF) != 0xFFFF; }
