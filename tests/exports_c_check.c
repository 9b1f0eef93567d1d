/* Compiled as C99: the public header must serve C hosts. */
#include "giffilter/exports.h"

typedef char request_is_32_bytes_on_32_bit[(sizeof(void *) != 4 || sizeof(BitmapRequest) == 32) ? 1 : -1];

int giffilter_c_check(void) {
    BitmapSize size = {0, 0, 0};
    BlockHandle channel = FileChannelNew("x.gif");
    int16_t status = GETBITMAPINFO(channel, &size);
    free(channel);
    return status == ERR_NONE ? LibMain(0) : 0;
}
