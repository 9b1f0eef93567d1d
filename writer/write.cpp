// The write pipeline behind WRITEBITMAP. Under construction: refuses every request until the
// encoder lands, so that the module links and hosts get a defined status.
#include "writer/writer.h"

int16_t WriteGifFile(BlockHandle, BitmapRequest *) { return ERR_OPEN_TARGET; }
