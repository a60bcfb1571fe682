// Mounting a volume with libfuse and serving it on one thread until it is
// unmounted or the process is signalled. Shared by the filesystem layers.
#pragma once

#include <fuse.h>

#include <string>

struct bv_fuse_volume {
    const char *mount_point;
    const char *activity_socket;
    const char *volume_name;
    const char *subtype;  // the filesystem's name in the mount table, e.g. "ext4"
    bool read_only;
};

// The mount options of a volume: the access mode, the options that keep the
// volume private, and a source name unique to the mount point. 0, or -1 when
// a name would break the option syntax (a comma) or the result passes 511
// characters.
int bv_fuse_mount_options(const bv_fuse_volume &volume, std::string *out);

// Starts the activity server, creates the mount point, mounts, runs the FUSE
// loop, unmounts, removes the mount point and stops the activity server.
// 1 when the options or the activity server fail before anything is mounted;
// -XQM_EIO when the instance, its signal handlers or the mount cannot be set
// up; else 0 for an unmount or an ending signal (SIGHUP, SIGINT, SIGTERM),
// or the loop's value.
int bv_fuse_serve(const fuse_operations *operations, const bv_fuse_volume &volume);
