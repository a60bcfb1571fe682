// The running executable's own path, from which programs find their helpers.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Copies the running executable's path (readlink of /proc/self/exe, standing in
// for _NSGetExecutablePath), terminated, into the buffer and returns its length.
// -1 with EINVAL when `size` does not fit 32 bits, with ENAMETOOLONG when the
// path and its terminator do not fit, or with the errno of readlink.
ssize_t xqm_platform_executable(char *buffer, size_t size) noexcept;
