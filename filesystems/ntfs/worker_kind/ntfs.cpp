// quorlin-ntfs-worker: always writes, and one text for any NTFS volume that
// its filesystem process refused.
#include "bridge/worker_kind.h"

namespace {

constexpr const char *kNtfsRefused =
    "This NTFS volume could not be opened safely for writing. Check it on Windows and shut "
    "Windows down fully; dirty or hibernated volumes are refused.";

}  // namespace

const bv_worker_kind bv_direct_worker_kind{"ntfs", true, kNtfsRefused, kNtfsRefused};
