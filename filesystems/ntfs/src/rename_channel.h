// Serving the volume with libfuse 2 through a channel that lets Linux send
// renames with flags, and the flag of the rename being served.
#pragma once

#include <fuse.h>

// As fuse_main: mounts with the command line's options, serves until the
// volume is unmounted or the process signalled, then unmounts. 0, or 1 when
// the volume could not be set up or the loop failed.
int ntfs_fuse_main(int argc, char *argv[], const fuse_operations *operations);

// Whether the rename being served must leave an existing destination alone
// (RENAME_NOREPLACE).
bool ntfs_rename_must_not_replace();
