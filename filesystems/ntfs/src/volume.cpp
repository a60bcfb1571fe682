// The NTFS volume layer: the device under libntfs-3g, the checks of its size
// and before writing, the dirty mark held for the time of the mount, the
// commit step of every modifying operation, serving with libfuse 2 and
// closing.
#include "driver.h"
#include "fsntfs/ntfs.h"
#include "ntfs_internal.h"
#include "ntfs_operations.h"

#include "fsruntime/device_io.h"
#include "fsruntime/serving.h"
#include "platform/errors.h"

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The project code of libntfs-3g's errno after a failed call; a call that
// failed without saying why is an I/O error.
int library_error() {
    return errno != 0 ? bv_last_error() : XQM_EIO;
}

ntfs_volume *volume() {
    return bv_ntfs_context_volume();
}

// Whether an inode holds changes not yet written: its record, its names in
// the parent's index, its attribute list or one of its extent records.
bool unwritten(ntfs_inode *ni) {
    if (NInoDirty(ni) || NInoFileNameDirty(ni) || NInoAttrListDirty(ni)) {
        return true;
    }
    for (s32 i = 0; i < ni->nr_extents; ++i) {
        if (NInoDirty(ni->extent_nis[i])) {
            return true;
        }
    }
    return false;
}

// Writes out the open system inodes that changed: 0, or -1 with errno.
// libntfs-3g's sync rewrites a record (and its mirror) even when nothing in
// it changed, so an unchanged one is left alone: a commit after a request
// that changed nothing writes nothing.
int sync_system_inodes(ntfs_volume *vol) {
    ntfs_inode *inodes[] = {vol->lcnbmp_ni, vol->mft_ni, vol->mftmirr_ni, vol->vol_ni};
    for (ntfs_inode *inode : inodes) {
        if (inode != nullptr && unwritten(inode) && ntfs_inode_sync(inode) != 0) {
            return -1;
        }
    }
    return 0;
}

// The free MFT records: the free bits of the MFT bitmap plus those the
// bitmap's allocation holds beyond its data.
s64 free_mft_records(ntfs_volume *vol) {
    ntfs_attr *bitmap = vol->mftbmp_na;
    s64 free_bits = ntfs_attr_get_free_bits(bitmap);
    if (free_bits >= 0) {
        free_bits += (bitmap->allocated_size - bitmap->data_size) << 3;
    }
    return free_bits;
}

// Makes the mounted volume servable: options, shown files, free counts.
int set_up_mounted(ntfs_volume *vol) {
    bv_ntfs_context_mounted_options();
    NVolClearCompression(vol);
    errno = 0;
    if (ntfs_set_shown_files(vol, FALSE, TRUE, FALSE) != 0 ||
        ntfs_volume_get_free_space(vol) != 0) {
        return -library_error();
    }
    errno = 0;
    vol->free_mft_records = free_mft_records(vol);
    if (vol->free_mft_records < 0) {
        return -library_error();
    }
    return 0;
}

// Unmounts the probe: 0, or -XQM_EIO.
int close_probe(ntfs_volume *vol) {
    int result = ntfs_umount(vol, FALSE) == 0 ? 0 : -XQM_EIO;
    bv_ntfs_context_set_volume(nullptr);
    return result;
}

}  // namespace

ntfs_volume *ntfs_mounted_volume() {
    return volume();
}

NtfsState &ntfs_state() {
    static NtfsState instance;
    return instance;
}

int ntfs_failed(int error) {
    int sticky = bv_device_fail(ntfs_state().container, error);
    errno = bv_error_to_errno(sticky);
    return sticky;
}

int ntfs_write_error() {
    const bv_device *device = ntfs_state().container;
    return device != nullptr ? bv_device_error(device) : 0;
}

int ntfs_complete(int status) {
    NtfsState &state = ntfs_state();
    if (ntfs_write_error() != 0) {
        return -ntfs_write_error();
    }
    if (status == -XQM_EIO) {
        return -ntfs_failed(XQM_EIO);
    }
    ntfs_volume *vol = volume();
    // A read-only volume has nothing to write; syncing its inodes would
    // only try.
    if (state.device_read_only || vol == nullptr) {
        return status;
    }
    errno = 0;
    if (sync_system_inodes(vol) != 0) {
        return -ntfs_failed(library_error());
    }
    if (ntfs_write_error() != 0) {
        return -ntfs_write_error();
    }
    // Nothing written since the last flush: nothing to make durable.
    if (!NDevDirty(vol->dev)) {
        bv_write_handles_durable();
        return status;
    }
    int flushed = bv_device_flush(state.container);
    if (flushed != 0) {
        return -ntfs_failed(-flushed);
    }
    NDevClearDirty(vol->dev);
    bv_write_handles_durable();
    return status;
}

ntfs_volume *ntfs_open_volume(unsigned long flags) {
    ntfs_device *dev = ntfs_device_alloc("Brimvale", 0, ntfs_cached_device_table(), nullptr);
    if (dev == nullptr) {
        return nullptr;
    }
    ntfs_volume *vol = ntfs_device_mount(dev, flags);
    if (vol == nullptr) {
        int error = errno;
        ntfs_device_free(dev);
        errno = error;
        return nullptr;
    }
    bv_ntfs_context_set_volume(vol);
    return vol;
}

