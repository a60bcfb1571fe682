// What sets the direct workers apart, each an executable of its own that
// serves one container over the bridge to its filesystem process: the write
// backend it serves, whether it always writes, and the texts of a volume its
// filesystem process refused. Each guest filesystem served this way defines
// its worker's kind in its folder of filesystems/ (worker_kind/<backend>.cpp,
// which the direct workers' build turns into quorlin-<backend>-worker).
#pragma once

struct bv_worker_kind {
    const char *backend;         // the kit's name of the kind of mount: "ext4", "exfat", ...
    bool always_writes;          // else the worker writes when told to ("write")
    const char *needs_recovery;  // the filesystem process answered -37
    const char *cannot_open;     // any other refusal
    // The filesystem process answered -94: a record the volume is written
    // through failed its checksum, so that the volume is only read; null
    // where the filesystem never answers so (cannot_open stands in).
    const char *damaged_record;
};

// This executable's kind, defined by its filesystem's worker_kind/ file.
extern const bv_worker_kind bv_direct_worker_kind;
