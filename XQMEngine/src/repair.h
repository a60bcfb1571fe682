// Repaired copies of a container: the guest filesystem's checker repairs an
// unnamed decrypted copy, a second checker pass must find it clean, and the
// result is encrypted into a new container beside the original.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t REPAIR_PATH_SIZE = 1024;

// The checker of a guest filesystem ("ext", "ntfs", "exfat", "apfs", "fat")
// into `out` (REPAIR_PATH_SIZE bytes). 0; -45 no checker for this filesystem;
// -2 checker missing or not executable, or the engine's own path unknown; -63.
int repair_tool_path(const char *filesystem, char *out);

// Runs the checker on the image (descriptor 3 of the checker) in repair form
// (`repair` 1) or check-only form (0), killing it while `cancellation` is set.
// The checker's exit status (0..255); -5 when a signal ended it; minus errno
// when it could not be started or waited for.
int check_image(const char *checker, const char *filesystem, int image, int repair,
                const volatile int *cancellation);
