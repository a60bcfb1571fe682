// The disk-image volume's operations: attributes and listing of its entries,
// opens with direct I/O, reads of the decrypted image (or of one partition's
// window of it) and the volume's figures; for a writable volume also durable
// writes, flushes and syncs of disk.raw behind one sticky write error. A
// read-only volume provides no operation that changes anything.
#include "image_volume.h"

#include "fsruntime/activity_server.h"
#include "fsruntime/device_io.h"
#include "fsruntime/fuse_session.h"
#include "platform/errors.h"
#include "xqm/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *kImagePath = "/disk.raw";
constexpr const char *kImageName = "disk.raw";
constexpr unsigned kVolumeBlock = 4096;
constexpr unsigned kImageBlock = 512;

// The served container: one per process (the FUSE callbacks take no context
// of ours), set by bv_image_serve for the time of the loop.
bv_image_state *g_image = nullptr;

uint64_t image_size() {
    return xqm_container_image_size(g_image->container);
}

bool is_root(const char *path) {
    return std::strcmp(path, "/") == 0;
}

// A file of the volume: a window of the image.
struct image_file {
    uint64_t offset;
    uint64_t length;
};

constexpr const char *kPartitionPrefix = "/volume-";
constexpr const char *kPartitionSuffix = ".raw";

// The file at `path`: "/disk.raw", or "/volume-N.raw" for the Nth data
// partition (N from 1, no leading zero).
bool file_at(const char *path, image_file *file) {
    if (std::strcmp(path, kImagePath) == 0) {
        *file = {0, image_size()};
        return true;
    }
    const size_t prefix = std::strlen(kPartitionPrefix);
    if (std::strncmp(path, kPartitionPrefix, prefix) != 0 || path[prefix] < '1' ||
        path[prefix] > '9') {
        return false;
    }
    char *end = nullptr;
    unsigned long number = std::strtoul(path + prefix, &end, 10);
    if (std::strcmp(end, kPartitionSuffix) != 0 || number > g_image->volume_count) {
        return false;
    }
    const bv_image_volume &volume = g_image->volumes[number - 1];
    *file = {volume.offset, volume.length};
    return true;
}

int mount_attributes(const char *path, struct stat *st, fuse_file_info * /*file*/) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = geteuid();
    st->st_gid = getegid();
    if (is_root(path)) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        st->st_ino = 1;
        return 0;
    }
    image_file file{};
    if (file_at(path, &file)) {
        uint64_t size = file.length;
        st->st_mode = S_IFREG | (g_image->writable ? 0600 : 0400);
        st->st_nlink = 1;
        st->st_ino = 2;
        st->st_size = static_cast<off_t>(size);
        st->st_blksize = kImageBlock;
        st->st_blocks = static_cast<blkcnt_t>((size + kImageBlock - 1) / kImageBlock);
        return 0;
    }
    return -ENOENT;
}

int mount_open(const char *path, fuse_file_info *file) {
    image_file window{};
    if (!file_at(path, &window)) {
        return -ENOENT;
    }
    const bool writes = (file->flags & O_ACCMODE) != O_RDONLY;
    if (!g_image->writable) {
        if (writes) {
            return -EROFS;
        }
    } else if ((file->flags & (O_TRUNC | O_APPEND)) != 0) {
        // The image's size is fixed, and every write names its offset.
        return -EINVAL;
    } else if (writes && g_image->write_error != 0) {
        return -bv_error_to_errno(g_image->write_error);
    }
    // Decrypted data never enters the kernel's page cache: every read comes
    // here.
    file->direct_io = 1;
    return 0;
}

int mount_read(const char *path, char *buffer, size_t size, off_t offset,
               fuse_file_info * /*file*/) {
    image_file window{};
    if (!file_at(path, &window)) {
        return -ENOENT;
    }
    if (size > static_cast<size_t>(INT_MAX) || offset < 0) {
        return -EINVAL;
    }
    // Clipped to the file's window: 0 bytes at or beyond its end.
    uint64_t start = static_cast<uint64_t>(offset);
    if (start >= window.length) {
        return 0;
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, window.length - start));
    xqm_activity_reading(1, 0);
    int64_t count = xqm_read_bytes(g_image->container, buffer, size, window.offset + start);
    // Damaged data fails this read alone, as a bad sector of a disk does,
    // whatever the guest above; a network container's other failures are
    // its connection's.
    if (count == -XQM_EILSEQ) {
        count = -XQM_EIO;
    } else if (count < 0 && g_image->network) {
        xqm_activity_error(static_cast<int>(-count));
    }
    xqm_activity_reading(0, count > 0 ? 1 : 0);
    return count < 0 ? -bv_error_to_errno(static_cast<int>(-count)) : static_cast<int>(count);
}

