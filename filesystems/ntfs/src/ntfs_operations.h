// The FUSE 2 operation table of the NTFS layer: ntfs-3g's driver operations
// behind the guards that keep system files, reparse points, compressed and
// encrypted files and other users' namespaces out of reach.
#pragma once

#include <fuse.h>

fuse_operations ntfs_operations();
