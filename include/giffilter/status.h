/* giffilter status codes: every export answers with one of these signed 16-bit values. */
#ifndef GIFFILTER_STATUS_H
#define GIFFILTER_STATUS_H

/* X(name, value, meaning): the one table of codes. Hosts and tools may expand it to print names. */
#define GIFFILTER_STATUS_TABLE(X)                                                       \
  X(ERR_NONE, 0, "success")                                                             \
  X(ERR_NOT_GIF, -1, "the file does not begin with a GIF signature")                    \
  X(ERR_DISK_FULL, -34, "a file write stored fewer bytes than asked")                   \
  X(ERR_END_OF_FILE, -39, "a file read delivered nothing")                              \
  X(ERR_FILE_NOT_FOUND, -43, "the file could not be opened, created or found")          \
  X(ERR_PARAM, -50, "a file close, seek or read failed")                                \
  X(ERR_PERMISSION, -54, "access to the file was refused, or a write failed")           \
  X(ERR_CANCELLED, -128, "the host's progress function asked to stop")                  \
  X(ERR_BAD_REQUEST, -501, "the bitmap request is invalid (header, rectangle, stride)") \
  X(ERR_OPEN_SOURCE, -504, "the source file cannot be opened for reading")              \
  X(ERR_BAD_FILL_VALUE, -505, "the fill value lies outside 0 to 255")                   \
  X(ERR_OPEN_TARGET, -510, "the target file cannot be opened for reading and writing")  \
  X(ERR_COMPRESSED_BITMAP, -512, "the bitmap is compressed")                            \
  X(ERR_NO_MEMORY, -514, "a buffer or table could not be allocated")                    \
  X(ERR_UNSUPPORTED_DEPTH, -516, "the bitmap's bits per pixel are not supported")       \
  X(ERR_BAD_GIF, -537, "the file is not a GIF stream, is malformed, or holds no image")

#ifdef __cplusplus
#  include <cstdint>
/* Each row turns into one complete definition, semicolon included, because the table puts nothing
   between its rows: the ERR_NOT_GIF row gives constexpr int16_t ERR_NOT_GIF = (-1); and its text
   is dropped. Constants at this scope have internal linkage, so many C++ sources can include the
   header without clashing definitions. */
#  define GIFFILTER_STATUS_CONSTANT(name, value, meaning) constexpr int16_t name = (value);
GIFFILTER_STATUS_TABLE(GIFFILTER_STATUS_CONSTANT)
#  undef GIFFILTER_STATUS_CONSTANT
#else
enum GiffilterStatus {
/* C gets enumerators instead, since a const object there is no constant expression and could not
   serve as a case label. They have type int, and an int16_t answer compares equal to them after
   promotion. */
#  define GIFFILTER_STATUS_ENUM(name, value, meaning) name = (value),
    /* The last row also leaves a comma behind, which the closing enumerator absorbs. That one
       counts on from the row before it, -537 + 1 = -536, and is not a status. */
    GIFFILTER_STATUS_TABLE(GIFFILTER_STATUS_ENUM)
#  undef GIFFILTER_STATUS_ENUM
        GIFFILTER_STATUS_END_
};
#endif

#endif
