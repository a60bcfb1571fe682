// Removable whole disks: listing, description and mount checks, standing in
// for disk arbitration and the I/O registry. Identity is the kernel's disk
// sequence number ("diskseq"), which changes whenever new media appears, so a
// different stick in the same slot never matches an older listing.
#pragma once

#include <sys/types.h>
#include <cstdint>

struct bv_block_device {
    char name[32];      // kernel name, e.g. "sdb"
    char path[64];      // "/dev/" + name
    char model[256];    // vendor and model from sysfs, else the kernel name
    uint64_t identity;  // diskseq
    uint64_t size;      // bytes
    dev_t number;       // device number of the whole disk
};

// Options of a listing. The sysfs folder is a parameter so that tests can hand
// in a tree of their own; loop devices count as removable only when asked (a
// test-only build of the engine does, to image a loop device).
struct bv_device_scope {
    const char *sysfs_block;  // normally "/sys/class/block"
    bool allow_loop;
};

// The default scope of this machine.
bv_device_scope bv_device_scope_system(bool allow_loop);

// Fills *device for the disk of that kernel name when it is an imaging
// candidate: a whole disk (no partition), not virtual (loop, device-mapper,
// zram, md), removable or on a USB bus, with a positive size and a diskseq.
// 0, -XQM_ENODEV when the name does not exist, -XQM_ENOTSUP when it is not a
// candidate.
int bv_describe_disk(const bv_device_scope *scope, const char *name, bv_block_device *device);

// Calls callback once per candidate, in name order. 0, or -XQM_EIO when the
// sysfs folder cannot be read. A non-zero callback result stops the listing
// and is returned.
int bv_list_removable_disks(const bv_device_scope *scope,
                            int (*callback)(const bv_block_device *device, void *context),
                            void *context);

// 0 when no filesystem in the mount table lies on the disk or one of its
// partitions and nothing (device-mapper, md) holds them; -XQM_EBUSY otherwise.
// The mount table is the text of /proc/self/mountinfo, passed in for tests.
int bv_disk_unused(const bv_device_scope *scope, const bv_block_device *device,
                   const char *mountinfo_text);

// Reads /proc/self/mountinfo into a caller-freed string; nullptr on failure.
char *bv_read_mountinfo();

// True when `name` is a partition in the sysfs folder (it has a "partition"
// file), so that imaging can refuse a partition's path before anything else.
bool bv_disk_is_partition(const bv_device_scope *scope, const char *name);

// 1 when the device number `number` (the st_dev of a file, say) is the disk,
// one of its partitions, or a device stacked on them (device-mapper, md: their
// "holders"); 0 otherwise.
int bv_disk_holds(const bv_device_scope *scope, const bv_block_device *device, dev_t number);

// Opens the whole disk read-only and exclusively (O_EXCL, no-follow,
// close-on-exec). While the descriptor stays open the kernel refuses every
// mount of the disk or its partitions and every other exclusive opener: this
// is imaging's claim on the device. 0 with *out; -XQM_EBUSY when the disk is
// mounted, held or claimed elsewhere; -XQM_EACCES when the user may not read
// it; -XQM_ENODEV when it is gone or has no medium; -XQM_ESTALE when the path
// is a symbolic link; otherwise the translated errno.
int bv_open_disk_exclusive(const bv_block_device *device, int *out);

// 0 when `descriptor` is a read-only open of exactly that disk: a block device
// with the disk's device number, the same as the node at device->path (itself
// a block device, not a link), with a logical block size of 512 or 4096 and
// exactly device->size bytes. -XQM_ESTALE otherwise.
int bv_check_disk_descriptor(const bv_block_device *device, int descriptor);
