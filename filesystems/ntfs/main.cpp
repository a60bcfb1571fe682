// quorlin-ntfs-worker-filesystem: serves one NTFS volume with FUSE, over the
// block bridge of its worker or from a raw image file, or read-only as the
// guest driver of a disk image.
#include "fsntfs/ntfs.h"
#include "fsruntime/filesystem_main.h"

int main(int argc, char **argv) {
    const bv_filesystem_layer ntfs{bv_ntfs_prepare, xqm_ntfs_serve, xqm_ntfs_finish,
                                   xqm_ntfs_serve_guest};
    return bv_filesystem_main(argc, argv, &ntfs);
}
