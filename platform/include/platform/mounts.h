// The table of mounted filesystems, standing in for getfsstat: each mount of
// this process's mount namespace with its mount point, its source, its
// read-only flag and whether it is local storage.
#pragma once

#include <cstddef>

// One mount. The strings are valid only during the callback that receives
// them; the table's escapes are undone, so they may hold any byte but NUL.
struct bv_mount_entry {
    const char *path;    // the mount point
    const char *source;  // what is mounted ("/dev/sda1", "tmpfs", a FUSE fsname)
    const char *type;    // the filesystem type, "fuse.<subtype>" for FUSE
    bool readonly;       // "ro" among the mount's own options (not the superblock's)
    bool local;          // bv_filesystem_type_is_local(type)
    // The user a FUSE mount was made for (its "user_id=" option); -1 for
    // any other mount, or a FUSE mount without the option.
    long long fuse_owner;
};

using bv_mount_callback = int (*)(const bv_mount_entry *entry, void *context);

// Calls `callback` once per entry of the text of /proc/self/mountinfo
// (`length` bytes, need not be terminated), in table order. 0 after the last
// entry; -XQM_EINVAL, before any callback, when a line is not a mount entry;
// -XQM_ENOMEM; a non-zero callback result stops the walk and is returned.
int bv_mount_table_parse(const char *text, size_t length, bv_mount_callback callback,
                         void *context) noexcept;

// bv_mount_table_parse() over this process's /proc/self/mountinfo, read in
// one go. 0, a negative project code when it cannot be read, or the
// callback's result.
int bv_mount_table_read(bv_mount_callback callback, void *context) noexcept;

// A watch on this process's mount table, standing in for the mount
// notifications: a descriptor (or a negative project code) that
// bv_mount_table_wait() wakes on at the first change of the table after the
// watch was opened. Open it before the snapshot it follows, so that a mount
// made while the snapshot is read still wakes it. The caller closes it.
int bv_mount_table_watch() noexcept;

// Waits up to `milliseconds` for the table to change since `watch` was opened
// or last woke: 1 when it changed, 0 when the time ran out, a negative project
// code when the watch cannot be polled.
int bv_mount_table_wait(int watch, int milliseconds) noexcept;
