// The one environment of every program the engine starts (formatters,
// checkers, its own name-resolution child): nothing is inherited.
#pragma once

// The system's child environment (platform/process.h: PATH and LANG), and
// e2fsprogs told to read no configuration file, so that a local mke2fs.conf or
// e2fsck.conf cannot change what the engine's formatter and checker do.
// Null-terminated.
const char *const *engine_child_environment();
