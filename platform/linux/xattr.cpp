// Extended attributes in Linux's "user." namespace, standing in for the
// unprefixed attribute names of the design.
#include "platform/xattr.h"

#include "platform/errors.h"

#include <sys/xattr.h>
#include <cerrno>
#include <string>

namespace {

// Works on a file's extended attributes through an open descriptor, adding the "user." prefix to
// the caller's name and turning errno into a negative project code.
std::string stored_name(const char *name) {
    return std::string("user.") + name;
}

}  // namespace

int bv_xattr_present(int fd, const char *name) {
    // Without a buffer the call returns the value's size, so an empty attribute counts as present.
    if (fgetxattr(fd, stored_name(name).c_str(), nullptr, 0) >= 0) {
        return 1;
    }
    return errno == ENODATA ? 0 : -bv_last_error();
}

int bv_xattr_set(int fd, const char *name, const void *value, size_t size) {
    return fsetxattr(fd, stored_name(name).c_str(), value, size, 0) == 0 ? 0 : -bv_last_error();
}

int bv_xattr_create(int fd, const char *name, const void *value, size_t size) {
    // XATTR_CREATE makes an existing attribute an error instead of replacing it.
    return fsetxattr(fd, stored_name(name).c_str(), value, size, XATTR_CREATE) == 0
               ? 0
               : -bv_last_error();
}

int bv_xattr_remove(int fd, const char *name) {
    // An attribute already absent counts as removed.
    if (fremovexattr(fd, stored_name(name).c_str()) == 0 || errno == ENODATA) {
        return 0;
    }
    return -bv_last_error();
}
