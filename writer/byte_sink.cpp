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
