/* A host built against an installed giffilter, as users build one: on Linux, or on Windows against
   an unpacked archive, which carries this file. It writes a small picture as a GIF file through
   WRITEBITMAP, reads the file back through GETBITMAPINFO and READBITMAP and checks the pixels and
   the palette. The header's FileChannelNew makes the channel each platform wants.
   Usage: host FILE.gif; exit status 0 when everything came back. */
#include <stdio.h>

#include <giffilter/exports.h>

enum { WIDTH = 5, HEIGHT = 3, STRIDE = 8 };

/* An 8-bit bottom-up bitmap with padded rows and a 256-entry palette. */
typedef struct Picture {
    BITMAPINFOHEADER header;
    uint8_t pixels[STRIDE * HEIGHT];
    RGBQUAD palette[256];
} Picture;

static BitmapRequest WholePicture(Picture *picture) {
    BitmapRequest request;
    memset(&request, 0, sizeof request);
    picture->header.biSize = sizeof picture->header;
    picture->header.biWidth = WIDTH;
    picture->header.biHeight = HEIGHT;
    picture->header.biPlanes = 1;
    picture->header.biBitCount = 8;
    request.pixels = picture->pixels;
    request.right = WIDTH - 1;
    request.bottom = HEIGHT - 1;
    request.stride = STRIDE;
    request.palette = picture->palette;
    request.header = &picture->header;
    return request;
}

/* Byte x of picture row `row`, counted from the top. */
static uint8_t *At(Picture *picture, int x, int row) { return &picture->pixels[(HEIGHT - 1 - row) * STRIDE + x]; }

static int Fail(const char *what, int status) {
    fprintf(stderr, "host: %s: status %d\n", what, status);
    return 1;
}

int main(int argc, char **argv) {
    static Picture source;
    static Picture back;
    BitmapRequest request;
    BitmapSize size = {0, 0, 0};
    BlockHandle channel;
    int16_t status;
    int x, row, i;
    if (argc != 2) {
        fprintf(stderr, "usage: host FILE.gif\n");
        return 2;
    }
    /* Indices unlike their positions' order and a palette unlike a grey ramp: a flipped row, a
       swapped colour channel or a lost entry shows. */
    for (row = 0; row < HEIGHT; ++row) {
        for (x = 0; x < WIDTH; ++x) *At(&source, x, row) = (uint8_t)(200 + 7 * x - 31 * row + (x > row));
    }
    for (i = 0; i < 256; ++i) {
        source.palette[i].rgbBlue = (uint8_t)(255 - i);
        source.palette[i].rgbGreen = (uint8_t)(i * 3);
        source.palette[i].rgbRed = (uint8_t)(i ^ 0x5A);
    }
    request = WholePicture(&source);
    request.paletteCount = 256;

    channel = FileChannelNew(argv[1]);
    if (channel == NULL) return Fail("out of memory", 0);
    status = WRITEBITMAP(&request, channel, NULL);
    if (status != ERR_NONE) return Fail("WRITEBITMAP", status);
    status = GETBITMAPINFO(channel, &size);
    if (status != ERR_NONE) return Fail("GETBITMAPINFO", status);
    if (size.width != WIDTH || size.height != HEIGHT || size.bitsPerPixel != 8) {
        fprintf(stderr, "host: the file holds a %u x %u image of %d bits\n", size.width, size.height,
                size.bitsPerPixel);
        return 1;
    }
    request = WholePicture(&back);
    status = READBITMAP(channel, &request, NULL);
    FileChannelFree(channel);
    if (status != ERR_NONE) return Fail("READBITMAP", status);

    for (row = 0; row < HEIGHT; ++row) {
        for (x = 0; x < WIDTH; ++x) {
            if (*At(&back, x, row) != *At(&source, x, row)) {
                fprintf(stderr, "host: pixel %d,%d is %u, written %u\n", x, row, *At(&back, x, row),
                        *At(&source, x, row));
                return 1;
            }
        }
    }
    if (request.paletteCount != 256) return Fail("paletteCount", request.paletteCount);
    for (i = 0; i < 256; ++i) {
        const RGBQUAD a = source.palette[i];
        const RGBQUAD b = back.palette[i];
        if (a.rgbBlue != b.rgbBlue || a.rgbGreen != b.rgbGreen || a.rgbRed != b.rgbRed) {
            fprintf(stderr, "host: palette entry %d differs\n", i);
            return 1;
        }
    }
    printf("%s: %d x %d pixels and 256 palette entries read back as written\n", argv[1], WIDTH, HEIGHT);
    return 0;
}
