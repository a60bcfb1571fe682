// The container as the worker's block device: each bridge operation becomes a
// call on the open container, the first write opens a write session marked
// beside the container (an attribute and a marker file) so that any unclean
// end refuses the next writable mount, and a clean finish removes the marks.
#include "direct_worker.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/xattr.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/crypto.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t kPathMax = 1023;

xqm_container *container_of(void *context) {
    return static_cast<bv_worker_state *>(context)->container;
}

int64_t storage_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    return xqm_read_bytes(container_of(context), buffer, length, offset);
}

int sticky(xqm_container *container) {
    return static_cast<int>(xqm_container_sticky_error(container));
}

int64_t storage_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    int prepared = bv_storage_prepare(context, 0);
    if (prepared != 0) {
        return prepared;
    }
    xqm_container *container = container_of(context);
    if (sticky(container) != 0) {
        return -sticky(container);
    }
    return xqm_write_bytes(container, buffer, length, offset);
}

int storage_flush(void *context) {
    xqm_container *container = container_of(context);
    return sticky(container) != 0 ? -sticky(container) : xqm_sync(container);
}

int storage_health(void *context) {
    xqm_container *container = container_of(context);
    if (sticky(container) != 0) {
        return -sticky(container);
    }
    xqm_compressed *compressed = xqm_container_compressed(container);
    return compressed != nullptr ? xqm_compressed_write_error(compressed) : 0;
}

void close_descriptor(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The marks of a local container that keeps no write sessions of its own:
// refused while an attribute or marker file of an earlier session is left.
int begin_marks(bv_worker_state &state) {
    // A refused attempt leaves what it opened recorded; a new attempt starts
    // afresh instead of leaking it.
    close_descriptor(&state.marker);
    close_descriptor(&state.write_source);
    close_descriptor(&state.parent);
    xqm_container *container = state.container;
    int fd = xqm_container_descriptor(container);
    int present = bv_xattr_present(fd, kWriteSessionAttribute);
    if (present == 1) {
        return -XQM_EALREADY;
    }
    if (present < 0) {
        return present;
    }
    state.write_source = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (state.write_source < 0) {
        return -bv_last_error();
    }

    const char *path = xqm_container_path(container);
    size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length > kPathMax || length + std::strlen(kWriteSessionSuffix) > kPathMax) {
        return -XQM_ENAMETOOLONG;
    }
    const char *slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    if (slash == nullptr) {
        return -XQM_EINVAL;
    }
    // Fits: the whole path and the suffix are within 1023 bytes.
    std::strcpy(state.marker_name, slash + 1);
    std::strcat(state.marker_name, kWriteSessionSuffix);
    char parent[kPathMax + 1];
    size_t parent_length = slash == path ? 1 : static_cast<size_t>(slash - path);
    std::memcpy(parent, path, parent_length);
    parent[parent_length] = '\0';

    // The marker may only sit in a directory that nobody else can change.
    state.parent = open(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (state.parent < 0 || fstat(state.parent, &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0) {
        return -XQM_EACCES;
    }
    state.marker = openat(state.parent, state.marker_name,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (state.marker < 0) {
        return errno == EEXIST ? -XQM_EALREADY : -bv_last_error();
    }
    int rc = bv_xattr_create(state.write_source, kWriteSessionAttribute, state.marker_name,
                             std::strlen(state.marker_name));
    if (rc != 0) {
        return rc;
    }
    for (int durable : {fd, state.marker, state.parent}) {
        if (xqm_platform_sync(durable) != 0) {
            return -bv_last_error();
        }
    }
    return 0;
}

bool same_file(int fd, int directory, const char *name) {
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 &&
           fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

void bv_storage_build(xqm_container *container) {
    bv_worker_state &state = g_worker;
    state.container = container;
    bv_device &device = state.fs_device;
    device = bv_device{};
    device.context = &state;
    device.size = static_cast<int64_t>(xqm_image_size(container));
    device.read_only = xqm_container_read_only(container) ? 1 : 0;
    xqm_compressed *compressed = xqm_container_compressed(container);
    device.store_healthy = xqm_container_format(container) == XQM_FORMAT_COMPRESSED &&
                                   xqm_cipher_supported(xqm_container_cipher_in_use(container)) &&
                                   compressed != nullptr && xqm_compressed_degraded(compressed) == 0
                               ? 1
                               : 0;
    device.growable = 0;
    if (compressed != nullptr && xqm_compressed_volume_id(compressed, device.identity) == 1) {
        device.has_identity = 1;
    } else {
        std::memset(device.identity, 0, sizeof device.identity);
    }
    device.read = storage_read;
    device.write = storage_write;
    device.flush = storage_flush;
    device.prepare = bv_storage_prepare;
    device.health = storage_health;
    device.finish = bv_storage_finish;
    state.backing_built = true;
}

int bv_storage_prepare(void *context, uint64_t /*value*/) {
    bv_worker_state &state = *static_cast<bv_worker_state *>(context);
    xqm_container *container = state.container;
    if (container == nullptr) {
        return -XQM_EINVAL;
    }
    if (xqm_container_read_only(container)) {
        return -XQM_EROFS;
    }
    int rc = xqm_batch_writes(container);
    if (rc != 0) {
        return rc;
    }
    if (state.prepared) {
        return 0;
    }
    // A network container, or a compressed one that records its write sessions
    // itself, needs no marks beside it.
    xqm_compressed *compressed = xqm_container_compressed(container);
    if (!xqm_container_local(container) ||
        (compressed != nullptr && xqm_compressed_repair_session(compressed) != 0)) {
        state.prepared = true;
        return 0;
    }
    rc = begin_marks(state);
    if (rc != 0) {
        return rc;
    }
    state.prepared = true;
    return 0;
}

int bv_storage_finish(void *context, int status) {
    bv_worker_state &state = *static_cast<bv_worker_state *>(context);
    xqm_container *container = state.container;
    if (container != nullptr) {
        if (status == 0) {
            status = xqm_finish(container);
        }
        if (status != 0 && !xqm_container_read_only(container) && sticky(container) == 0) {
            xqm_container_set_sticky_error(container, status < 0 ? -status : status);
        }
    }
    int closed = xqm_close(container);
    state.container = nullptr;
    xqm_clear_system_key();
    int result = status != 0 ? status : closed;
    int ended = bv_storage_end_write(result == 0 && state.prepared);
    state.finished = true;
    state.fs_result = result != 0 ? result : ended != 0 ? -XQM_EIO : 0;
    return state.fs_result;
}

int bv_storage_end_write(bool clear) {
    bv_worker_state &state = g_worker;
    int result = 0;
    if (state.marker >= 0 && clear) {
        bool cleared = same_file(state.marker, state.parent, state.marker_name) &&
                       bv_xattr_remove(state.write_source, kWriteSessionAttribute) == 0 &&
                       xqm_platform_sync(state.write_source) == 0 &&
                       unlinkat(state.parent, state.marker_name, 0) == 0 &&
                       xqm_platform_sync(state.parent) == 0;
        result = cleared ? 0 : XQM_EIO;
    }
    close_descriptor(&state.marker);
    close_descriptor(&state.write_source);
    close_descriptor(&state.parent);
    return result;
}
