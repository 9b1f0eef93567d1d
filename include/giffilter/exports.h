/* giffilter: the seven functions a host calls, and the records it passes to them. Plain C. */
#ifndef GIFFILTER_EXPORTS_H
#define GIFFILTER_EXPORTS_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "status.h"

#if defined(_WIN32)
#  if defined(GIFFILTER_BUILDING)
#    define GIFFILTER_EXPORT __declspec(dllexport)
#  else
#    define GIFFILTER_EXPORT __declspec(dllimport)
#  endif
#  if defined(_M_IX86) || defined(__i386__)
#    define GIFFILTER_CALL __stdcall
#  else
#    define GIFFILTER_CALL
#  endif
#else
#  define GIFFILTER_EXPORT __attribute__((visibility("default")))
#  define GIFFILTER_CALL
#endif

#if defined(_WIN32)
#  include <windows.h>
#else
/* The standard 40-byte device-independent bitmap header; rows are stored bottom-up. */
typedef struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} RGBQUAD;
#endif

/* The bitmap and the rectangle an operation works on. 32 bytes with 4-byte pointers; a build with
   wider pointers keeps the field order and widths. Rows are counted from the top of the picture. */
typedef struct BitmapRequest {
    uint8_t *pixels;    /* bottom-up rows, stride bytes apart */
    uint16_t left, top; /* inclusive corners; validation swaps reversed ones */
    uint16_t right, bottom;
    uint16_t stride;
    uint16_t reserved1;
    RGBQUAD *palette;     /* may be null */
    int16_t paletteCount; /* set by a read (negative: palette import failed), read by a write */
    uint16_t flags;       /* a read clears bit 0; a grey ramp of 3+ entries sets the word to 1 */
    BITMAPINFOHEADER *header;
    uint32_t reserved2;
} BitmapRequest;

/* Answer -128 (low 16 bits 0xFF80) to stop the operation; anything else lets it go on. */
typedef int32_t(GIFFILTER_CALL *ProgressFunction)(int32_t userValue, int32_t percent);

typedef struct ProgressHook {
    ProgressFunction function; /* null for no reports */
    int32_t userValue;         /* handed back as the first argument */
} ProgressHook;

typedef struct BitmapSize {
    uint16_t width;
    uint16_t height;
    int16_t bitsPerPixel;
} BitmapSize;

/* A movable memory block: its first 4 bytes hold the signed 32-bit body length; the body follows.
   On Linux the handle is the address of the first byte; on Windows it is the HGLOBAL of a
   GlobalAlloc(GMEM_MOVEABLE) block, which GlobalLock turns into that address. */
typedef void *BlockHandle;

/* The body of a file channel block, as the host lays it out. The host creates a channel closed
   (handle -1, lastError 0) with the NUL-terminated path at body offset 26. */
typedef struct FileChannelBody {
    int32_t handle;    /* the platform file handle while open; -1 while closed */
    int16_t lastError; /* 0 or the channel code of the last operation */
    uint8_t reserved[20];
    char path[2]; /* NUL-terminated; runs to the end of the body */
} FileChannelBody;

#define FILE_CHANNEL_PATH_OFFSET 26

#if defined(_WIN32)
/* A closed channel for path in a movable global block, GlobalAlloc(GMEM_MOVEABLE), whose HGLOBAL is
   the handle the exports take; the host frees it with FileChannelFree. Null when out of memory.
   The module never allocates or frees a channel. */
static inline BlockHandle FileChannelNew(const char *path) {
    size_t pathBytes = strlen(path) + 1;
    size_t body = FILE_CHANNEL_PATH_OFFSET + pathBytes;
    HGLOBAL block;
    unsigned char *bytes;
    if (body > 0x7FFFFFFF) return NULL;
    block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 4 + body);
    if (block == NULL) return NULL;
    bytes = (unsigned char *)GlobalLock(block);
    if (bytes == NULL) {
        GlobalFree(block);
        return NULL;
    }
    {
        int32_t length = (int32_t)body;
        int32_t closed = -1;
        memcpy(bytes, &length, 4);
        memcpy(bytes + 4, &closed, 4);
    }
    memcpy(bytes + 4 + FILE_CHANNEL_PATH_OFFSET, path, pathBytes);
    GlobalUnlock(block);
    return block;
}

static inline void FileChannelFree(BlockHandle channel) { GlobalFree((HGLOBAL)channel); }
#else
/* A closed channel for path in one malloc block, whose address is the handle the exports take; the
   host frees it with FileChannelFree (free). Null when out of memory. The module never allocates or
   frees a channel. */
static inline BlockHandle FileChannelNew(const char *path) {
    size_t pathBytes = strlen(path) + 1;
    size_t body = FILE_CHANNEL_PATH_OFFSET + pathBytes;
    unsigned char *block;
    FileChannelBody *channel;
    if (body > 0x7FFFFFFF) return NULL;
    block = (unsigned char *)calloc(1, 4 + body);
    if (block == NULL) return NULL;
    {
        int32_t length = (int32_t)body;
        memcpy(block, &length, 4);
    }
    channel = (FileChannelBody *)(void *)(block + 4);
    channel->handle = -1;
    channel->lastError = 0;
    memcpy(block + 4 + FILE_CHANNEL_PATH_OFFSET, path, pathBytes);
    return block;
}

static inline void FileChannelFree(BlockHandle channel) { free(channel); }

/* The body of a channel block made as above. */
static inline FileChannelBody *FileChannelBodyOf(BlockHandle channel) {
    return (FileChannelBody *)(void *)((unsigned char *)channel + 4);
}
#endif

