// Length-prefixed movable memory blocks and scratch memory, on the platform's allocators.
#include "storage/platform.h"
#include "storage/storage.h"

namespace {
// LockedChannel::Path finds the length at body_ - 4 with a literal 4, so a change here must be
// made there too.
constexpr uint32_t LENGTH_PREFIX = 4;
}  // namespace

BlockHandle BlockAlloc(int32_t length) {
    if (length < 0) return nullptr;
    // Cast before the sum, so even the largest int32_t length plus 4 cannot overflow; length 0
    // still asks for 4 bytes.
    void *handle = PlatformBlockAlloc(static_cast<uint32_t>(length) + LENGTH_PREFIX);
    if (handle == nullptr) return nullptr;
    void *base = PlatformBlockLock(handle);
    if (base == nullptr) {
        PlatformBlockFree(handle);
        return nullptr;
    }
    std::memcpy(base, &length, sizeof length);
    PlatformBlockUnlock(handle);
    return handle;
}

void *BlockLock(BlockHandle handle) {
    if (handle == nullptr) return nullptr;
    auto *base = static_cast<uint8_t *>(PlatformBlockLock(handle));
    // A failed lock stays null: adding the prefix would give a non-null address that passes
    // callers' checks.
    return base == nullptr ? nullptr : base + LENGTH_PREFIX;
}

void BlockUnlock(BlockHandle handle) {
    if (handle != nullptr) PlatformBlockUnlock(handle);
}

void BlockFree(BlockHandle handle) {
    if (handle == nullptr) return;
    PlatformBlockFree(handle);
}

// Locks the block itself and steps back from the body to the prefix; 0 can mean an empty block, a
// null handle or a failed lock.
int32_t BlockLength(BlockHandle handle) {
    auto *body = static_cast<const uint8_t *>(BlockLock(handle));
    if (body == nullptr) return 0;
    int32_t length;
    std::memcpy(&length, body - LENGTH_PREFIX, sizeof length);
    BlockUnlock(handle);
    return length;
}

void *ScratchAlloc(uint32_t bytes) { return PlatformScratchAlloc(bytes); }

void ScratchFree(void *memory) {
    if (memory != nullptr) PlatformScratchFree(memory);
}
