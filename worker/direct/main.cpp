// quorlin-ext4-worker, quorlin-exfat-worker and quorlin-ntfs-worker: one
// program built three times (BV_WORKER_BACKEND picks the write backend and its
// texts), which unlocks one container and serves it to its filesystem process.
#include "direct_worker.h"

namespace {

#if BV_WORKER_BACKEND == 1
constexpr bv_worker_kind kKind{
    "ext4", false,
    "This ext filesystem needs recovery. Check it on Linux before mounting; Brimvale never "
    "replays its journal.",
    "This ext filesystem is damaged or uses unsupported features. Only clean, unpartitioned "
    "ext2/3/4 filesystems are supported."};
#elif BV_WORKER_BACKEND == 2
constexpr bv_worker_kind kKind{
    "exfat", true,
    "This exFAT volume was not closed cleanly. Check or recover it before mounting with write "
    "access.",
    "The exFAT filesystem could not be opened for writing. Check its format, ownership, and "
    "permissions."};
#elif BV_WORKER_BACKEND == 3
constexpr const char *kNtfsRefused =
    "This NTFS volume could not be opened safely for writing. Check it on Windows and shut "
    "Windows down fully; dirty or hibernated volumes are refused.";
constexpr bv_worker_kind kKind{"ntfs", true, kNtfsRefused, kNtfsRefused};
#else
#error "BV_WORKER_BACKEND must be 1 (ext4), 2 (exfat) or 3 (ntfs)"
#endif

}  // namespace

int main(int argc, char **argv) {
    return bv_direct_worker_main(argc, argv, kKind);
}
