// State and helpers shared by the pieces of the exFAT layer: the device being
// served, libexfat's volume record, the sticky write error, the guard and
// the commit step.
//
// libexfat speaks Linux errno values (its functions return -ENOENT and the
// like, and the replaced device functions set errno for it). Everything that
// leaves a libexfat call is translated into the project's codes with
// kit_code() before this layer looks at it.
#pragma once

#include "kit.h"

#include "bridge/bridge.h"

#include <fuse.h>

#include <cstdint>
#include <vector>

// The one volume this process serves. FUSE runs one thread, so nothing here
// is locked; the activity thread only sees what xqm_activity_* publish.
struct ExfatVolume {
    bv_device *device = nullptr;  // borrowed from the runtime; set by prepare
    struct exfat kit {};          // libexfat's mounted volume
    bool mounted = false;         // `kit` holds an open device
    bool error_reported = false;  // "backing-error" was printed for the sticky error
    // The cluster bitmap as the device holds it (taken at mount, kept at
    // every write of it): a flush writes only the blocks that differ.
    std::vector<uint8_t> written_bitmap;
    // Served by the loop that commits once for each group of requests: a
    // modifying operation only applies its changes and leaves them
    // `uncommitted` for that commit (exfat_commit), which runs before any
    // reply of the group is sent.
    bool grouped = false;
    bool uncommitted = false;
};

ExfatVolume &exfat_volume();

// A libexfat result (0, a count, or a negative Linux errno) as a project
// result.
int kit_code(long result);

// Makes `code` (a positive project code) the device's sticky error unless
// one is set (fsruntime/device_io.h, which reports it to the activity
// server); the first time, prints "backing-error N". Sets errno (Linux) to
// the sticky error and returns -1.
int probe_fail(int code);

// The device's sticky write error: 0 while healthy or without a device,
// else a positive project code, never cleared.
int exfat_write_error();

// The guard of a modifying operation: the sticky error, -XQM_EROFS on a
// read-only mount, else 0.
int exfat_guard();

// The commit step that ends every modifying operation: nodes, cluster
// bitmap and device flushed; `status` when that works. Under the grouped
// loop the changes wait for exfat_commit instead.
int exfat_complete(int status);

// An fsync's answer: everything applied is durable once it returns 0 (under
// the grouped loop the commit before the reply sees to that).
int exfat_sync();

// Whether changes applied since the last commit wait for one.
bool exfat_changes_pending();

// Makes every applied change durable: 0, or the negated sticky error, which
// a failure becomes.
int exfat_commit();

// Flushes every node, the volume and the device; a failure of EIO makes the
// sticky error EIO. 0 or a negative project code.
int exfat_flush_all();

// The cache of directory blocks (directory_cache.cpp). A read of directory
// entries: served from the cached blocks, the missing ones read whole from
// the device and kept; exfat_pread's result.
ssize_t exfat_directory_pread(struct exfat_dev *dev, void *buffer, size_t size, off_t offset);
// Every device write, once made: the cached blocks it touched take its bytes
// when `complete`, else they are dropped (what the device holds is unknown).
void exfat_directory_cache_written(const void *buffer, size_t size, off_t offset, bool complete);
// Drops every cached block (a new volume, a closed device).
void exfat_directory_cache_clear();
// A byte range of the device.
struct exfat_device_run {
    uint64_t offset;
    uint64_t size;
};
// Reads the blocks of `runs` that are not cached, several at a time, and
// keeps them: a folder's entries before libexfat reads them one by one. Only
// as much as the cache can keep beside what it holds is read; a failure
// leaves the rest to the reads that follow.
void exfat_directory_prefetch(struct exfat_dev *dev, const std::vector<exfat_device_run> &runs);

// The device's answer to a read, through no cache: exfat_pread's result.
ssize_t exfat_device_pread(struct exfat_dev *dev, void *buffer, size_t size, off_t offset);

// The two tables a read-only volume can go without, where its device fails
// to read them (data lost or damaged there): the cluster bitmap, which only
// writes use, stands in as every cluster in use, and the up-case table as
// zeros, which fail its checksum, so that the standard table replaces it
// (exfat_check_upcase). Found from the root folder before libexfat reads
// them; only reads that lie within one of them are answered so, and only on
// a read-only device. Forgotten with the device (exfat_open, exfat_close).
void exfat_stand_in_lost_tables(bv_device *device);

