// The reader of GIF data sub-blocks, shared by the stream walk's extensions and the LZW decoder.
#include "reader/lzw_decoder.h"
#include "storage/storage.h"

// Set by every ReadSubBlock; read by LzwDecode's end-code path. Holds until the next read.
thread_local bool lastSubBlockEmpty;

int16_t ReadSubBlock(BlockHandle channel, uint8_t *dest) {
    uint8_t length;
    if (ChannelRead(channel, &length, 1) != 1) {
        // The end of the file answers like a terminator, so every reading loop comes to an end.
        lastSubBlockEmpty = true;
        return 0;
    }
    lastSubBlockEmpty = length == 0;
    // A sub-block the file cuts short still counts as length bytes; what did not arrive keeps the
    // destination's earlier contents.
    if (length > 0) (void)ChannelRead(channel, dest, length);
    return length;
}
