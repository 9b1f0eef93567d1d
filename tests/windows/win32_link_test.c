/* A C host that links giffilter.dll through its import library: the decorated __stdcall names the
   header's declarations produce must resolve to the DLL's plain exports. */
#include <stdio.h>

#include "giffilter/exports.h"

/* Check adds each result to one of these counters and main turns them into the closing line and
   the exit status, so a failed check never stops the later ones. */
static int passed;
static int failed;

static void Check(int ok, const char *what) {
    if (ok) {
        passed++;
    } else {
        failed++;
        printf("FAILED %s\n", what);
    }
}

int main(void) {
    unsigned char pixels[4 * 2];
    BITMAPINFOHEADER header;
    BitmapRequest request;
    int i;
    int filled = 1;
    memset(&header, 0, sizeof header);
    header.biSize = sizeof header;
    header.biWidth = 3;
    header.biHeight = 2;
    header.biPlanes = 1;
    header.biBitCount = 8;
    memset(pixels, 0, sizeof pixels);
    memset(&request, 0, sizeof request);
    request.pixels = pixels;
    request.right = 2;
    request.bottom = 1;
    /* Three 8-bit pixels padded to a 4-byte row, so two rows fill the 8 bytes; right and bottom
       are inclusive, 2 and 1 for a 3 by 2 bitmap. */
    request.stride = 4;
    request.header = &header;

    Check(LibMain(0) == 1, "LibMain");
    Check(GETWRITERCAPABILITY(2, 0) == 1 && GETWRITERCAPABILITY(1, 0) == 0, "GETWRITERCAPABILITY");
    Check(GETBITMAPVALID(NULL) == ERR_BAD_REQUEST, "GETBITMAPVALID refuses a null channel");
    Check(zeroimage(7, &request) == ERR_NONE, "zeroimage");
    /* Bytes 3 and 7 are padding and must keep the 0 from memset. */
    for (i = 0; i < 8; ++i) filled = filled && pixels[i] == ((i % 4) < 3 ? 7 : 0);
    Check(filled, "zeroimage fills the rows and leaves the padding");
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
