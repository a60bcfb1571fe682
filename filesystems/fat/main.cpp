// quorlin-fat-filesystem: serves one FAT12, FAT16 or FAT32 volume read-only
// with FUSE, as the guest driver of a disk image (or over a worker's block
// bridge or from a raw image file).
#include "fsfat/fat.h"
#include "fsruntime/filesystem_main.h"

int main(int argc, char **argv) {
    const bv_filesystem_layer fat{bv_fat_prepare, bv_fat_serve, bv_fat_finish, bv_fat_serve_guest};
    return bv_filesystem_main(argc, argv, &fat);
}
