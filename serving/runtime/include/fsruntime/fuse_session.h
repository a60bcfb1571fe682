// Serving a volume with libfuse 3 on one thread until it is unmounted or the
// process is signalled. Used by the layers written against FUSE 3.
#pragma once

#include "fsruntime/serving.h"

#include <fuse.h>

// A layer whose modifying operations only apply their changes and leave
// making them durable to one commit, which the loop runs for every group of
// requests it takes together before it answers any of them.
struct bv_fuse_commit {
    // True while changes applied since the last commit wait for one.
    bool (*pending)();
    // Makes every applied change durable: 0, or a negative project code; a
    // layer whose commit failed refuses every later change (its sticky write
    // error) and has nothing pending any more.
    int (*commit)();
};

// Inside the frame of bv_serve_volume: creates the instance, installs the
// signal handlers, mounts, runs the loop and unmounts. A guest's process
// detaches once mounted: the caller's process exits 0 and a child in a
// session of its own serves. 1 when the options or the activity server fail
// before anything is mounted; -XQM_EIO when the instance, its signal
// handlers or the mount cannot be set up; else 0 for an unmount or an ending
// signal (SIGHUP, SIGINT, SIGTERM), or the loop's value.
//
// With `commit`, the loop takes every request already queued, applies each,
// commits once and only then sends the replies it held: every reply made
// while changes waited for the commit, reads and failures included, since
// each may show a change that a power cut before the commit would undo. A
// failed commit turns every held reply into its error. Replies made while
// nothing waits (reads of committed state, refusals) go out at once.
int bv_fuse_serve(const fuse_operations *operations, const bv_fuse_volume &volume,
                  const bv_fuse_commit *commit = nullptr);
