// quorlin-ext4-worker: writes only when told to, and the texts of an ext
// volume that its filesystem process refused.
#include "bridge/worker_kind.h"

const bv_worker_kind bv_direct_worker_kind{
    "ext4", false,
    "This ext filesystem needs recovery. Check it on Linux before mounting; Brimvale never "
    "replays its journal.",
    "This ext filesystem is damaged or uses unsupported features. Only clean, unpartitioned "
    "ext2/3/4 filesystems are supported.",
    nullptr};
