// quorlin-ext4-worker-filesystem: serves one ext2/3/4 volume with FUSE, over
// the block bridge of its worker or from a raw image file.
#include "fsext/ext4.h"
#include "fsruntime/filesystem_main.h"

int main(int argc, char **argv) {
    const bv_filesystem_layer ext4{bv_ext4_prepare, xqm_ext4_serve, xqm_ext4_finish};
    return bv_filesystem_main(argc, argv, &ext4);
}
