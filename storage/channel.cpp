// The file channel: the host's block that names a file and holds its handle and last error.
// Every read, write and seek goes straight to the platform; the channel keeps no buffer.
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

}  // namespace

int16_t ChannelOpen(BlockHandle channel, int16_t mode) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_FILE_NOT_FOUND;
    const int access = mode == OPEN_READ ? 1 : mode == OPEN_WRITE ? 2 : 3;
    // A handle still in the field is dropped unclosed: callers close before they re-open.
    locked.SetHandle(CLOSED_HANDLE);
    const char *path = locked.Path();
    const int32_t handle = path == nullptr ? -1 : PlatformOpen(path, access);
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
    if (handle != CLOSED_HANDLE) {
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
    // The platform closes the new file at once; the channel's handle field is not touched.
    if (path == nullptr || PlatformCreate(path) != 0) return locked.SetError(ERR_FILE_NOT_FOUND);
    return locked.Error();
}

int16_t ChannelDelete(BlockHandle channel) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_FILE_NOT_FOUND;
    const char *path = locked.Path();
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

bool TemporaryName(const char *path, uint32_t folderLength, uint64_t &draw, char *name) {
    // A step of an odd constant, mixed, gives each attempt a fresh draw.
    draw += 0x9E3779B97F4A7C15ull;
    uint64_t random = draw;
    random = (random ^ (random >> 30)) * 0xBF58476D1CE4E5B9ull;
    random = (random ^ (random >> 27)) * 0x94D049BB133111EBull;
    random ^= random >> 31;
    const char *stem = path + folderLength;
    size_t stemBytes = std::strlen(stem);
    if (stemBytes == 0) return false;
    if (stemBytes > TEMPORARY_STEM_BYTES) stemBytes = TEMPORARY_STEM_BYTES;
    char *out = static_cast<char *>(CopyBytes(name, path, folderLength)) + folderLength;
    *out++ = '.';
    out = static_cast<char *>(CopyBytes(out, stem, static_cast<uint32_t>(stemBytes))) + stemBytes;
    *out++ = '.';
    for (uint32_t i = 0; i < NAME_RANDOM_LETTERS; ++i) {
        *out++ = NAME_LETTERS[random % (sizeof NAME_LETTERS - 1)];
        random /= sizeof NAME_LETTERS - 1;
    }
    CopyBytes(out, ".tmp", 5);
    return true;
}

int16_t ChannelOpenReplacement(BlockHandle channel, Replacement *replacement) {
    replacement->temporaryPath = nullptr;
    replacement->claim = NO_CLAIM;
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_FILE_NOT_FOUND;
    const char *path = locked.Path();
    if (path == nullptr) return locked.SetError(ERR_FILE_NOT_FOUND);
    // Refused before anything is created: the file at the path stays as it is. A file another
    // channel holds is not replaced under it, as an exclusive open of it would not be granted.
    bool refused = false;
    const int32_t claim = PlatformClaim(path, &refused);
    if (claim == CLAIM_HELD) return locked.SetError(ERR_FILE_NOT_FOUND);
    if (refused) return locked.SetError(ERR_PERMISSION);
    // The path fits in the host's block, whose length is a signed 32-bit value.
    const auto bytes = static_cast<uint32_t>(std::strlen(path) + TEMPORARY_NAME_EXTRA + 1);
    char *temporary = static_cast<char *>(ScratchAlloc(bytes));
    if (temporary == nullptr) {
        PlatformRelease(claim);
        return ERR_NO_MEMORY;
    }
    // As an open: a handle still in the field is dropped unclosed.
    const int32_t handle = PlatformCreateReplacement(path, temporary);
    locked.SetHandle(handle);
    if (handle == -1) {
        PlatformRelease(claim);
        ScratchFree(temporary);
        return locked.SetError(ERR_FILE_NOT_FOUND);
    }
    replacement->temporaryPath = temporary;
    replacement->claim = claim;
    return locked.SetError(ERR_NONE);
}

int16_t ChannelCommitReplacement(BlockHandle channel, Replacement *replacement) {
    LockedChannel locked(channel);
    if (!locked.Usable()) return ERR_FILE_NOT_FOUND;
    const char *path = locked.Path();
    if (path == nullptr || replacement->temporaryPath == nullptr) return locked.SetError(ERR_FILE_NOT_FOUND);
    const int32_t claim = replacement->claim;
    replacement->claim = NO_CLAIM;
    switch (PlatformReplace(replacement->temporaryPath, path, claim)) {
    case DeleteOutcome::DONE:
        ScratchFree(replacement->temporaryPath);
        replacement->temporaryPath = nullptr;
        return locked.SetError(ERR_NONE);
    case DeleteOutcome::NOT_FOUND: return locked.SetError(ERR_FILE_NOT_FOUND);
    case DeleteOutcome::REFUSED: break;
    case DeleteOutcome::OTHER: break;  // still a failure: the new file did not take the path
    }
    return locked.SetError(ERR_PERMISSION);
}

void ChannelDiscardReplacement(Replacement *replacement) {
    PlatformRelease(replacement->claim);
    replacement->claim = NO_CLAIM;
    if (replacement->temporaryPath == nullptr) return;
    (void)PlatformDelete(replacement->temporaryPath);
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
