// quorlin-<backend>-worker (ext4, exfat, ntfs): one program built once for
// each guest filesystem's worker_kind/<backend>.cpp (which gives the write
// backend and its texts), which unlocks one container and serves it to its
// filesystem process.
#include "direct_worker.h"

int main(int argc, char **argv) {
    return bv_direct_worker_main(argc, argv, bv_direct_worker_kind);
}
