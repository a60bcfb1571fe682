// Keeping secrets out of core files and away from other processes.
#pragma once

// Sets the core-file size limit, soft and hard, to 0; 0 or a negative
// project code.
int bv_disable_core_dumps() noexcept;

// Marks the process not dumpable, which also keeps other processes of the
// same user from attaching to it or reading its memory; 0 or a negative
// project code.
int bv_set_not_dumpable() noexcept;
