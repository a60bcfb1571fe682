// quorlin-exfat-worker-filesystem: serves one exFAT volume with FUSE, over the
// block bridge of its worker or from a raw image file, or read-only as the
// guest driver of a disk image.
#include "fsexfat/exfat.h"
#include "fsruntime/filesystem_main.h"

int main(int argc, char **argv) {
    const bv_filesystem_layer exfat{bv_exfat_prepare, xqm_exfat_serve, xqm_exfat_finish,
                                    xqm_exfat_serve_guest};
    return bv_filesystem_main(argc, argv, &exfat);
}
