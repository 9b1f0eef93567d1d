/* The wuffs decode peer: its single-file release compiled here, into the benchmark only. */
#include "wuffs_peer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__GIF
#define WUFFS_CONFIG__MODULE__LZW
/* The build names the release file: it stays outside the project. */
#include WUFFS_RELEASE_FILE

/* Loads a GIF file whole into memory and runs wuffs over it, either to decode the first frame to
   palette indices or only to measure it. Both entries take the same path: read the file, make a
   fresh decoder, decode the image config, then go on to the frame, with one exit label that frees
   what was made. The caller owns the pixel buffer and sizes it here first: a 10 x 4 image needs
   1024 palette bytes and 40 indices, 1064 in all. */
size_t WuffsBufferBytes(uint32_t width, uint32_t height) {
    return WUFFS_BASE__PIXEL_FORMAT__INDEXED__PALETTE_BYTE_LENGTH + (size_t)width * height;
}

const uint8_t *WuffsPixels(const uint8_t *buffer) {
    return buffer + WUFFS_BASE__PIXEL_FORMAT__INDEXED__PALETTE_BYTE_LENGTH;
}

/* The whole file in one malloc block, as a host that hands wuffs its input in memory reads it. */
static uint8_t *ReadWholeFile(const char *path, size_t *length) {
    int fd = open(path, O_RDONLY);
    struct stat info;
    uint8_t *data;
    size_t done = 0;
    if (fd < 0) return NULL;
    /* An empty file counts as unreadable, so the callers answer -1 for it and wuffs never sees it. */
    if (fstat(fd, &info) != 0 || info.st_size <= 0) {
        close(fd);
        return NULL;
    }
    data = (uint8_t *)malloc((size_t)info.st_size);
    /* One read may return less than asked, so the loop runs until the size fstat gave is reached.
       A file that shrinks meanwhile makes read return 0, and the partial block is dropped. A
       failed malloc skips the loop but still reaches the close. */
    while (data != NULL && done < (size_t)info.st_size) {
        ssize_t got = read(fd, data + done, (size_t)info.st_size - done);
        if (got <= 0) {
            free(data);
            data = NULL;
        } else {
            done += (size_t)got;
        }
    }
    close(fd);
    *length = done;
    return data;
}

/* Per call, as giflib's decoder record is; wuffs's own fast set-up, which leaves the tables its
   decode fills before reading them. NULL when out of memory. */
static wuffs_gif__decoder *NewDecoder(void) {
    wuffs_gif__decoder *decoder = (wuffs_gif__decoder *)malloc(sizeof__wuffs_gif__decoder());
    /* A wuffs status with a null repr means success, here and in the calls below. */
    if (decoder != NULL && wuffs_gif__decoder__initialize(decoder, sizeof__wuffs_gif__decoder(), WUFFS_VERSION,
                                                          WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED)
                                   .repr != NULL) {
        free(decoder);
        decoder = NULL;
    }
    return decoder;
}

int WuffsDecode(const char *path, uint8_t *buffer, size_t bufferBytes, uint32_t width, uint32_t height) {
    size_t length = 0;
    uint8_t *data = ReadWholeFile(path, &length);
    wuffs_gif__decoder *decoder;
    wuffs_base__image_config config;
    wuffs_base__io_buffer source;
    wuffs_base__pixel_buffer pixels;
    wuffs_base__range_ii_u64 work;
    uint8_t *workBuffer = NULL;
    /* Stays -2 on each early exit that sets nothing else, running out of memory included. */
    int result = -2;
    if (data == NULL) return -1;
    decoder = NewDecoder();
    if (decoder == NULL) goto done;
    /* The true marks the input as complete, so a cut file ends in an error and not in a request
       for more bytes. */
    source = wuffs_base__ptr_u8__reader(data, length, true);
    if (wuffs_gif__decoder__decode_image_config(decoder, &config, &source).repr != NULL) goto done;
    /* Checked before the buffer is wrapped, since the caller sized it for these dimensions. */
    if (wuffs_base__pixel_config__width(&config.pixcfg) != width ||
        wuffs_base__pixel_config__height(&config.pixcfg) != height) {
        result = -3;
        goto done;
    }
    /* Replaces the format the decoder proposed, so that the output is one index a byte behind a
       palette of 256 four-byte entries. */
    wuffs_base__pixel_config__set(&config.pixcfg, WUFFS_BASE__PIXEL_FORMAT__INDEXED__BGRA_BINARY,
                                  WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
    /* Fails when bufferBytes is too small for palette and pixels, which ends as -2. */
    if (wuffs_base__pixel_buffer__set_from_slice(&pixels, &config.pixcfg,
                                                 wuffs_base__make_slice_u8(buffer, bufferBytes))
            .repr != NULL) {
        goto done;
    }
    work = wuffs_gif__decoder__workbuf_len(decoder);
    if (work.max_incl > 0) {
        workBuffer = (uint8_t *)malloc((size_t)work.max_incl);
        if (workBuffer == NULL) goto done;
    }
    /* Continues from where the config decode left source; the single call is why only the first
       frame is decoded. */
    if (wuffs_gif__decoder__decode_frame(decoder, &pixels, &source, WUFFS_BASE__PIXEL_BLEND__SRC,
                                         wuffs_base__make_slice_u8(workBuffer, (size_t)work.max_incl), NULL)
            .repr == NULL) {
        result = 0;
    }
done:
    free(workBuffer);
    free(decoder);
    free(data);
    return result;
}

/* The outputs are written only after both config decodes succeed, so a failure leaves them
   untouched. */
int WuffsProbe(const char *path, uint32_t *width, uint32_t *height, uint32_t frame[4]) {
    size_t length = 0;
    uint8_t *data = ReadWholeFile(path, &length);
    wuffs_gif__decoder *decoder;
    wuffs_base__image_config config;
    wuffs_base__frame_config frameConfig;
    wuffs_base__io_buffer source;
    wuffs_base__rect_ie_u32 bounds;
    int result = -2;
    if (data == NULL) return -1;
    decoder = NewDecoder();
    if (decoder == NULL) goto done;
    source = wuffs_base__ptr_u8__reader(data, length, true);
    if (wuffs_gif__decoder__decode_image_config(decoder, &config, &source).repr != NULL) goto done;
    if (wuffs_gif__decoder__decode_frame_config(decoder, &frameConfig, &source).repr != NULL) goto done;
    *width = wuffs_base__pixel_config__width(&config.pixcfg);
    *height = wuffs_base__pixel_config__height(&config.pixcfg);
    bounds = wuffs_base__frame_config__bounds(&frameConfig);
    /* The bounds are half-open: a frame 5 wide at left 2 gives frame[0] = 2 and frame[2] = 7. */
    frame[0] = bounds.min_incl_x;
    frame[1] = bounds.min_incl_y;
    frame[2] = bounds.max_excl_x;
    frame[3] = bounds.max_excl_y;
    result = 0;
done:
    free(decoder);
    free(data);
    return result;
}
