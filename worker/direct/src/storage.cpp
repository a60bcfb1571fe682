// The container as the worker's block device: each bridge operation becomes a
// call on the open container, the first write opens a write session marked
// beside the container (an attribute and a marker file) so that any unclean
// end refuses the next writable mount, and a clean finish removes the marks.
#include "direct_worker.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/crypto.h"
#include "xqm/system_key.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Serves the bridge's device operations from the one open container, with the worker state as the
// context of each callback. Building the device fills in its properties and callbacks. A write
// first passes through prepare, which begins the session once, and then the sticky error check.
// Finish settles the status, closes the container and drops its pointer, so no read or write may
// follow it.
xqm_container *container_of(void *context) {
    return static_cast<bv_worker_state *>(context)->container;
}

int64_t storage_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    const int64_t got = xqm_read_bytes(container_of(context), buffer, length, offset);
    // The caller still gets the code; the flag only lets a refused mount be explained as damaged
    // data.
    if (got == -XQM_EILSEQ) {
        static_cast<bv_worker_state *>(context)->read_damage = true;
    }
    return got;
}

// The container keeps this error as a positive code, 0 for none, so callers negate it: 5 is
// returned as -5.
int sticky(xqm_container *container) {
    return static_cast<int>(xqm_container_sticky_error(container));
}

int64_t storage_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    // Preparing here puts the marks in place before the first byte changes, even if the filesystem
    // process never asked for a session.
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

// Unlike a flush this syncs nothing; it reports the sticky error first, then the compressed
// store's own write error.
int storage_health(void *context) {
    xqm_container *container = container_of(context);
    if (sticky(container) != 0) {
        return -sticky(container);
    }
    xqm_compressed *compressed = xqm_container_compressed(container);
    return compressed != nullptr ? xqm_compressed_write_error(compressed) : 0;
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
    // A container in another format gets 0 here even when nothing is wrong with it.
    device.store_healthy = xqm_container_format(container) == XQM_FORMAT_COMPRESSED &&
                                   xqm_cipher_supported(xqm_container_cipher_in_use(container)) &&
                                   compressed != nullptr && xqm_compressed_degraded(compressed) == 0
                               ? 1
                               : 0;
    device.growable = 0;
    // Only a result of exactly 1 counts; otherwise the bytes are zeroed so that no partial
    // identity is passed on.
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
    // From here on the teardown must end the container through the finish instead of closing it
    // directly.
    state.backing_built = true;
}

// May be called before every write: batching is requested each time, the marks are begun once.
// After the finish the null container gives -XQM_EINVAL.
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
        // Set even without marks, because the teardown turns a prepared session that never
        // finished into -XQM_EIO.
        state.prepared = true;
        return 0;
    }
    rc = bv_write_marks_begin(state.marks, container);
    if (rc != 0) {
        return rc;
    }
    // Set only after the marks exist, so a failed begin is tried again by the next write instead
    // of being skipped.
    state.prepared = true;
    return 0;
}

// The first failure wins. With status -5, xqm_finish is skipped, 5 becomes the sticky error unless
// one is already set or the container is read-only, the container is closed, the marks stay and -5
// is returned.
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
    // Marks are cleared only after the close, and only if both finish and close gave 0 and a
    // session was begun.
    int ended = bv_storage_end_write(result == 0 && state.prepared);
    state.finished = true;
    state.fs_result = result != 0 ? result : ended != 0 ? -XQM_EIO : 0;
    return state.fs_result;
}

// The teardown calls this with false even after a finish has ended the session, so a second end
// has to remain acceptable.
int bv_storage_end_write(bool clear) {
    return bv_write_marks_end(g_worker.marks, clear);
}
