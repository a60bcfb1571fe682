// Repaired copies of a container: the guest filesystem's checker repairs an
// unnamed decrypted copy, a second checker pass must find it clean, and the
// result is encrypted into a new container beside the original.
#pragma once

#include <cstddef>
#include <cstdint>

struct xqm_container;

// Phased progress writer of the engine (phased_progress and its kin).
typedef void (*repair_progress_writer)(const char *phase, uint64_t done, uint64_t total,
                                       int32_t *state);

inline constexpr size_t REPAIR_PATH_SIZE = 1024;

// The checker of a guest filesystem ("ext", "ntfs", "exfat", "apfs", "fat")
// into `out` (REPAIR_PATH_SIZE bytes). 0; -45 no checker for this filesystem;
// -2 checker missing or not executable, or the engine's own path unknown; -63.
int repair_tool_path(const char *filesystem, char *out);

// Runs the checker on the image (descriptor 3 of the checker) in repair form
// (`repair` 1) or check-only form (0), killing it while `cancellation` is set.
// The checker's exit status (0..255), 127 when the checker could not be run;
// -5 when a signal ended it; minus errno when no process could be started or
// it could not be waited for.
int check_image(const char *checker, const char *filesystem, int image, int repair,
                const volatile int *cancellation);

// Makes a repaired copy of the open, unlocked `container` (guest filesystem
// `filesystem`) at `output_path` under the same password and keyfile secret
// (null for none). 0 when the repaired container was published; -2, -5, -10
// (checker could not repair), -12, -17, -19, -22, -45, -63, -70, -89, -92 (still
// not clean after repair), minus errno, or the encryption's value.
int repair_copy(xqm_container *container, const char *filesystem, const char *output_path,
                const char *password, const uint8_t *keyfile_secret,
                const volatile int *cancellation, repair_progress_writer progress,
                int32_t *progress_state);
