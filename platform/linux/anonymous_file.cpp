// Unnamed work files through O_TMPFILE, reopened read-only via /proc/self/fd.
#include "platform/anonymous_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Creates one nameless file in the given directory and hands back two descriptors of it, which the
// caller must close; on failure it returns -1 with errno set.
int xqm_platform_anonymous_pair(int directory, int *read_write, int *read_only) noexcept {
    if (read_write == nullptr || read_only == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *read_write = -1;
    *read_only = -1;
    int writable = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (writable < 0)
        return -1;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", writable);
    // A dup would keep the write access; a fresh open gets its own mode and offset.
    int readable = open(link, O_RDONLY | O_CLOEXEC);
    if (readable < 0) {
        // close may overwrite errno.
        int saved = errno;
        close(writable);
        errno = saved;
        return -1;
    }
    *read_write = writable;
    *read_only = readable;
    return 0;
}