// Keeps the first failure of a write, flush or sync as the volume's sticky
// error and publishes it in the activity record, by the serving processes'
// rule (a write that needed damaged data fails with EIO); returns it negated
// as the kernel's errno.
int keep_write_error(int64_t code) {
    const int sticky =
        bv_sticky_fail(&g_image->write_error, static_cast<int>(code < 0 ? -code : code));
    return -bv_error_to_errno(sticky);
}

int mount_write(const char *path, const char *buffer, size_t size, off_t offset,
                fuse_file_info * /*file*/) {
    if (std::strcmp(path, kImagePath) != 0) {
        return -ENOENT;
    }
    if (size > static_cast<size_t>(INT_MAX) || offset < 0) {
        return -EINVAL;
    }
    if (g_image->write_error != 0) {
        return -bv_error_to_errno(g_image->write_error);
    }
    xqm_activity_reading(1, 0);
    // Acknowledged only once durable: the guest above trusts a completed
    // write to survive a crash of this process.
    int64_t count =
        xqm_write_bytes(g_image->container, buffer, size, static_cast<uint64_t>(offset));
    if (count >= 0) {
        if (int synced = xqm_sync(g_image->container); synced != 0) {
            count = synced;
        }
    }
    int result = count < 0 ? keep_write_error(count) : static_cast<int>(count);
    xqm_activity_reading(0, result > 0 ? 1 : 0);
    return result;
}

// flush and fsync alike: the container made durable.
int mount_sync_container() {
    if (g_image->write_error != 0) {
        return -bv_error_to_errno(g_image->write_error);
    }
    int synced = xqm_sync(g_image->container);
    return synced != 0 ? keep_write_error(synced) : 0;
}

int mount_flush(const char * /*path*/, fuse_file_info * /*file*/) {
    return mount_sync_container();
}

int mount_sync(const char * /*path*/, int /*data_only*/, fuse_file_info * /*file*/) {
    return mount_sync_container();
}

int mount_stats(const char * /*path*/, struct statvfs *stats) {
    std::memset(stats, 0, sizeof *stats);
    stats->f_bsize = kVolumeBlock;
    stats->f_frsize = kVolumeBlock;
    stats->f_blocks = static_cast<fsblkcnt_t>((image_size() + kVolumeBlock - 1) / kVolumeBlock);
    stats->f_files = 2 + g_image->volume_count;
    stats->f_flag = xqm_container_read_only(g_image->container) ? ST_RDONLY : 0;
    stats->f_namemax = 255;
    return 0;
}

int mount_directory(const char *path, void *buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                    fuse_file_info * /*file*/, fuse_readdir_flags /*flags*/) {
    if (!is_root(path)) {
        return -ENOENT;
    }
    for (const char *name : {".", "..", kImageName}) {
        if (fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            return 0;
        }
    }
    for (size_t number = 1; number <= g_image->volume_count; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "volume-%zu.raw", number);
        if (fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            break;
        }
    }
    return 0;
}

fuse_operations image_operations() {
    fuse_operations operations{};
    operations.getattr = mount_attributes;
    operations.open = mount_open;
    operations.read = mount_read;
    operations.statfs = mount_stats;
    operations.readdir = mount_directory;
    return operations;
}

fuse_operations writable_operations() {
    fuse_operations operations = image_operations();
    operations.write = mount_write;
    operations.flush = mount_flush;
    operations.fsync = mount_sync;
    return operations;
}

int read_image(void *context, void *buffer, size_t length, uint64_t offset) {
    auto *container = static_cast<xqm_container *>(context);
    return xqm_read_bytes(container, buffer, length, offset) == static_cast<int64_t>(length) ? 0
                                                                                             : -1;
}

}  // namespace

void bv_image_find_partitions(bv_image_state *state) {
    state->volume_count = bv_image_volumes(
        read_image, state->container, xqm_container_image_size(state->container), state->volumes);
    if (!bv_image_partitioned(state->volumes, state->volume_count)) {
        state->volume_count = 0;
    }
}

int bv_image_serve(bv_image_state &state, const char *mount_point, const char *activity_socket) {
    g_image = &state;
    static const fuse_operations read_only = image_operations();
    static const fuse_operations writable = writable_operations();
    const bv_fuse_volume volume{mount_point, activity_socket, "Brimvale", "brimvale-image",
                                !state.writable};
    int result = bv_fuse_serve(state.writable ? &writable : &read_only, volume);
    g_image = nullptr;
    return result;
}
