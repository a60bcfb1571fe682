// quorlin-fat-filesystem: serves one FAT12, FAT16 or FAT32 volume read-only
// with FUSE, as the guest driver of a disk image (or over a worker's block
// bridge or from a raw image file), and prints a volume's label.
#include "fsfat/fat.h"
#include "fsruntime/filesystem_main.h"
#include "platform/errors.h"
#include "platform/hardening.h"

#include <cstdio>
#include <cstring>

namespace {

// "label IMAGE": the label and a line feed on standard output, nothing for
// a volume without one.
int print_label(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s label IMAGE\n", argv[0]);
        return 2;
    }
    // The image's bytes are a guest's plaintext, like the served volume's.
    if (bv_protect_secret_process() != 0) {
        return 1;
    }
    // Eleven code page 437 characters take at most 33 bytes of UTF-8.
    char label[64];
    int status = bv_fat_volume_label(argv[2], label, sizeof label);
    if (status != 0) {
        std::fprintf(stderr, "%s: cannot read the label: %s\n", argv[0], bv_strerror(status));
        return 1;
    }
    if (label[0] != '\0') {
        std::printf("%s\n", label);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "label") == 0) {
        return print_label(argc, argv);
    }
    const bv_filesystem_layer fat{bv_fat_prepare, bv_fat_serve, bv_fat_finish, bv_fat_serve_guest};
    return bv_filesystem_main(argc, argv, &fat);
}
