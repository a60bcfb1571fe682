// The frame around one FUSE mount that every filesystem layer shares, whatever
// its libfuse version: the mount options, the activity server and the mount
// point, set up before the layer mounts and undone after it has unmounted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct bv_fuse_volume {
    const char *mount_point;
    // Where the activity record is served; a guest's is optional (null: none)
    // and served only once its process has detached (bv_serve_detached).
    const char *activity_socket;
    // The service's mount options word (xqm/mount_options.h), as the
    // filesystem process was given it; a plain word is the volume name alone,
    // null (a guest) the defaults.
    const char *mount_options;
    const char *subtype;  // the filesystem's name in the mount table, e.g. "ext4"
    bool read_only;
    // A guest volume of a disk image: mounted at a directory its caller made
    // and removes, and served by a process that detaches from its caller
    // once the volume is mounted.
    bool guest;
};

// The FUSE options of a volume, the one place where the service's mount
// options become FUSE's: the access mode (read-only when the volume or the
// options say so), the options that keep the volume private, and a source
// name unique to the mount point. 0, or -1 when the options word cannot be
// read, when a value would break the option syntax (a comma or a backslash)
// or when the result passes 511 characters.
int bv_fuse_mount_options(const bv_fuse_volume &volume, std::string *out);

// Builds the options, starts the activity server, creates the mount point,
// runs `mount_and_serve` with the options (it mounts, serves on the calling
// thread and unmounts), removes the mount point and stops the activity
// server. A guest gets the options, its activity socket listening (when it
// names one) and `mount_and_serve`, whose detached process answers on the
// socket (bv_serve_detached). 1 when the options or the activity server fail
// before anything is mounted; -XQM_EIO when the mount point cannot be
// created; else the result of `mount_and_serve`.
int bv_serve_volume(const bv_fuse_volume &volume,
                    const std::function<int(const std::string &options)> &mount_and_serve);

// For a guest's process once it has detached from its caller: runs `loop`
// (the FUSE loop, on the calling thread) with the activity server answering
// on the volume's socket, when it has one, and gives the loop's result. The
// socket listens from before the mount (bv_serve_volume); the thread that
// answers cannot start before the detach, which forks. A socket that cannot
// be served leaves the volume served without it, and the mount service,
// which then gets no record, pauses its inactivity monitoring.
int bv_serve_detached(const bv_fuse_volume &volume, const std::function<int()> &loop);

// Ignores the stop signals (SIGTERM, SIGINT, SIGHUP) from here on. Called as
// soon as the FUSE loop has returned, before its own handlers go (libfuse
// then gives them their default action, which ends the process): serving is
// over, and a late request to stop (the worker's exit seen by the parent
// watch, or the mount service ending a volume that only copies in other
// mount namespaces kept) must not cut the unmount and the final flush short.
void bv_ignore_stop_signals() noexcept;

// The storage behind the volume is lost (the worker that served it has
// ended): from now on no request reaches the filesystem layer, whose caches
// could still answer some of them, and each is answered with EIO. Called from
// any thread; never undone.
void bv_fuse_storage_lost() noexcept;

// For the loops that read the kernel's requests: once the storage is lost,
// answers `request` (the `length` bytes read from the FUSE device `fd`) with
// EIO and returns true. The requests that take no answer (forgets,
// interrupts) and the releases of open files and folders, after which the
// layer frees what it held for them, still reach the layer: false.
bool bv_fuse_answered_as_lost(int fd, const void *request, size_t length) noexcept;

// For the loops that read the kernel's requests: a request made for a
// program (an open, a lookup, a listing, a read, a write...) stamps the volume
// as just used in the activity record, whether or not it reaches the
// container: the kernel's page cache and the layer's own caches answer most
// reads of a volume in use. What the kernel sends of its own accord (forgets,
// interrupts, INIT and DESTROY) and a free-space question, which desktops ask
// of every mounted volume, do not.
void bv_fuse_request_seen(const void *request, size_t length) noexcept;

// A layer's result as its FUSE operation hands it to the kernel: a count or 0
// as it is, a negative project code as the negative Linux errno. Every layer
// and the guard reply through this one mapping.
int bv_fuse_reply(int result) noexcept;
