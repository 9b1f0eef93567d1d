// The writer's channel writes.
#include "writer/byte_sink.h"

#include <cassert>

int16_t WriteBytes(BlockHandle channel, const void *bytes, uint16_t count) {
    const int16_t written = ChannelWrite(channel, bytes, count);
    // A count below the request comes back as ERR_DISK_FULL, so any other result is the whole count.
    if (written < 0) return written;
    assert(written == static_cast<int16_t>(count));
    return ERR_NONE;
}

int16_t PutByte(uint8_t byte, BlockHandle channel) { return WriteBytes(channel, &byte, 1); }

int16_t PutLE16(uint16_t value, BlockHandle channel) {
    const int16_t status = PutByte(static_cast<uint8_t>(value), channel);
    if (status != ERR_NONE) return status;
    return PutByte(static_cast<uint8_t>(value >> 8), channel);
}
