// Creation of a new container holding a freshly formatted, empty filesystem.
#pragma once

#include <cstdint>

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
