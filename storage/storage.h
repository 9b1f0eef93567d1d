// Storage services: movable memory blocks, byte ranges, scratch memory and the file channel.
// The only layer that reaches the platform; reader, writer and host call nothing below it.
#pragma once

#include <cstdint>
#include <cstring>

#include "giffilter/exports.h"

// The address of a thread's record as an ordinary value. To the compiler the address of a
// thread_local is a constant, which it recomputes (a call into the runtime) wherever a loop runs short
// of registers; a copy it cannot see through is kept in a register or spilled like any pointer.
template <typename T>
inline T *Opaque(T *address) {
    asm("" : "+r"(address));
    return address;
}

// Open modes of ChannelOpen; every value other than 1 and 2 means read-write.
constexpr int16_t OPEN_READ = 1;
constexpr int16_t OPEN_WRITE = 2;
constexpr int16_t OPEN_READWRITE = 3;

// Offsets of the channel body fields, from the start of the body.
constexpr uint32_t CHANNEL_HANDLE_OFFSET = 0;
constexpr uint32_t CHANNEL_ERROR_OFFSET = 4;
constexpr uint32_t CHANNEL_PATH_OFFSET = FILE_CHANNEL_PATH_OFFSET;
constexpr int32_t CLOSED_HANDLE = -1;

// Memory blocks with a signed 32-bit length prefix. BlockLock gives the body (past the length), or
// null for a handle the platform cannot lock; locks nest and each is ended by BlockUnlock.
[[nodiscard]] BlockHandle BlockAlloc(int32_t length);
[[nodiscard]] void *BlockLock(BlockHandle handle);
void BlockUnlock(BlockHandle handle);
void BlockFree(BlockHandle handle);
// The length stored in the block's prefix; the block must be lockable.
[[nodiscard]] int32_t BlockLength(BlockHandle handle);

// Fixed scratch memory for the length of one call (row buffer, palette scratch, fill row).
[[nodiscard]] void *ScratchAlloc(uint32_t bytes);
void ScratchFree(void *memory);

// Byte ranges. The module never passes overlapping ranges. Counts are wider than the 16 bits of
// single reads so a 65539-byte row buffer can be cleared in one call.
inline void *FillBytes(void *dst, int value, uint32_t count) {
    if (count != 0) std::memset(dst, value & 0xFF, count);
    return dst;
}
inline void *CopyBytes(void *dst, const void *src, uint32_t count) {
    if (count != 0) std::memcpy(dst, src, count);
    return dst;
}

// The file channel. channel is the host's FileChannel block; each call locks it for its own length.
// Statuses are 0 or a negative channel code, which is also left in the channel's lastError.
[[nodiscard]] int16_t ChannelOpen(BlockHandle channel, int16_t mode);
int16_t ChannelClose(BlockHandle channel);
// The count read (0 only for a count of 0), or ERR_END_OF_FILE / ERR_PARAM.
[[nodiscard]] int16_t ChannelRead(BlockHandle channel, void *buffer, uint16_t count);
// The count written, or ERR_PERMISSION / ERR_DISK_FULL.
[[nodiscard]] int16_t ChannelWrite(BlockHandle channel, const void *buffer, uint16_t count);
int16_t ChannelSeek(BlockHandle channel, int32_t offset, int16_t origin);
int16_t ChannelCreate(BlockHandle channel);
int16_t ChannelDelete(BlockHandle channel);

// Replacing the file at the channel's path whole, so that a failed write leaves it as it was.
// ChannelOpenReplacement refuses, before anything is created, a path that no file may replace (a
// directory, a device, a pipe, a socket, also through a symbolic link) or whose file the caller
// may not write, with ERR_PERMISSION, and a name that cannot exist with ERR_FILE_NOT_FOUND, as a
// create would fail. Otherwise it makes a new file for the path that no one else has open (with no
// name, or under a temporary one beside it: ".NAME.k.tmp") and opens it as the channel's handle,
// read-write; ERR_FILE_NOT_FOUND when it cannot (the handle is then -1), ERR_NO_MEMORY when the
// name cannot be held. The path keeps its file meanwhile, for anyone who reads it. With the
// channel still open and the batch that wrote it ended, ChannelCommitReplacement closes it and
// moves the new file over the path, durably where it replaces a file: ERR_NONE, or ERR_PERMISSION
// / ERR_FILE_NOT_FOUND / ERR_DISK_FULL / ERR_PARAM (the close failed), the path then as it was.
// ChannelDiscardReplacement closes and removes the new file unless it was committed. Channel codes
// are left in lastError as by the other operations.
struct Replacement {
    char *temporaryPath = nullptr;  // scratch memory for the new file's name; null when there is none
    int32_t handle = -1;            // the new file, open on the channel until committed
};
[[nodiscard]] int16_t ChannelOpenReplacement(BlockHandle channel, Replacement *replacement);
[[nodiscard]] int16_t ChannelCommitReplacement(BlockHandle channel, Replacement *replacement);
void ChannelDiscardReplacement(BlockHandle channel, Replacement *replacement);

// A file batch: one export's file work. Between BeginFileBatch and EndFileBatch the platform may
// read ahead and coalesce writes for a descriptor it opened, and a read-only descriptor the module
// closes is held for the next read-only open of its path (see ChannelOpen); results of every call
// stay those of plain calls. EndFileBatch closes a held descriptor, leaves every descriptor still
// open with nothing pending and at the position plain calls would have left, and answers
// ERR_DISK_FULL or ERR_PERMISSION when bytes accepted earlier could not all be stored (also when
// found by a close), else ERR_NONE. Batches nest; only the outermost end settles.
void BeginFileBatch();
[[nodiscard]] int16_t EndFileBatch();

// A batch for the length of a scope. Its end also runs when the thread ends inside the host's
// progress function (pthread_exit, a cancellation), which unwinds the stack through it.
class FileBatch {
public:
    FileBatch() { BeginFileBatch(); }
    ~FileBatch() {
        if (!ended_) (void)EndFileBatch();
    }
    FileBatch(const FileBatch &) = delete;
    FileBatch &operator=(const FileBatch &) = delete;
    [[nodiscard]] int16_t End() {
        ended_ = true;
        return EndFileBatch();
    }

private:
    bool ended_ = false;
};

// Closes the channel at the end of a scope, on the same terms.
class ClosesChannel {
public:
    explicit ClosesChannel(BlockHandle channel) : channel_(channel) {}
    ~ClosesChannel() { (void)ChannelClose(channel_); }
    ClosesChannel(const ClosesChannel &) = delete;
    ClosesChannel &operator=(const ClosesChannel &) = delete;

private:
    BlockHandle channel_;
};

// The handle field, read under a lock; CLOSED_HANDLE also when the block cannot be locked.
[[nodiscard]] int32_t ChannelHandle(BlockHandle channel);
// The lastError field, read under a lock; 0 when the block cannot be locked.
[[nodiscard]] int16_t ChannelLastError(BlockHandle channel);
// True when the block can be locked and so can serve as a channel.
[[nodiscard]] bool ChannelUsable(BlockHandle channel);
// True unless the low 16 bits of the channel's handle field are all ones.
[[nodiscard]] bool IsChannelOpen(BlockHandle channel);
