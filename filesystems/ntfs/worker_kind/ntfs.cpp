// quorlin-ntfs-worker: always writes, and one text for any NTFS volume that
// its filesystem process refused.
#include "bridge/worker_kind.h"

namespace {

constexpr const char *kNtfsRefused =
    "This NTFS volume could not be opened safely for writing: it is marked in use (dirty) or "
    "hibernated, or it is damaged. If Windows used it last, shut Windows down fully. Otherwise "
    "export its image (brimvale export), run /usr/bin/ntfsfix -d IMAGE on that image (not plain "
    "ntfsfix, which leaves the volume marked for a check by Windows) and convert the checked "
    "image into a new container (brimvale convert IMAGE NEW_FILE); the container stays unchanged.";

}  // namespace

const bv_worker_kind bv_direct_worker_kind{"ntfs", true, kNtfsRefused, kNtfsRefused, nullptr};
