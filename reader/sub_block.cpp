// The reader of GIF data sub-blocks, shared by the stream walk's extensions and the LZW decoder.
#include "reader/lzw_decoder.h"
#include "storage/storage.h"

int16_t ReadSubBlock(BlockHandle channel, uint8_t *dest) {
    uint8_t length;
    if (ChannelRead(channel, &length, 1) != 1) {
        // The end of the file answers like a terminator, so every reading loop comes to an end.
        return 0;
    }
    // A sub-block the file cuts short delivers the bytes it holds and no more: what did not arrive
    // is never passed off as data. A short read alone is no end, so the rest is asked for again.
    uint16_t delivered = 0;
    while (delivered < length) {
        const int16_t n = ChannelRead(channel, dest + delivered, static_cast<uint16_t>(length - delivered));
        if (n <= 0) break;
        delivered = static_cast<uint16_t>(delivered + n);
    }
    // Empty also when the file ends right after the length: the data end here either way.
    return static_cast<int16_t>(delivered);
}
