// readlink("/proc/self/exe") standing in for _NSGetExecutablePath.
#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

ssize_t xqm_platform_executable(char *buffer, size_t size) noexcept {
    if (size > UINT32_MAX || buffer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (size == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    ssize_t n = readlink("/proc/self/exe", buffer, size);
    if (n < 0) {
        return -1;
    }
    // readlink truncates silently: a result that fills the buffer may be cut.
    if (static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buffer[n] = '\0';
    return n;
}
