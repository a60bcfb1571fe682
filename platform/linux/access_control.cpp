// POSIX ACLs through libacl stand in for the extended ACLs of acl_get_file
// with ACL_TYPE_EXTENDED.
#include "platform/access_control.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>

#include "platform/errors.h"

int bv_acl_grants_write(const char *path) noexcept {
    acl_t acl = acl_get_file(path, ACL_TYPE_ACCESS);
    if (acl == nullptr) {
        return (errno == ENOTSUP || errno == ENOENT) ? 0 : -bv_last_error();
    }
    int result = 0;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
        const int got = acl_get_entry(acl, which, &entry);
        if (got == 0) {
            break;  // end of the list
        }
        if (got < 0) {
            result = -bv_last_error();
            break;
        }
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) {
            result = -bv_last_error();
            break;
        }
        // The owner, owning group and others are the permission bits, which
        // the caller checks itself. A named entry counts even when the mask
        // hides its write permission: a chmod g+w would make it effective.
        if (tag != ACL_USER && tag != ACL_GROUP) {
            continue;
        }
        const int write = acl_get_perm(permissions, ACL_WRITE);
        if (write < 0) {
            result = -bv_last_error();
            break;
        }
        if (write == 1) {
            result = 1;
            break;
        }
    }
    acl_free(acl);
    return result;
}
