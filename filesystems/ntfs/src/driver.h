/* The reach into ntfs-3g's FUSE driver: its operations (static functions of
 * the driver file, compiled inside driver.c) and its context, which those
 * operations read. Declared with C linkage for the guarded operations. */
#pragma once

#include "ntfs_library.h"

#include <fuse.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's operations that the guarded table calls, libfuse 2 forms. */
struct bv_ntfs_driver_operations {
    int (*getattr)(const char *path, struct stat *out);
    int (*readdir)(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                   struct fuse_file_info *info);
    int (*open)(const char *path, struct fuse_file_info *info);
    int (*read)(const char *path, char *buffer, size_t size, off_t offset,
                struct fuse_file_info *info);
    int (*write)(const char *path, const char *buffer, size_t size, off_t offset,
                 struct fuse_file_info *info);
    int (*release)(const char *path, struct fuse_file_info *info);
    int (*statfs)(const char *path, struct statvfs *out);
    /* Creates a file, or a directory, of `typemode` (type and permissions). */
    int (*create)(const char *path, mode_t typemode, dev_t device, const char *target,
                  struct fuse_file_info *info);
    int (*mknod_common)(const char *path, mode_t mode, dev_t device, struct fuse_file_info *info);
    int (*unlink)(const char *path);
    int (*remove)(const char *path);
    int (*rename)(const char *from, const char *to);
    int (*truncate)(const char *path, off_t size);
    int (*ftruncate)(const char *path, off_t size, struct fuse_file_info *info);
    int (*utimens)(const char *path, const struct timespec times[2]);
    int (*setxattr)(const char *path, const char *name, const char *value, size_t size, int flags);
    int (*getxattr)(const char *path, const char *name, char *value, size_t size);
    int (*listxattr)(const char *path, char *list, size_t size);
    int (*removexattr)(const char *path, const char *name);
};

const struct bv_ntfs_driver_operations *bv_ntfs_driver(void);

/* Allocates the driver's context zero-filled with the options of the
 * read-only probe (owner the real ids, no masks, no named streams, relative
 * access times, silent, recovery on). 0 or -1 with errno. */
int bv_ntfs_context_create(void);

/* The options while mounted: owner and security context the effective ids,
 * masks 0177/077, named streams as "user." extended attributes, no access
 * times, Windows names, no recovery, no compression. */
void bv_ntfs_context_mounted_options(void);

ntfs_volume *bv_ntfs_context_volume(void);
void bv_ntfs_context_set_volume(ntfs_volume *volume);

/* Where the volume is mounted: junctions and absolute links point below it.
 * 0 or -1 with errno. */
int bv_ntfs_context_set_mount_point(const char *mount_point);

/* Frees the context (the volume must already be unmounted). */
void bv_ntfs_context_free(void);

#ifdef __cplusplus
}
#endif
