/* The floor of replacing a file, for the benchmark: what any durable replacement must do at least. */
#ifndef GIFFILTER_BENCH_REPLACE_FLOOR_H
#define GIFFILTER_BENCH_REPLACE_FLOOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes bytes to a new file at temporary (beside target, on its file system), flushes its data
   to the disk when flush is set (fdatasync), closes it and renames it over target. 0 on success,
   -1 with the temporary file removed after any failure. */
int FloorReplace(const char *target, const char *temporary, const uint8_t *bytes, size_t count, int flush);

#ifdef __cplusplus
}
#endif

#endif
