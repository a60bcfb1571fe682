// Serving a volume with libfuse 3 on one thread until it is unmounted or the
// process is signalled. Used by the layers written against FUSE 3.
#pragma once

#include "fsruntime/serving.h"

#include <fuse.h>

// Inside the frame of bv_serve_volume: creates the instance, installs the
// signal handlers, mounts, runs the loop and unmounts. A guest's process
// detaches once mounted: the caller's process exits 0 and a child in a
// session of its own serves. 1 when the options or the activity server fail
// before anything is mounted; -XQM_EIO when the instance, its signal
// handlers or the mount cannot be set up; else 0 for an unmount or an ending
// signal (SIGHUP, SIGINT, SIGTERM), or the loop's value.
int bv_fuse_serve(const fuse_operations *operations, const bv_fuse_volume &volume);
