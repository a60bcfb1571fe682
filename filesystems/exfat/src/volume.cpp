// The exFAT volume layer: opening the volume through libexfat with its size
// and dirty checks, the guard and commit step of every modifying operation,
// serving with FUSE and the clean (or, after a write failure, deliberately
// unclean) end.
#include "exfat_internal.h"
#include "fsexfat/exfat.h"

#include "fsruntime/device_io.h"
#include "fsruntime/fuse_session.h"
#include "platform/errors.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Forgets the unwritten changes of every cached node: after a write failure
// they can no longer reach the device, and libexfat refuses to free a node
// that still has them.
void discard_changes(struct exfat_node *node) {
    for (; node != nullptr; node = node->next) {
        node->is_dirty = false;
        discard_changes(node->child);
    }
}

// Closes the device and frees what libexfat holds without writing anything,
// so a volume that was refused or failed keeps its volume-dirty bit.
void release_volume() {
    ExfatVolume &volume = exfat_volume();
    if (!volume.mounted) {
        return;
    }
    struct exfat &kit = volume.kit;
    discard_changes(kit.root);
    kit.cmap.dirty = false;
    exfat_put_node(&kit, kit.root);
    exfat_reset_cache(&kit);
    (void)exfat_close(kit.dev);
    kit.dev = nullptr;
    std::free(kit.root);
    std::free(kit.zero_cluster);
    std::free(kit.cmap.chunk);
    std::free(kit.upcase);
    std::free(kit.sb);
    kit.root = nullptr;
    kit.zero_cluster = nullptr;
    kit.cmap.chunk = nullptr;
    kit.upcase = nullptr;
    kit.sb = nullptr;
    volume.mounted = false;
}

// Whether a device of `size` bytes holds the volume's allocation table and
// every cluster of its heap. libexfat only warns about a volume longer than
// its device, and measures the heap without its offset, so a volume cut
// short inside its heap would mount and then fail its reads and writes.
// Space past the heap's last cluster is in no cluster and may be missing.
bool holds_volume(const exfat_super_block &sb, int64_t size) {
    const uint64_t table_end =
        static_cast<uint64_t>(le32_to_cpu(sb.fat_sector_start)) + le32_to_cpu(sb.fat_sector_count);
    const uint64_t heap_end = static_cast<uint64_t>(le32_to_cpu(sb.cluster_sector_start)) +
                              (static_cast<uint64_t>(le32_to_cpu(sb.cluster_count)) << sb.spc_bits);
    return size >= 0 &&
           (std::max(table_end, heap_end) << sb.sector_bits) <= static_cast<uint64_t>(size);
}

// A flush step's result; EIO makes the sticky error EIO.
int flush_step(int result) {
    int code = kit_code(result);
    if (code == -XQM_EIO) {
        (void)probe_fail(XQM_EIO);
    }
    return code;
}

}  // namespace

int exfat_guard() {
    ExfatVolume &volume = exfat_volume();
    if (exfat_write_error() != 0) {
        return -exfat_write_error();
    }
    return volume.kit.ro != 0 ? -XQM_EROFS : 0;
}

int exfat_flush_all() {
    ExfatVolume &volume = exfat_volume();
    int first = flush_step(exfat_flush_nodes(&volume.kit));
    int next = flush_step(exfat_flush(&volume.kit));
    first = first != 0 ? first : next;
    next = flush_step(exfat_fsync(volume.kit.dev));
    first = first != 0 ? first : next;
    if (first == 0 && exfat_write_error() == 0) {
        bv_write_handles_durable();
    }
    return first;
}

int exfat_complete(int status) {
    ExfatVolume &volume = exfat_volume();
    if (exfat_write_error() != 0) {
        return -exfat_write_error();
    }
    if (status == -XQM_EIO) {
        (void)probe_fail(XQM_EIO);
        return -exfat_write_error();
    }
    if (volume.grouped) {
        volume.uncommitted = true;
        return status;
    }
    int flushed = exfat_flush_all();
    if (exfat_write_error() != 0) {
        return -exfat_write_error();
    }
    return flushed != 0 ? flushed : status;
}

int exfat_sync() {
    if (exfat_write_error() != 0) {
        return -exfat_write_error();
    }
    if (exfat_volume().kit.ro != 0) {
        return 0;
    }
    if (exfat_volume().grouped) {
        return 0;
    }
    int result = exfat_flush_all();
    return exfat_write_error() != 0 ? -exfat_write_error() : result;
}

bool exfat_changes_pending() {
    return exfat_volume().uncommitted;
}

int exfat_commit() {
    ExfatVolume &volume = exfat_volume();
    volume.uncommitted = false;
    if (exfat_write_error() != 0) {
        return -exfat_write_error();
    }
    int flushed = exfat_flush_all();
    // A commit that failed leaves changes that may never reach the device:
    // the volume refuses every later one.
    if (flushed != 0 && exfat_write_error() == 0) {
        (void)probe_fail(-flushed);
    }
    return exfat_write_error() != 0 ? -exfat_write_error() : 0;
}

