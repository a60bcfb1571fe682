// quorlin-exfat-worker: always writes, and the texts of an exFAT volume that
// its filesystem process refused.
#include "bridge/worker_kind.h"

const bv_worker_kind bv_direct_worker_kind{
    "exfat", true,
    "This exFAT volume was not closed cleanly. Check or recover it before mounting with write "
    "access: repair it into a verified encrypted copy (brimvale repair), or export its image "
    "(brimvale export), check that image with /usr/sbin/fsck.exfat -y IMAGE and convert the "
    "checked image into a new container (brimvale convert IMAGE NEW_FILE); the container stays "
    "unchanged.",
    "The exFAT filesystem could not be opened for writing. Check its format, ownership, and "
    "permissions.",
    // The volume layer reads past an up-case table that fails its checksum
    // with the standard one; the cluster bitmap that lies beside it is often
    // lost with it (an export past damage leaves both blank), and fsck.exfat
    // rebuilds neither.
    "This exFAT volume's up-case table, by which exFAT compares file names, is damaged: it "
    "fails its checksum, so the volume cannot be mounted writable. It mounts read-only, read "
    "with the standard up-case table, and /usr/sbin/fsck.exfat does not rebuild the table. For a "
    "writable container, create a new exFAT container large enough for the files (brimvale "
    "create NEW_FILE SIZE_MIB exfat LABEL), mount it writable (brimvale mount NEW_FILE "
    "--experimental-write) and copy the files into it from this container mounted read-only "
    "(brimvale mount FILE); the container stays unchanged."};
