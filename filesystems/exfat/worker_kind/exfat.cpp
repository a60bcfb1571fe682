// quorlin-exfat-worker: always writes, and the texts of an exFAT volume that
// its filesystem process refused.
#include "bridge/worker_kind.h"

const bv_worker_kind bv_direct_worker_kind{
    "exfat", true,
    "This exFAT volume was not closed cleanly. Check or recover it before mounting with write "
    "access.",
    "The exFAT filesystem could not be opened for writing. Check its format, ownership, and "
    "permissions."};
