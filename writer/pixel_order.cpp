// The writer's pixel cursor.
#include "writer/pixel_order.h"

// Started by WriteGifStream; advanced through NextPixel and MoveCursorTo; zero at load.
thread_local PixelCursor pixelCursor;
