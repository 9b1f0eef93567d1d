// The writer's way to the file: every byte of the stream goes through these channel writes.
#pragma once

#include <cstdint>

#include "storage/storage.h"

// One channel write of count bytes: ERR_NONE, or the channel's code when the write failed or
// stored fewer bytes than asked.
[[nodiscard]] int16_t WriteBytes(BlockHandle channel, const void *bytes, uint16_t count);

// One byte, its own channel write.
[[nodiscard]] int16_t PutByte(uint8_t byte, BlockHandle channel);

// The low byte, then the high byte, each its own channel write.
[[nodiscard]] int16_t PutLE16(uint16_t value, BlockHandle channel);
