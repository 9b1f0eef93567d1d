/* The replacement floor: one create, the writes, the flush, one close and one rename. No locks,
   no checks of what the target is: nothing a careful writer could leave out is left in. */
#include "replace_floor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int FloorReplace(const char *target, const char *temporary, const uint8_t *bytes, size_t count, int flush) {
    size_t done = 0;
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    if (done != count || (flush && fdatasync(fd) != 0)) {
        close(fd);
        unlink(temporary);
        return -1;
    }
    if (close(fd) != 0 || rename(temporary, target) != 0) {
        unlink(temporary);
        return -1;
    }
    return 0;
}
