// The FUSE 2 operation table of the NTFS layer: ntfs-3g's driver operations
// behind the guards that keep system files, reparse points, compressed and
// encrypted files and other users' namespaces out of reach.
#pragma once

#include <fuse.h>

#include "fsruntime/serving.h"

fuse_operations ntfs_operations();

// fuse_main of libfuse 2 (the same command line, mount, loop and teardown)
// over a channel that lets the kernel send writes of up to 1 MiB as one
// request and renames with flags: 0 after a normal end, 1 when the volume
// could not be mounted or served. A guest `volume`'s loop runs with its
// activity record (bv_serve_detached) once the process has detached.
int ntfs_fuse_main(int argc, char **argv, const fuse_operations *operations,
                   const bv_fuse_volume &volume);

// Whether the rename being served must leave an existing destination alone
// (RENAME_NOREPLACE).
bool ntfs_rename_must_not_replace();
