// The FUSE side of the FAT layer: the volume over the process's device, the
// read-only operations (files opened for direct I/O, every write refused),
// the runtime's hooks and the label of an image file.
#include "fat_internal.h"
#include "fsfat/fat.h"

#include "fsruntime/device_io.h"
#include "fsruntime/fuse_session.h"
#include "fsruntime/raw_device.h"
#include "platform/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

// The one volume this process serves. FUSE runs one thread, so nothing here
// is locked.
struct FatState {
    bv_device *device = nullptr;  // borrowed from the runtime; set by prepare
    fat_volume volume;
    bool open = false;
};

FatState &state() {
    static FatState instance;
    return instance;
}

// Reads from the `bv_device` through the runtime's device call, which
// continues a device that answers in pieces and keeps the activity record.
int device_read(void *context, uint8_t *buffer, size_t length, uint64_t offset) {
    int64_t got = bv_device_read(static_cast<bv_device *>(context), buffer, length, offset);
    if (got < 0) {
        return bv_read_found_damage(got) ? -XQM_EIO : static_cast<int>(got);
    }
    return 0;
}

int open_volume(bv_device *device, fat_volume *volume) {
    if (device->size < 0) {
        return -XQM_EINVAL;
    }
    fat_reader reader{device, device_read, static_cast<uint64_t>(device->size)};
    try {
        return fat_open(volume, reader);
    } catch (const std::bad_alloc &) {
        return -XQM_ENOMEM;
    }
}

// An open file: its entry and where its clusters lie.
struct OpenFile {
    fat_entry entry;
    fat_chain chain;
};

OpenFile *file_of(const fuse_file_info *info) {
    return reinterpret_cast<OpenFile *>(static_cast<uintptr_t>(info->fh));
}

// Runs an operation, turning an exhausted heap into its code.
template <typename Operation>
int guarded(Operation operation) {
    try {
        return operation();
    } catch (const std::bad_alloc &) {
        return -XQM_ENOMEM;
    }
}

void fill_attributes(const fat_entry &entry, const fat_directory *contents, struct stat *out) {
    const fat_geometry &g = state().volume.geometry;
    *out = {};
    out->st_ino = entry.number;
    out->st_uid = geteuid();
    out->st_gid = getegid();
    out->st_blksize = g.cluster_size;
    out->st_mtim = entry.modified;
    out->st_atim = entry.accessed;
    // The creation stamp, as the Linux vfat driver shows it.
    out->st_ctim = entry.created;
    if (entry.is_directory()) {
        out->st_mode = S_IFDIR | 0555;
        // A directory that cannot be read has an unknown link count.
        out->st_nlink = contents != nullptr ? 2 + contents->subdirectories : 1;
        out->st_size = contents != nullptr ? static_cast<off_t>(contents->bytes) : 0;
    } else {
        out->st_mode = S_IFREG | 0444;
        out->st_nlink = 1;
        out->st_size = entry.size;
    }
    const uint64_t clusters =
        (static_cast<uint64_t>(out->st_size) + g.cluster_size - 1) / g.cluster_size;
    out->st_blocks = static_cast<blkcnt_t>(clusters * g.cluster_size / 512);
}

int attributes(const char *path, struct stat *out) {
    fat_volume &volume = state().volume;
    fat_entry entry;
    int status = fat_lookup(&volume, path, &entry);
    if (status != 0) {
        return status;
    }
    std::shared_ptr<const fat_directory> contents;
    if (entry.is_directory()) {
        (void)fat_load_directory(&volume, entry, &contents);
    }
    fill_attributes(entry, contents.get(), out);
    return 0;
}

int directory(const char *path, void *buffer, fuse_fill_dir_t fill) {
    fat_volume &volume = state().volume;
    fat_entry entry;
    int status = fat_lookup(&volume, path, &entry);
    if (status != 0) {
        return status;
    }
    std::shared_ptr<const fat_directory> contents;
    status = fat_load_directory(&volume, entry, &contents);
    if (status != 0) {
        return status;
    }
    // Each name carries the number that its attributes give, ".." its
    // folder's (the root's own at the top).
    const std::string_view own(path);
    const size_t slash = own.find_last_of('/');
    fat_entry parent;
    status = fat_lookup(&volume, std::string(own.substr(0, std::max<size_t>(slash, 1))).c_str(),
                        &parent);
    if (status != 0) {
        return status;
    }
    const auto flags = static_cast<fuse_fill_dir_flags>(0);
    struct stat dot {};
    dot.st_mode = S_IFDIR | 0555;
    dot.st_ino = entry.number;
    fill(buffer, ".", &dot, 0, flags);
    dot.st_ino = parent.number;
    fill(buffer, "..", &dot, 0, flags);
    for (const fat_entry &child : contents->entries) {
        struct stat status_of_child {};
        status_of_child.st_ino = child.number;
        status_of_child.st_mode = child.is_directory() ? S_IFDIR | 0555 : S_IFREG | 0444;
        if (fill(buffer, child.name.c_str(), &status_of_child, 0, flags) != 0) {
            break;
        }
    }
    return 0;
}

