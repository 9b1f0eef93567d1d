/* The wuffs decode peer of the benchmark: a C wrapper, so that only wuffs_peer.c sees the release. */
#ifndef GIFFILTER_BENCH_WUFFS_PEER_H
#define GIFFILTER_BENCH_WUFFS_PEER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the pixel buffer WuffsDecode needs for a width x height image: one index a pixel after
   the 1024-byte palette wuffs keeps at the buffer's start. */
size_t WuffsBufferBytes(uint32_t width, uint32_t height);

/* Opens path, reads the whole file into memory, closes it and decodes the first frame to one
   index a byte in buffer (WuffsBufferBytes long); the indices start at WuffsPixels(buffer), rows
   top first. 0 on success; -1 when the file cannot be read, -2 when wuffs refuses it, -3 when the
   image is not width x height. */
int WuffsDecode(const char *path, uint8_t *buffer, size_t bufferBytes, uint32_t width, uint32_t height);

const uint8_t *WuffsPixels(const uint8_t *buffer);

/* The canvas wuffs decodes the file at path onto (the logical screen, grown to hold the first
   frame) and that frame's bounds on it: frame[0], frame[1] its left and top, frame[2], frame[3]
   one past its right and bottom. 0 on success, -1 when the file cannot be read, -2 when wuffs
   refuses it. */
int WuffsProbe(const char *path, uint32_t *width, uint32_t *height, uint32_t frame[4]);

#ifdef __cplusplus
}
#endif

#endif
