// quorlin-exfat-worker: always writes, and the texts of an exFAT volume that
// its filesystem process refused.
#include "bridge/worker_kind.h"

const bv_worker_kind bv_direct_worker_kind{
    "exfat", true,
    "This exFAT volume was not closed cleanly. Check or recover it before mounting with write "
    "access.",
    "The exFAT filesystem could not be opened for writing. Check its format, ownership, and "
    "permissions.",
    // The volume layer reads past an up-case table that fails its checksum
    // with the standard one; the cluster bitmap lies beside it and is lost
    // with it, and nothing rebuilds either.
    "This exFAT volume can only be read: its up-case table fails its checksum, as where an "
    "image exported with damaged ranges as zeros lost it and the cluster bitmap beside it, and "
    "fsck.exfat rebuilds neither, so a writable mount could not tell free space from used. "
    "Nothing was changed. Mount it read-only (brimvale mount FILE) and copy its files into a new "
    "container to write them again."};
