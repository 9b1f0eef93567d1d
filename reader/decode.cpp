// The read pipeline behind READBITMAP. Under construction: refuses every file until the decoder
// lands, so that the module links and hosts get a defined status.
#include "reader/reader.h"

int16_t ReadGifFile(BlockHandle, BitmapRequest *) { return ERR_BAD_GIF; }