int bv_ntfs_prepare(bv_device *device) {
    NtfsState &state = ntfs_state();
    state.container = device;
    if (bv_ntfs_context_create() != 0) {
        return -XQM_ENOMEM;
    }
    ntfs_log_set_handler(ntfs_log_handler_stderr);
    if (ntfs_set_char_encoding("UTF-8") != 0) {
        return -XQM_EINVAL;
    }

    // Read-only, the volume goes on past the system files that reading its
    // files does not need, where they no longer read (lost past a
    // container's cut, or damaged): its files read without them.
    ntfs_stand_in_lost_files(device->read_only != 0);
    // The probe changes nothing on the medium: the device refuses to open
    // for writing until it has passed.
    errno = 0;
    ntfs_volume *probe = ntfs_open_volume(NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC);
    if (probe == nullptr) {
        // An I/O error that no device read caused is libntfs-3g finding the
        // volume's own structures inconsistent, e.g. $MFTMirr behind $MFT
        // after a write cut short: the checker's work, not the device's.
        const int error = library_error();
        return error == XQM_EIO && state.read_failures == 0 ? -XQM_EALREADY : -error;
    }
    // libntfs-3g only checks that the volume's last sector can be sought to,
    // which the end of the device itself passes: every cluster must lie on
    // the device, or a volume cut short mounts and then fails its reads and
    // writes.
    if ((static_cast<uint64_t>(probe->nr_clusters) << probe->cluster_size_bits) >
        static_cast<uint64_t>(device->size)) {
        (void)close_probe(probe);
        return -XQM_EFTYPE;
    }
    if (device->read_only) {
        // A read-only mount writes nothing, so a volume that Windows left in
        // use can still be read.
        return set_up_mounted(probe);
    }
    if ((probe->flags & VOLUME_IS_DIRTY) != 0) {
        (void)close_probe(probe);
        return -XQM_EALREADY;
    }
    errno = 0;
    int hibernated = ntfs_volume_check_hiberfile(probe, 0);
    int hibernation_error = errno;
    if (close_probe(probe) != 0) {
        return -XQM_EIO;
    }
    if (hibernated != 0) {
        return hibernation_error == EPERM || hibernation_error == 0
                   ? -XQM_EALREADY
                   : -bv_error_from_errno(hibernation_error);
    }

    int prepared = device->prepare(device->context, 0);
    if (prepared != 0) {
        return prepared;
    }
    state.writing = 1;
    errno = 0;
    ntfs_volume *vol = ntfs_open_volume(NTFS_MNT_EXCLUSIVE);
    if (vol == nullptr) {
        return -library_error();
    }
    int status = set_up_mounted(vol);
    if (status != 0) {
        return status;
    }
    // The volume reads as in use to Windows and ntfsfix until a clean
    // finish clears the mark again.
    errno = 0;
    if (ntfs_volume_write_flags(vol, vol->flags | VOLUME_IS_DIRTY) != 0) {
        return -library_error();
    }
    status = ntfs_complete(0);
    if (status == 0) {
        state.admitted = 1;
    }
    return status;
}

namespace {

int serve(const char *mount_point, const char *activity_socket, const char *volume_name,
          bool guest) {
    bool read_only = ntfs_state().device_read_only;
    bv_fuse_volume fuse_volume{mount_point, activity_socket, volume_name, "ntfs", read_only};
    fuse_volume.guest = guest;
    fuse_operations operations = ntfs_operations();
    if (bv_ntfs_context_set_mount_point(mount_point) != 0) {
        return 1;
    }
    return bv_serve_volume(fuse_volume, [&](const std::string &options) {
        std::string program = "quorlin-ntfs-worker";
        std::string point = mount_point;
        std::string single_threaded = "-s";
        std::string option_flag = "-o";
        std::string option_text = options;
        // A guest's process detaches once the volume is mounted (libfuse 2
        // daemonizes after its mount), so that its caller sees the mount
        // done when the process it started ends.
        std::string foreground = "-f";
        std::vector<char *> argv{program.data(), point.data(), single_threaded.data(),
                                 option_flag.data(), option_text.data()};
        if (!guest) {
            argv.push_back(foreground.data());
        }
        argv.push_back(nullptr);
        return ntfs_fuse_main(static_cast<int>(argv.size() - 1), argv.data(), &operations,
                              fuse_volume);
    });
}

}  // namespace

int xqm_ntfs_serve(const char *mount_point, const char *activity_socket, const char *volume_name) {
    return serve(mount_point, activity_socket, volume_name, false);
}

int xqm_ntfs_serve_guest(const char *mount_point, const char *activity_socket) {
    // Opened from a read-only device, the volume is mounted read-only and
    // nothing is written, even to a volume that Windows left in use.
    if (!ntfs_state().device_read_only) {
        return 1;
    }
    return serve(mount_point, activity_socket, nullptr, true);
}

int xqm_ntfs_finish() {
    NtfsState &state = ntfs_state();
    ntfs_volume *vol = volume();
    if (vol != nullptr) {
        if (state.admitted == 1 && ntfs_write_error() == 0 && ntfs_complete(0) == 0) {
            errno = 0;
            if (ntfs_volume_write_flags(vol, vol->flags & ~VOLUME_IS_DIRTY) != 0) {
                ntfs_failed(library_error());
            } else {
                (void)ntfs_complete(0);
            }
        }
        errno = 0;
        if (ntfs_umount(vol, FALSE) != 0 && state.writing == 1) {
            ntfs_failed(library_error());
        }
        bv_ntfs_context_set_volume(nullptr);
    }
    bv_ntfs_context_free();
    return ntfs_write_error();
}
