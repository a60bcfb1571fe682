// The walk from the backing directory to the directory that holds a path's
// last name, one component at a time and never through a symbolic link, "."
// or "..": whatever the backing volume holds, the guard never leaves it.
#pragma once

#include <cstddef>

// Longest path from the kernel (exclusive) and longest name (exclusive).
inline constexpr size_t kGuardPathMax = 1024;
inline constexpr size_t kGuardNameMax = 256;

// Walks `path` ("/" then components, empty ones skipped) below `root`.
// Returns a new descriptor of the directory that holds the last component,
// which is copied to `name`; for the root itself the descriptor is a
// duplicate of `root` and the name is ".". The caller closes the
// descriptor. -XQM_EINVAL for a path that is relative or has a "." or ".."
// component, -XQM_ENAMETOOLONG for one that reaches 1024 bytes or has a
// component of 256 bytes or more; the negated code of a failed open (a symbolic link on the way
// fails with the error of opening it as a directory without following it).
int parent(int root, const char *path, char name[kGuardNameMax]);
