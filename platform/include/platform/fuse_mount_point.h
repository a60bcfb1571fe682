// The directory a FUSE volume is mounted on, and what a FUSE server's I/O
// counts tell of the requests it took. The design's platform makes the
// mount point itself and requires that it does not exist yet; Linux needs it
// to exist, so whoever mounts creates it at the moment of mounting (which
// keeps the "must not exist yet" rule) and removes it after the unmount. The
// workers, the filesystem processes and the service all use these two calls.
// A filesystem process whose storage is lost unmounts its own volume once
// nothing holds it.
#pragma once

#include <string>
#include <string_view>

#include "platform/process_info.h"

// Creates the mount point as a private directory (mode 0700). A path that
// already exists in any form, even a dangling symbolic link, is -XQM_EEXIST.
int bv_mount_point_create(const char *path) noexcept;

// Removes the (empty, unmounted) mount point: 0 or a negative project code.
int bv_mount_point_remove(const char *path) noexcept;

// Unmounts the FUSE volume at `mount_point` unless a program still holds
// anything of it (an open file or folder, a working directory), in which case
// the volume stays as it is: the superuser's umount2 without detaching, an
// ordinary user's fusermount3 -u. 0 once unmounted, -XQM_EBUSY while the
// volume is in use, another negative code when nothing is mounted there or
// the unmount cannot be tried.
int bv_fuse_unmount_unused(const char *mount_point) noexcept;

// The source name a FUSE volume mounted on `mount_point` shows in the mount
// table: "brimvale:" and the mount point's last component (a session's
// UUID), so that every mount is told apart by its source.
std::string bv_fuse_source_name(std::string_view mount_point);

// Whether the system calls a FUSE server made between two looks at its I/O
// counts (`before`, then `after`) were free-space questions and their
// answers alone, or nothing: every read took a request that is a header
// alone, as a statfs request is, and every write sent an answer of a statfs
// answer's size. Any other request, and any read of the server's own
// storage, shows in the counts as another size. Desktops ask every mounted
// volume for its free space, so that question is no use of the volume; the
// counts tell it apart for a server that keeps no record of its requests.
bool bv_fuse_only_free_space_asked(const bv_process_io &before,
                                   const bv_process_io &after) noexcept;
