// Starting a child with an exact descriptor table: descriptor i of the child
// is the caller's fds[i], and nothing else of the caller is inherited.
#pragma once

#include <sys/types.h>

// Starts `program` (not searched in PATH) with `argv` and exactly the
// environment `envp` (both null-terminated). For every i below `count` the
// child's descriptor i is the caller's descriptor fds[i]; every other
// descriptor is closed in the child. Every signal disposition is reset to its
// default and the signal mask is empty. 0 with the child's pid in *pid, or a
// negative project code (-XQM_EINVAL for bad arguments; the spawn's error).
int bv_spawn_with_descriptors(const char *program, const char *const *argv, const char *const *envp,
                              const int *fds, int count, pid_t *pid) noexcept;
