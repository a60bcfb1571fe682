// Creation of a new container holding a freshly formatted, empty filesystem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Formats a blank image of `size` bytes with the filesystem's formatter in a
// private work directory beside `output`, then encrypts it into a new
// container published at `output`. A size below the filesystem's minimum
// gives -XQM_ERANGE; a file name of more than 239 bytes, or a path of 1024
// bytes or more, -XQM_ENAMETOOLONG. 0, or a negative code (the engine maps each
// to its error line). The formatter runs to its end even when cancelled.
int create_container(const char *output, uint64_t size, const char *filesystem, const char *label,
                     const char *new_password, const uint8_t *new_keyfile, uint32_t cipher,
                     uint32_t chunk_size, bool compression, const volatile int *cancelled,
                     void (*progress)(const char *phase, uint64_t done, uint64_t total,
                                      int32_t *state),
                     int32_t *state);

// The command line that formats a blank image at `image` for `filesystem`, as
// creation runs it (the formatters that live beside the engine are looked for
// beside the running program): 0 with *command, -XQM_EINVAL for an unknown
// filesystem, -XQM_ENOENT when the formatter is missing or the program's own
// path cannot be resolved, -XQM_ENAMETOOLONG when the formatter's path is
// 1024 bytes or more.
int creation_formatter_command(const char *filesystem, const char *label, const std::string &image,
                               std::vector<std::string> *command);
