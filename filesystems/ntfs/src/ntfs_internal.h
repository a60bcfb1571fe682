// State and helpers shared by the pieces of the NTFS layer: the process's one
// volume, its sticky write error, the commit step and the device table.
#pragma once

#include "ntfs_library.h"

#include "bridge/bridge.h"

#include <cstdint>

// The one volume this process serves. FUSE runs one thread, so nothing here
// is locked; the activity thread only sees what xqm_activity_* publish.
struct NtfsState {
    bv_device *container = nullptr;  // borrowed from the runtime
    int writing = 0;                 // the probe passed and the device is prepared for writing
    int admitted = 0;                // the dirty mark is written and committed
    int read_failures = 0;           // device reads that failed (not libntfs-3g's own checks)
    bool device_open = false;
    bool device_read_only = false;
    int64_t position = 0;  // of the sequential device calls
};

NtfsState &ntfs_state();

// Records a failure as the device's sticky error (`error`, or XQM_EIO for 0)
// unless one is set, reports it and sets errno for libntfs-3g: the sticky
// error (positive).
int ntfs_failed(int error);

// The sticky write error of the device (fsruntime/device_io.h): 0 while
// healthy or before a device is served, else a positive project code.
int ntfs_write_error();

// The commit step that ends every modifying operation: the open system
// inodes and the device flushed. `status` when that succeeds, else the
// negated sticky error.
int ntfs_complete(int status);

// The mounted volume, or nullptr before a mount and after its end.
ntfs_volume *ntfs_mounted_volume();

// The device operations libntfs-3g reads and writes the volume through.
ntfs_device_operations *ntfs_device_table();

// The same operations behind a write-through cache of the device's blocks
// (libntfs-3g rereads its metadata for every path it resolves).
ntfs_device_operations *ntfs_cached_device_table();

// The system files a read-only volume can go without, where the device
// fails to read their data (lost or damaged there), each answered in their
// place: $MFTMirr with the first records of $MFT (which it mirrors), $AttrDef
// with zeros, $Bitmap with every cluster in use and $UpCase with the
// standard table. Only reads that lie within such a file's clusters are
// answered so, and only while the device is open for reading. Found before
// the volume is opened; called for a writable volume, it forgets them.
void ntfs_stand_in_lost_files(bool read_only);

// Mounts a new device named "Brimvale" with the given libntfs-3g flags:
// the volume, or nullptr with errno set (the device is freed).
ntfs_volume *ntfs_open_volume(unsigned long flags);
