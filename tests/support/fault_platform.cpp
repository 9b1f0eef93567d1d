// The fault-injecting platform: each wrapped call counts itself, may fail, and otherwise forwards
// to the real platform call.
#include "tests/support/fault_platform.h"

#include "storage/platform.h"
#include "storage/storage.h"

thread_local AllocationProbe allocationProbe;
thread_local ChannelProbe channelProbe;
thread_local FileFaults fileFaults;

void ResetAllocationProbe(uint32_t failAt) { allocationProbe = AllocationProbe{failAt, 0, 0, 0}; }

void ResetChannelProbe(bool enabled) {
    channelProbe = ChannelProbe{};
    channelProbe.enabled = enabled;
}

void ResetFileFaults(const FileFaults &faults) {
    fileFaults = faults;
    fileFaults.opens = fileFaults.reads = fileFaults.seeks = fileFaults.writes = 0;
}

namespace {

constexpr uint32_t LENGTH_PREFIX = 4;  // a block's length field, which the module adds to the body

// Counts one allocation of bytes; false when the probe wants this one to fail.
bool AllocationAllowed(uint32_t bytes) {
    ++allocationProbe.count;
    if (bytes > allocationProbe.largest) allocationProbe.largest = bytes;
    return allocationProbe.count != allocationProbe.failAt;
}

// True for the call that the count k names.
bool Fails(uint32_t &count, uint32_t failAt) { return ++count == failAt; }

// A granted open starts a new record of how far its reads reach.
void ProbeOpened(int32_t handle) {
    if (handle == -1 || !channelProbe.enabled) return;
    if (channelProbe.opens < CHANNEL_PROBE_OPENS) channelProbe.furthest[channelProbe.opens] = 0;
    ++channelProbe.opens;
    channelProbe.position = 0;
}

}  // namespace

extern "C" {

void *__real_PlatformBlockAlloc(uint32_t bytes);
void __real_PlatformBlockFree(void *handle);
void *__real_PlatformScratchAlloc(uint32_t bytes);
void __real_PlatformScratchFree(void *memory);
int32_t __real_PlatformOpen(const char *path, int access);
int32_t __real_PlatformCreateReplacement(const char *path, uint32_t mode, char *temporary);
int32_t __real_PlatformRead(int32_t handle, void *buffer, uint16_t count);
int32_t __real_PlatformWrite(int32_t handle, const void *buffer, uint16_t count);
int32_t __real_PlatformSeek(int32_t handle, int32_t offset, int origin);

void *__wrap_PlatformBlockAlloc(uint32_t bytes) {
    if (!AllocationAllowed(bytes - LENGTH_PREFIX)) return nullptr;
    void *handle = __real_PlatformBlockAlloc(bytes);
    if (handle != nullptr) ++allocationProbe.live;
    return handle;
}

void __wrap_PlatformBlockFree(void *handle) {
    --allocationProbe.live;
    __real_PlatformBlockFree(handle);
}

void *__wrap_PlatformScratchAlloc(uint32_t bytes) {
    if (!AllocationAllowed(bytes)) return nullptr;
    void *memory = __real_PlatformScratchAlloc(bytes);
    if (memory != nullptr) ++allocationProbe.live;
    return memory;
}

void __wrap_PlatformScratchFree(void *memory) {
    --allocationProbe.live;
    __real_PlatformScratchFree(memory);
}

int32_t __wrap_PlatformOpen(const char *path, int access) {
    if (Fails(fileFaults.opens, fileFaults.failOpenAt)) return -1;
    return __real_PlatformOpen(path, access);
}

// The channel's open, wrapped by its C++ name: a read's later opens take back the descriptor its
// first one made, so only here does each of them show.
int16_t __real__Z11ChannelOpenPvs(BlockHandle channel, int16_t mode);
int16_t __wrap__Z11ChannelOpenPvs(BlockHandle channel, int16_t mode) {
    const int16_t status = __real__Z11ChannelOpenPvs(channel, mode);
    ProbeOpened(ChannelHandle(channel));
    return status;
}

// The new file of a write counts as an open, and fails as one.
int32_t __wrap_PlatformCreateReplacement(const char *path, uint32_t mode, char *temporary) {
    if (Fails(fileFaults.opens, fileFaults.failOpenAt)) return -1;
    const int32_t handle = __real_PlatformCreateReplacement(path, mode, temporary);
    ProbeOpened(handle);
    return handle;
}

int32_t __wrap_PlatformRead(int32_t handle, void *buffer, uint16_t count) {
    if (Fails(fileFaults.reads, fileFaults.failReadAt)) return -1;
    const int32_t n = __real_PlatformRead(handle, buffer, count);
    if (channelProbe.enabled && n > 0 && channelProbe.position >= 0) {
        channelProbe.position += n;
        const uint32_t open = channelProbe.opens - 1;
        if (open < CHANNEL_PROBE_OPENS && channelProbe.position > channelProbe.furthest[open]) {
            channelProbe.furthest[open] = channelProbe.position;
        }
    }
    return n;
}

int32_t __wrap_PlatformWrite(int32_t handle, const void *buffer, uint16_t count) {
    if (Fails(fileFaults.writes, fileFaults.shortWriteAt)) return __real_PlatformWrite(handle, buffer, count / 2);
    return __real_PlatformWrite(handle, buffer, count);
}

int32_t __wrap_PlatformSeek(int32_t handle, int32_t offset, int origin) {
    if (Fails(fileFaults.seeks, fileFaults.failSeekAt)) return -1;
    const int32_t result = __real_PlatformSeek(handle, offset, origin);
    if (channelProbe.enabled) channelProbe.position = origin == 0 ? offset : -1;
    return result;
}

}  // extern "C"
