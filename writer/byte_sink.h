// The writer's way to the file: every byte of the stream goes through this channel write.
#pragma once

#include <cstdint>

#include "storage/storage.h"

// One channel write of count bytes: ERR_NONE, or the channel's code when the write failed or
// stored fewer bytes than asked.
[[nodiscard]] int16_t WriteBytes(BlockHandle channel, const void *bytes, uint16_t count);
