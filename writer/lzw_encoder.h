// The LZW encoder of GIF image data: string search in an open-addressing hash table, codes of
// growing width packed from the lowest bit up, 254-byte data sub-blocks, one progress report per row.
#pragma once

#include <cstdint>

#include "storage/gif_limits.h"
#include "storage/storage.h"

constexpr int16_t HASH_SIZE = 5003;  // a prime: a probe with a fixed displacement visits every slot
constexpr int32_t EMPTY_KEY = -4;
constexpr int16_t PACKET_LIMIT = 254;  // data bytes per sub-block; only a stream's last one is shorter

// The hash block: HASH_SIZE keys, then HASH_SIZE codes right behind them.
constexpr int32_t HASH_KEYS_BYTES = HASH_SIZE * 4;
constexpr int32_t HASH_BLOCK_BYTES = HASH_KEYS_BYTES + HASH_SIZE * 2;
static_assert(HASH_BLOCK_BYTES == 30018, "keys and codes share one block");

// 8 minus the doublings that take the table size to 65536 or more. With a colour index below 256
// and a code below 4096 the first slot, (c << HASH_SHIFT) ^ ent, then stays below 4096.
constexpr int16_t HashShift(int32_t size) {
    int16_t doublings = 0;
    for (; size < 65536; size *= 2) ++doublings;
    return static_cast<int16_t>(8 - doublings);
}
constexpr int16_t HASH_SHIFT = HashShift(HASH_SIZE);
static_assert(HASH_SHIFT == 4, "first slots stay inside the table");

// Images of at least this many pixels that fill the string table search for strings through a direct
// dictionary of DictionaryBytes from the first restart on, scratch memory beside the hash block;
// other images, and any whose dictionary cannot be allocated, search the hash block's slot table.
// Both write the same bytes.
constexpr uint32_t DIRECT_SEARCH_PIXELS = 32768;
// The dictionary holds the number of each added code's entry (32 bits), then a 16-bit entry for
// every code and index, in planes of 2^DICTIONARY_GROUP_BITS indices.
constexpr uint32_t DICTIONARY_GROUP_BITS = 2;
constexpr uint32_t DictionaryPlanes(int16_t startWidth) {
    return ((1u << (startWidth - 1)) + (1u << DICTIONARY_GROUP_BITS) - 1) >> DICTIONARY_GROUP_BITS;
}
constexpr uint32_t DictionaryBytes(int16_t startWidth) {
    return MAX_CODES * 4u + DictionaryPlanes(startWidth) * (MAX_CODES * 2u << DICTIONARY_GROUP_BITS);
}
static_assert(DictionaryBytes(9) <= 2621440, "at most 2.5 MiB");

// Compresses the pixels of the source (pixel_order.h), drawn from the cursor on, into data
// sub-blocks on channel, which is open for writing just past the minimum code size byte
// (startWidth - 1). The cursor holds at least one pixel, each below 2^(startWidth - 1). ERR_NONE once
// the last sub-block is written; ERR_NO_MEMORY before anything is drawn or written; ERR_CANCELLED
// when a progress answer asked to stop; the channel's code when a write failed or stored fewer bytes
// than asked. Nothing is written after a failure.
[[nodiscard]] int16_t LzwEncode(int16_t startWidth, BlockHandle channel);
