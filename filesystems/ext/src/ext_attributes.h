// Extended attributes of the ext layer: only names of the "user." namespace
// are stored and shown; the result is a byte count or a negative project code.
#pragma once

#include <cstddef>

int ext_set_attribute(const char *path, const char *name, const char *value, size_t size,
                      int flags);
int ext_get_attribute(const char *path, const char *name, char *value, size_t size);
int ext_list_attributes(const char *path, char *list, size_t size);
int ext_remove_attribute(const char *path, const char *name);