// The cache of the cluster table (table_cache.cpp). Whether a read of
// [offset, offset + size) lies within the mounted volume's cluster table.
bool exfat_table_holds(const struct exfat_dev *dev, size_t size, off_t offset);
// A read of table entries: served from the kept blocks, the missing ones
// read from the device and kept; exfat_pread's result.
ssize_t exfat_table_pread(struct exfat_dev *dev, void *buffer, size_t size, off_t offset);
// Every device write, once made: the kept blocks it touched take its bytes
// when `complete`, else they are dropped (what the device holds is unknown).
void exfat_table_cache_written(const void *buffer, size_t size, off_t offset, bool complete);
// Drops every kept block (a new volume, a closed device).
void exfat_table_cache_clear();

// Where a file's clusters lie (cluster_runs.cpp). An open file keeps its runs
// of side-by-side clusters as transfers find them, from its first handle's
// opening to its last one's closing; every change of its chain goes through
// libexfat's exfat_truncate, replaced there, which keeps them right.
void exfat_runs_open(const struct exfat_node *node);
void exfat_runs_close(const struct exfat_node *node);
// Forgets every file's runs (a new volume, a closed device: the nodes they
// belonged to are gone).
void exfat_runs_clear();
// The clusters from the node's `index`th one on that lie side by side: the
// first and how many (1 to `wanted`). An invalid first cluster when the
// chain breaks before it.
struct ClusterSpan {
    cluster_t cluster;
    uint32_t count;
};
ClusterSpan exfat_cluster_span(const struct exfat *ef, struct exfat_node *node, uint32_t index,
                               uint32_t wanted);

// The times exFAT holds (times.cpp): 1980-01-01 00:00:00 to 2107-12-31
// 23:59:59 UTC, modification times to a hundredth of a second, access times
// to two seconds.
inline constexpr int64_t kExfatFirstTime = 315532800;
inline constexpr int64_t kExfatLastTime = 4354819199;
// A time as a node keeps it (libexfat's time_t, the hundredths of a second
// above the seconds): clamped to what exFAT holds and rounded down to its
// hundredths, or to two seconds without them (`hundredths` false).
time_t exfat_time_kept(const struct timespec &time, bool hundredths);
// A node's kept time as the system sees it.
struct timespec exfat_time_shown(time_t kept);

// The index of a folder's names (folders.cpp), which libexfat's creation,
// rename and removal of entries, replaced there, keep. Finds the child of
// `parent` named `name` (letter case folded by the volume's upcase table):
// 0 with a referenced node, or a negative Linux errno.
int exfat_find_child(struct exfat *ef, struct exfat_node *parent, const le16_t *name,
                     struct exfat_node **node);

// The nodes that may hold changes not yet written (changed_nodes.cpp), which
// libexfat's flush of all nodes, replaced there, writes. A node changed other
// than through libexfat's truncation and time stamps is recorded here; one
// that libexfat frees, or every one when it frees them all, is forgotten.
void exfat_node_changed(struct exfat_node *node);
void exfat_node_freed(struct exfat_node *node);
void exfat_nodes_freed();
// libexfat's own flush of every node in memory, changed or not: 0 or a
// negative Linux errno.
int exfat_flush_every_node(struct exfat *ef);

// The sidecar-aware operations (sidecars.cpp).
int ad_setxattr(const char *path, const char *name, const char *value, size_t size, int flags,
                uint32_t position);
int ad_getxattr(const char *path, const char *name, char *value, size_t size, uint32_t position);
int ad_listxattr(const char *path, char *list, size_t size);
int ad_removexattr(const char *path, const char *name);
int ad_remove(const char *path, bool directory);
int remove_entry(const char *path, bool directory);
int checked_rename(const char *from, const char *to, unsigned int flags);

// The operation table handed to FUSE (operations.cpp).
fuse_operations exfat_operations();

// The FUSE destroy step and the last step of finish.
void checked_destroy();

// Checks the up-case table that libexfat loaded against the checksum of its
// folder entry and, where that fails, replaces it in `ef` with the standard
// table (upcase_table.cpp), setting `*replaced`. 0, or -XQM_EIO when the
// table or its entry cannot be read again.
int exfat_check_upcase(struct exfat *ef, bool *replaced);