/* Threads. Any number of threads may call any exports at the same time, as long as no two running
   calls share a channel block or a bitmap (its pixels, palette, header or request record). Each
   thread has its own working records, made on its first call and released when it ends, so threads
   may start and end freely. Files are shared: reads of one file, from threads and processes, run at
   once; a write replaces a file that reads are reading, and they finish with the old file whole; two
   writes of one path leave the whole file of the one that ends last. A lock that anyone holds on a
   file never makes a read or a write fail, and the module takes none. READBITMAP opens its file three
   times and holds the descriptor of the first open to the last, whatever the path's length and
   whatever is moved onto the path meanwhile, so its pixels and palette always come from one file.
   The progress function runs on the calling thread, inside READBITMAP or WRITEBITMAP. While it runs,
   GETBITMAPVALID, GETBITMAPINFO, READBITMAP and WRITEBITMAP called on that same thread answer
   ERR_BAD_REQUEST and touch nothing; zeroimage, LibMain and GETWRITERCAPABILITY work as always; the
   running operation then ends as it would have without the nested call. A thread that ends inside
   the progress function (pthread_exit, or a cancellation the host enabled) unwinds through the
   module, which closes the files of the call and removes a write's new file on the way; the host's
   own frames must be built with unwind tables, as C and C++ code on Linux is by default. */

#ifdef __cplusplus
extern "C" {
#endif

/* Answers 1; has no other effect. */
GIFFILTER_EXPORT int32_t GIFFILTER_CALL LibMain(uint32_t instance);

/* ERR_NONE when the channel's file begins with "GIF8?a", ERR_NOT_GIF when not, ERR_OPEN_SOURCE when a
   closed channel cannot be opened. Leaves the channel as it found it (an open one at offset 0). */
GIFFILTER_EXPORT int16_t GIFFILTER_CALL GETBITMAPVALID(BlockHandle channel);

/* Fills size with the first image's width, height and depth 8 (all 0 after a failure). A channel
   open on entry is closed, then re-opened read-only at the end: a failed re-open is the result,
   otherwise the reader's own status, so a failure is never reported as success. */
GIFFILTER_EXPORT int16_t GIFFILTER_CALL GETBITMAPINFO(BlockHandle channel, BitmapSize *size);

/* Decodes the first image into the request's 8-bit bitmap, clipped to its rectangle, and fills the
   palette, paletteCount and flags. Writes the normalised rectangle back into request. When the
   image data end (a cut file) or prove broken before the image's last pixel, every row is placed
   all the same (the decoded pixels, 255 where the data ran out, 231 where the stream broke), the
   palette is filled and progress reported, and the answer is ERR_BAD_GIF: a host that shows
   partial images can, and knows the image is not whole. An image whose pixels are all there reads
   as ERR_NONE without its end code, block terminator or trailer. */
GIFFILTER_EXPORT int16_t GIFFILTER_CALL READBITMAP(BlockHandle channel, BitmapRequest *request, ProgressHook *hook);

/* 1 when kind is 2 (the module writes), 0 for every other kind; reserved is never read. */
GIFFILTER_EXPORT int16_t GIFFILTER_CALL GETWRITERCAPABILITY(int32_t kind, int32_t reserved);

/* Writes the request's rectangle of an 8-bit bitmap as a new GIF87a file at the channel's path,
   replacing any file there; request is never changed. The new file is written where no one else has
   it open (with no name yet where the file system makes such files, else under a temporary name
   beside the path, ".NAME.0.tmp" to ".NAME.3.tmp") and takes the path only once it is whole and
   closed: meanwhile the path holds its old file for any reader, and after a failure it holds what it
   held before (or nothing) with no new file left. Replacing a file, the new one first takes the old
   one's permission bits (without set-ID bits), its owner and group where the caller may set them
   (else the group alone), and its extended attributes and ACLs, and its bytes reach the disk before
   it takes the name, so that a power cut at any moment leaves the old file or the new one whole.
   Where no file was, nothing is flushed: a crash soon after may leave the path empty or holding an
   empty file. Other names of a replaced file keep the old file; a symbolic link at the path is
   replaced, not what it names. A process killed mid-write may leave a temporary file under one of
   those names; the next write of the path that replaces a file (any write, where the system makes
   no unnamed files) removes it, leaving alone one that a running write holds.
   ERR_PERMISSION, with nothing created, when the path is what no file may replace (a directory, a
   device, a pipe, a socket, also through a symbolic link) or a file the caller may not write;
   ERR_OPEN_TARGET, before anything is written, when the new file cannot be made (no such folder,
   one the caller may not write, a name longer than the file system or the system allows);
   ERR_DISK_FULL when the medium is full, ERR_PERMISSION when the system refuses a write, ERR_PARAM
   when the new file's close fails. A refused request (validation, 24 bits, null pixels) touches
   nothing. On Windows opens share reading, writing and deletion; a replacement is flushed and put
   in place by ReplaceFileA, which keeps the old file's ACLs and attributes but is no atomic step (a
   read may find no file for that moment and answer ERR_OPEN_SOURCE); a target another program holds
   without delete sharing, or a device name, answers ERR_PERMISSION before anything is written. */
GIFFILTER_EXPORT int16_t GIFFILTER_CALL WRITEBITMAP(BitmapRequest *request, BlockHandle channel, ProgressHook *hook);

/* Sets the rectangle of a 1-, 8- or 24-bit bitmap to value (0 to 255; only the low 16 bits of the
   argument count). Normalises the host's own request. */
GIFFILTER_EXPORT int16_t GIFFILTER_CALL zeroimage(int32_t value, BitmapRequest *request);

#ifdef __cplusplus
}
#endif

#endif
