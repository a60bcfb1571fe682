// The guard's FUSE operations: every request passed through to the backing
// directory, modifications refused once the backing has failed and each
// followed by a full flush.
#pragma once

#include <fuse.h>

// What the program does when the kernel has taken the volume on (the first
// request of the loop) and when the loop is over and the volume unmounted.
struct guard_hooks {
    void (*mounted)();
    void (*ended)();
};

// The operation table, with the program's hooks called from its init and
// destroy operations.
const fuse_operations *guard_operations(const guard_hooks &hooks);
