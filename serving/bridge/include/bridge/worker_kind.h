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
    // The filesystem process answered -XQM_EROFS to a writable opening: the
    // volume can only be read. Null: the kind's volumes are never refused so
    // (cannot_open stands).
    const char *only_reads;
};

// This executable's kind, defined by its filesystem's worker_kind/ file.
extern const bv_worker_kind bv_direct_worker_kind;