void checked_destroy() {
    ExfatVolume &volume = exfat_volume();
    if (!volume.mounted) {
        return;
    }
    if (exfat_write_error() == 0 && volume.kit.ro == 0) {
        // The last flush writes every node in memory, not only those on
        // record as changed.
        (void)flush_step(exfat_flush_every_node(&volume.kit));
        (void)exfat_flush_all();
    }
    if (exfat_write_error() != 0) {
        release_volume();
        return;
    }
    // Healthy: libexfat clears the volume-dirty bit, updates the allocated
    // percentage, writes the superblock and closes the device.
    exfat_unmount(&volume.kit);
    volume.mounted = false;
}

int bv_exfat_prepare(bv_device *device) {
    ExfatVolume &volume = exfat_volume();
    volume.device = device;
    volume.error_reported = false;
    bool writable = device->read_only == 0;
    // Owner and group are libexfat's defaults, the effective ids: directories
    // 0700, files 0600, access times never written. The device name means
    // nothing: the device layer serves the process's device.
    const char *options =
        writable ? "noatime,dmask=077,fmask=177" : "ro,noatime,dmask=077,fmask=177";
    // Read-only, a volume goes on past a cluster bitmap and an up-case table
    // that no longer read (as it does past a table that fails its checksum):
    // its files read without them.
    exfat_stand_in_lost_tables(writable ? nullptr : device);
    int result = kit_code(exfat_mount(&volume.kit, "guest", options));
    if (result != 0) {
        return result;
    }
    volume.mounted = true;
    if (!holds_volume(*volume.kit.sb, device->size)) {
        release_volume();
        volume.device = nullptr;
        return -XQM_EFTYPE;
    }
    // A damaged up-case table is read past with the standard one. The
    // records lost with it (the cluster bitmap lies beside it) make the
    // volume unsafe to write: it is only read, which a writable opening is
    // told by its refusal.
    bool standard_upcase = false;
    result = exfat_check_upcase(&volume.kit, &standard_upcase);
    if (result != 0 || (standard_upcase && writable)) {
        release_volume();
        volume.device = nullptr;
        return result != 0 ? result : -XQM_EROFS;
    }
    // exFAT keeps no times for its root folder: it shows the time of the
    // mount, as Linux's own exFAT driver does, and a change of them lasts
    // until the unmount.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    volume.kit.root->mtime = exfat_time_kept(now, true);
    volume.kit.root->atime = exfat_time_kept(now, false);
    if (!writable) {
        return 0;
    }
    const auto *bitmap = reinterpret_cast<const uint8_t *>(volume.kit.cmap.chunk);
    volume.written_bitmap.assign(bitmap, bitmap + BMAP_SIZE(volume.kit.cmap.chunk_size));
    if ((le16_to_cpu(volume.kit.sb->volume_state) & EXFAT_STATE_MOUNTED) != 0) {
        result = -XQM_EALREADY;
    } else {
        result = device->prepare(device->context, 0);
    }
    // In use on the medium from here until a clean unmount: a reader that
    // finds the bit set knows the volume may be half written. It is written
    // at the opening, as the other filesystems write their in-use marks, so
    // that a container that cannot be written refuses the mount for it.
    if (result == 0 && (exfat_soil_super_block(&volume.kit) != 0 || exfat_write_error() != 0)) {
        result = exfat_write_error() != 0 ? -exfat_write_error() : -XQM_EIO;
    }
    if (result != 0) {
        release_volume();
        volume.device = nullptr;
    }
    return result;
}

namespace {

int serve(const char *mount_point, const char *activity_socket, const char *volume_name,
          bool guest) {
    ExfatVolume &volume = exfat_volume();
    int result = 1;
    if (exfat_write_error() == 0) {
        fuse_operations operations = exfat_operations();
        bv_fuse_volume fuse_volume{mount_point, activity_socket, volume_name, "exfat",
                                   volume.kit.ro != 0};
        fuse_volume.guest = guest;
        if (volume.kit.ro != 0) {
            result = bv_fuse_serve(&operations, fuse_volume);
        } else {
            // The loop commits once for all the requests it finds queued,
            // so that writers in parallel share one flush of the device.
            const bv_fuse_commit commit{exfat_changes_pending, exfat_commit};
            volume.grouped = true;
            result = bv_fuse_serve(&operations, fuse_volume, &commit);
            volume.grouped = false;
        }
    }
    checked_destroy();
    return exfat_write_error() != 0 ? 1 : result;
}

}  // namespace

int xqm_exfat_serve(const char *mount_point, const char *activity_socket, const char *volume_name) {
    return serve(mount_point, activity_socket, volume_name, false);
}

int xqm_exfat_serve_guest(const char *mount_point, const char *activity_socket) {
    // Opened from a read-only device, the volume is read-only and the
    // superblock is never soiled.
    if (exfat_volume().kit.ro == 0) {
        return 1;
    }
    return serve(mount_point, activity_socket, nullptr, true);
}

int xqm_exfat_finish() {
    ExfatVolume &volume = exfat_volume();
    checked_destroy();
    // The sticky error is the device's: read before the device is let go.
    int error = exfat_write_error();
    volume.device = nullptr;
    return error;
}
