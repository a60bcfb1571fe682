/* ntfs-3g's FUSE driver compiled into this program: Debian's own driver file
 * (and the option and listing helpers it shares with its sibling driver) is
 * included here, so that its static operations and its context can be reached
 * from the guarded operation table. Its main() is renamed and never called:
 * this process opens, mounts and serves the volume itself. */
#include "config.h"

#define main bv_ntfs_driver_unused_main
#include "ntfs-3g.c"
#undef main
#include "ntfs-3g_common.c"

#include "driver.h"

static const struct bv_ntfs_driver_operations driver_operations = {
    .getattr = ntfs_fuse_getattr,
    .readdir = ntfs_fuse_readdir,
    .open = ntfs_fuse_open,
    .read = ntfs_fuse_read,
    .write = ntfs_fuse_write,
    .release = ntfs_fuse_release,
    .statfs = ntfs_fuse_statfs,
    .create = ntfs_fuse_create,
    .mknod_common = ntfs_fuse_mknod_common,
    .unlink = ntfs_fuse_unlink,
    .remove = ntfs_fuse_rm,
    .rename = ntfs_fuse_rename,
    .truncate = ntfs_fuse_truncate,
    .ftruncate = ntfs_fuse_ftruncate,
    .utimens = ntfs_fuse_utimens,
    .setxattr = ntfs_fuse_setxattr,
    .getxattr = ntfs_fuse_getxattr,
    .listxattr = ntfs_fuse_listxattr,
    .removexattr = ntfs_fuse_removexattr,
};

const struct bv_ntfs_driver_operations *bv_ntfs_driver(void) {
    return &driver_operations;
}

int bv_ntfs_context_create(void) {
    ctx = ntfs_calloc(sizeof(ntfs_fuse_context_t));
    if (!ctx) {
        return -1;
    }
    ctx->uid = getuid();
    ctx->gid = getgid();
    ctx->fmask = 0;
    ctx->dmask = 0;
    ctx->streams = NF_STREAMS_INTERFACE_NONE;
    ctx->atime = ATIME_RELATIVE;
    ctx->silent = TRUE;
    ctx->recover = TRUE;
    return 0;
}

void bv_ntfs_context_mounted_options(void) {
    ctx->uid = geteuid();
    ctx->gid = getegid();
    ctx->fmask = 0177;
    ctx->dmask = 077;
    /* Linux names every attribute with its namespace: "user.NAME" is kept as
     * the named data stream NAME, the form other systems read. */
    ctx->streams = NF_STREAMS_INTERFACE_XATTR;
    ctx->atime = ATIME_DISABLED;
    ctx->windows_names = TRUE;
    ctx->recover = FALSE;
    ctx->compression = FALSE;
    ctx->security.vol = ctx->vol;
    ctx->security.uid = geteuid();
    ctx->security.gid = getegid();
}

ntfs_volume *bv_ntfs_context_volume(void) {
    return ctx ? ctx->vol : NULL;
}

void bv_ntfs_context_set_volume(ntfs_volume *volume) {
    ctx->vol = volume;
}

int bv_ntfs_context_set_mount_point(const char *mount_point) {
    char *copy = strdup(mount_point);
    if (!copy) {
        return -1;
    }
    free(ctx->abs_mnt_point);
    ctx->abs_mnt_point = copy;
    if (ctx->vol) {
        ctx->vol->abs_mnt_point = copy;
    }
    return 0;
}

void bv_ntfs_context_free(void) {
    if (!ctx) {
        return;
    }
    free(ctx->abs_mnt_point);
    free(ctx);
    ctx = NULL;
}