int open_file(const char *path, fuse_file_info *info) {
    if ((info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC) != 0) {
        return -XQM_EROFS;
    }
    fat_volume &volume = state().volume;
    auto file = std::make_unique<OpenFile>();
    int status = fat_lookup(&volume, path, &file->entry);
    if (status != 0) {
        return status;
    }
    if (file->entry.is_directory()) {
        return -XQM_EISDIR;
    }
    const uint64_t cluster_size = volume.geometry.cluster_size;
    const uint64_t needed = (file->entry.size + cluster_size - 1) / cluster_size;
    // A file cannot have more clusters than the volume; the walk stops there
    // and reads past it fail.
    const uint32_t walk =
        static_cast<uint32_t>(std::min<uint64_t>(needed, volume.geometry.cluster_count));
    status = fat_map_chain(&volume, file->entry.first_cluster, walk, &file->chain);
    if (status != 0) {
        return status;
    }
    info->fh = reinterpret_cast<uintptr_t>(file.release());
    info->direct_io = 1;
    info->keep_cache = 0;
    return 0;
}

int read_file(char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    const OpenFile *file = file_of(info);
    if (offset < 0) {
        return -XQM_EINVAL;
    }
    const uint64_t start = static_cast<uint64_t>(offset);
    if (start >= file->entry.size || size == 0) {
        return 0;
    }
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, file->entry.size - start));
    int status = fat_read_chain(&state().volume, file->chain, start, wanted,
                                reinterpret_cast<uint8_t *>(buffer));
    return status != 0 ? status : static_cast<int>(wanted);
}

int stats(struct statvfs *out) {
    fat_volume &volume = state().volume;
    const int64_t free_clusters = fat_free_clusters(&volume);
    if (free_clusters < 0) {
        return static_cast<int>(free_clusters);
    }
    *out = {};
    out->f_bsize = volume.geometry.cluster_size;
    out->f_frsize = volume.geometry.cluster_size;
    out->f_blocks = volume.geometry.cluster_count;
    out->f_bfree = static_cast<fsblkcnt_t>(free_clusters);
    out->f_bavail = static_cast<fsblkcnt_t>(free_clusters);
    // FAT keeps no count of files.
    out->f_namemax = 255;
    out->f_flag = ST_RDONLY;
    return 0;
}

// ---- FUSE glue -----------------------------------------------------------

// Replies go through the runtime's one mapping of project codes to the
// kernel's errno values.
constexpr auto reply = bv_fuse_reply;

int fuse_getattr(const char *path, struct stat *out, fuse_file_info *) {
    return reply(guarded([&] { return attributes(path, out); }));
}
int fuse_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *,
                 fuse_readdir_flags) {
    return reply(guarded([&] { return directory(path, buffer, fill); }));
}
int fuse_open(const char *path, fuse_file_info *info) {
    return reply(guarded([&] { return open_file(path, info); }));
}
int fuse_read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    return reply(guarded([&] { return read_file(buffer, size, offset, info); }));
}
int fuse_release(const char *, fuse_file_info *info) {
    delete file_of(info);
    info->fh = 0;
    return 0;
}
int fuse_statfs(const char *, struct statvfs *out) {
    return reply(guarded([&] { return stats(out); }));
}
int refuse_write(const char *, mode_t) {
    return reply(-XQM_EROFS);
}
int refuse_path(const char *) {
    return reply(-XQM_EROFS);
}
int fuse_create(const char *, mode_t, fuse_file_info *) {
    return reply(-XQM_EROFS);
}
int fuse_truncate(const char *, off_t, fuse_file_info *) {
    return reply(-XQM_EROFS);
}
int fuse_rename(const char *, const char *, unsigned int) {
    return reply(-XQM_EROFS);
}
int fuse_mknod(const char *, mode_t, dev_t) {
    return reply(-XQM_EROFS);
}
int fuse_utimens(const char *, const struct timespec *, fuse_file_info *) {
    return reply(-XQM_EROFS);
}
void *fuse_init_volume(fuse_conn_info *, fuse_config *config) {
    // Nothing changes under a read-only volume: the kernel may keep names
    // and attributes for libfuse's usual second, but not a name's absence.
    config->entry_timeout = 1;
    config->attr_timeout = 1;
    config->negative_timeout = 0;
    // Inode numbers are the entries' places on the volume, so that a tool
    // that walks the tree sees one entry reached twice as the same file.
    config->use_ino = 1;
    return nullptr;
}

fuse_operations fat_operations() {
    fuse_operations table{};
    table.getattr = fuse_getattr;
    table.readdir = fuse_readdir;
    table.open = fuse_open;
    table.read = fuse_read;
    table.release = fuse_release;
    table.statfs = fuse_statfs;
    table.mkdir = refuse_write;
    table.unlink = refuse_path;
    table.rmdir = refuse_path;
    table.create = fuse_create;
    table.truncate = fuse_truncate;
    table.rename = fuse_rename;
    table.mknod = fuse_mknod;
    table.utimens = fuse_utimens;
    table.init = fuse_init_volume;
    return table;
}

int serve(const char *mount_point, const char *activity_socket, const char *volume_name,
          bool guest) {
    if (!state().open) {
        return 1;
    }
    fuse_operations operations = fat_operations();
    bv_fuse_volume fuse_volume{mount_point, activity_socket, volume_name, "fat", true};
    fuse_volume.guest = guest;
    return bv_fuse_serve(&operations, fuse_volume);
}

}  // namespace

int bv_fat_prepare(bv_device *device) {
    FatState &fat = state();
    fat.device = device;
    int status = open_volume(device, &fat.volume);
    fat.open = status == 0;
    return status;
}

int bv_fat_serve(const char *mount_point, const char *activity_socket, const char *volume_name) {
    return serve(mount_point, activity_socket, volume_name, false);
}

int bv_fat_serve_guest(const char *mount_point, const char *activity_socket) {
    return serve(mount_point, activity_socket, nullptr, true);
}

int bv_fat_finish() {
    FatState &fat = state();
    fat.volume = fat_volume{};
    fat.open = false;
    fat.device = nullptr;
    return 0;
}
