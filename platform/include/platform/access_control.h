// Extended access-control lists beyond the permission bits.
#pragma once

// Whether an extended ACL entry of `path` (following a final symbolic link)
// lets a named user or group write to it: 1 when one does, 0 when none does
// or the filesystem keeps no ACLs, or a negative project code.
int bv_acl_grants_write(const char *path) noexcept;
