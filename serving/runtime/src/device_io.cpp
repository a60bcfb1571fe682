// Device transfers with the activity record's in-flight flag and stamp, the
// sticky error that ends writing after the first failed write or flush (EIO
// for one that met damaged data), and the open files that answer for it when
// they are closed.
#include "fsruntime/device_io.h"

#include "fsruntime/activity_server.h"
#include "platform/errors.h"

#include <unordered_map>

bv_activity_transfer::bv_activity_transfer() noexcept {
    xqm_activity_reading(1, 0);
}

bv_activity_transfer::~bv_activity_transfer() {
    xqm_activity_reading(0, moved_ ? 1 : 0);
}

int bv_sticky_fail(int *sticky, int code) noexcept {
    if (*sticky == 0) {
        const int cause = code > 0 ? code : XQM_EIO;
        // Data that fails authentication is damaged where it lies, as a bad
        // sector of a disk is, and records the volume's layer refuses to
        // change are damaged or beyond it: programs get EIO for either, and
        // the activity record keeps the cause for the mount service's
        // account.
        *sticky = cause == XQM_EILSEQ || cause == bv_records_refused ? XQM_EIO : cause;
        xqm_activity_error(cause);
    }
    return *sticky;
}

int bv_device_fail(bv_device *device, int code) noexcept {
    return bv_sticky_fail(&device->write_error, code);
}

int64_t bv_device_read(bv_device *device, void *buffer, uint64_t length, uint64_t offset) noexcept {
    bv_activity_transfer transfer;
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    while (done < length) {
        int64_t got = device->read(device->context, bytes + done, length - done, offset + done);
        if (got < 0) {
            return got;
        }
        if (got == 0 || static_cast<uint64_t>(got) > length - done) {
            return -XQM_EIO;
        }
        done += static_cast<uint64_t>(got);
        transfer.moved(true);
    }
    return static_cast<int64_t>(length);
}

int64_t bv_device_write(bv_device *device, const void *buffer, uint64_t length,
                        uint64_t offset) noexcept {
    if (device->write_error != 0) {
        return -device->write_error;
    }
    // Nothing reaches a read-only device, so nothing is lost: refused, not
    // sticky.
    if (device->read_only) {
        return -XQM_EROFS;
    }
    bv_activity_transfer transfer;
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    uint64_t done = 0;
    while (done < length) {
        int64_t wrote = bv_write(device, bytes + done, length - done, offset + done);
        if (wrote <= 0) {
            return -bv_device_fail(device, wrote < 0 ? static_cast<int>(-wrote) : XQM_EIO);
        }
        done += static_cast<uint64_t>(wrote);
        transfer.moved(true);
    }
    return static_cast<int64_t>(length);
}

int bv_device_flush(bv_device *device) noexcept {
    if (device->write_error != 0) {
        return -device->write_error;
    }
    // In flight while it runs, but no stamp: a flush moves no data of its
    // own (the writes before it stamped), and a layer may flush on every
    // close, which must not keep an unused volume from going idle.
    bv_activity_transfer transfer;
    int flushed = device->flush(device->context);
    if (flushed != 0) {
        return -bv_device_fail(device, flushed < 0 ? -flushed : flushed);
    }
    return 0;
}

namespace {

// The handles that may write, each with the count of changes made through
// all handles when its last change was marked, and that count at the last
// durable commit.
struct WriteHandles {
    std::unordered_map<uint32_t, uint64_t> last_change;
    uint64_t changes = 0;
    uint64_t durable = 0;
    uint32_t next = 0;
};

WriteHandles &write_handles() {
    static WriteHandles handles;
    return handles;
}

}  // namespace

int bv_write_handle_open(uint32_t *handle) noexcept {
    WriteHandles &handles = write_handles();
    do {
        ++handles.next;
    } while (handles.next == 0 || handles.last_change.count(handles.next) != 0);
    try {
        handles.last_change.emplace(handles.next, 0);
    } catch (...) {
        return -XQM_ENOMEM;
    }
    *handle = handles.next;
    return 0;
}

int bv_write_handle_open_in(uint64_t *fh) noexcept {
    uint32_t handle = 0;
    const int result = bv_write_handle_open(&handle);
    if (result == 0) {
        *fh |= static_cast<uint64_t>(handle) << 32;
    }
    return result;
}

void bv_write_handle_changed(uint32_t handle) noexcept {
    WriteHandles &handles = write_handles();
    auto found = handles.last_change.find(handle);
    if (found != handles.last_change.end()) {
        found->second = ++handles.changes;
    }
}

void bv_write_handles_durable() noexcept {
    WriteHandles &handles = write_handles();
    handles.durable = handles.changes;
}

int bv_write_handle_result(uint32_t handle, int sticky) noexcept {
    if (sticky == 0 || handle == 0) {
        return 0;
    }
    const WriteHandles &handles = write_handles();
    auto found = handles.last_change.find(handle);
    // A handle numbered and then lost track of answers as one that wrote.
    if (found == handles.last_change.end() || found->second > handles.durable) {
        return -sticky;
    }
    return 0;
}

void bv_write_handle_close(uint32_t handle) noexcept {
    write_handles().last_change.erase(handle);
}
