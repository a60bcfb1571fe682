// Extended attributes under the names the system stores them by. Linux keeps
// unprivileged attributes in the "user." namespace, so "org.brimvale.x" is
// stored as "user.org.brimvale.x"; a missing attribute is ENODATA here.
#pragma once

#include <cstddef>

// 1 when the attribute is present on the open file, 0 when it is missing,
// else a negative project code.
int bv_xattr_present(int fd, const char *name);

// Sets the attribute to the value: 0 or a negative project code.
int bv_xattr_set(int fd, const char *name, const void *value, size_t size);

// Sets the attribute only when it does not exist yet: -XQM_EEXIST when it
// does; 0 or a negative project code.
int bv_xattr_create(int fd, const char *name, const void *value, size_t size);

// Removes the attribute; a missing one is no error. 0 or a negative project code.
int bv_xattr_remove(int fd, const char *name);
