// A served volume's device as every filesystem layer moves its data: the
// activity record kept as the mount service reads it (a transfer counts as in
// flight while it runs, and one that moved bytes stamps the volume as just
// used), and the sticky error (the first failed write or flush is kept in the
// device record, published in the activity record, and refuses every later
// write and flush with the same code, so that no layer carries on after a
// lost write). Every layer and the guard go through these, so that a volume
// goes idle and fails by the same measure whatever the filesystem.
#pragma once

#include "bridge/bridge.h"
#include "platform/errors.h"

#include <cstdint>

// Marks one transfer in flight in the activity record while it lives; at its
// end the volume is stamped as just used when the transfer moved bytes.
class bv_activity_transfer {
  public:
    bv_activity_transfer() noexcept;
    ~bv_activity_transfer();
    bv_activity_transfer(const bv_activity_transfer &) = delete;
    bv_activity_transfer &operator=(const bv_activity_transfer &) = delete;
    void moved(bool any) noexcept { moved_ = any; }

  private:
    bool moved_ = false;
};

// Reads the whole range, continuing a device that answers in pieces: the
// length, or a negative project code (-XQM_EIO for a piece that moves
// nothing or more than asked). A failed read is not sticky: the layer
// decides (bv_device_fail).
int64_t bv_device_read(bv_device *device, void *buffer, uint64_t length, uint64_t offset) noexcept;

// Whether a failed read (bv_device_read's negative result) found the
// container's data damaged: it failed authentication. Such a read fails
// with XQM_EIO, as a bad sector of a disk does, and says nothing of the
// device: it is neither sticky nor published, and every other read and
// write goes on.
inline bool bv_read_found_damage(int64_t result) noexcept {
    return result == -XQM_EILSEQ;
}

// Writes the whole range through the bridge's bounds-checked write (bv_write),
// continuing a device that answers in pieces: the length, or the negated
// sticky error. A set sticky error refuses the write without touching the
// device; a read-only device refuses it with -XQM_EROFS (nothing was lost:
// not sticky); any other failure (a piece that moves nothing is -XQM_EIO)
// becomes the sticky error, XQM_EIO for a write that needed data failing
// authentication (bv_sticky_fail).
int64_t bv_device_write(bv_device *device, const void *buffer, uint64_t length,
                        uint64_t offset) noexcept;

// The device's flush: 0, or the negated sticky error. A set sticky error
// refuses it; a failure becomes it. In flight while it runs; it does not
// stamp the volume as used.
int bv_device_flush(bv_device *device) noexcept;

// Makes `code` (positive; 0 stands for XQM_EIO) the device's sticky error
// unless one is set; returns the sticky error (positive).
int bv_device_fail(bv_device *device, int code) noexcept;

// The device's sticky error: 0 while healthy, else a positive project code.
inline int bv_device_error(const bv_device *device) noexcept {
    return device->write_error;
}

// The rule behind every sticky error of a serving process, for one kept
// outside a device record (the guard's): the first failure stays (`code` 0
// stands for XQM_EIO), is published in the activity record, and is returned
// (positive) to every later caller. A failure on data that fails
// authentication (XQM_EILSEQ), and a change that the volume's own records
// refused (bv_records_refused), stay as XQM_EIO, the error a damaged disk
// gives, while the activity record publishes the cause: programs never see
// it, the mount service tells the user what happened.
int bv_sticky_fail(int *sticky, int code) noexcept;

// The cause a layer gives bv_sticky_fail when its volume's own records
// refused a change half made (a structure the filesystem library will not
// edit): nothing failed on the device, but the volume may be left
// inconsistent, so writing stops all the same.
inline constexpr int bv_records_refused = XQM_EFTYPE;

// Which open files have changes that may not have reached the volume, so
// that closing a file answers for what that file did: after a failure, the
// flush and release of a handle that wrote since the last commit that made
// every applied change durable answer the sticky error, while a file opened
// for reading, or one whose writes were all durable before the failure,
// closes cleanly. Each layer gives a number to every handle that may write
// (0 stands for a handle opened for reading), marks each change made
// through it before applying it and says when a commit has succeeded. The
// FUSE loop of every layer runs one request at a time: nothing is locked.

// Numbers a newly opened handle that may write (never 0): 0, or -XQM_ENOMEM.
int bv_write_handle_open(uint32_t *handle) noexcept;

// A change through the handle (a write, a size change) is about to be
// applied.
void bv_write_handle_changed(uint32_t handle) noexcept;

// Every change applied so far is durable: the layer's commit succeeded.
void bv_write_handles_durable() noexcept;

// What the flush or release of the handle answers, given the layer's
// sticky error (positive, 0 while healthy): the negated sticky error when the
// handle changed something since the last durable commit, else 0. A
// handle opened for reading (0) always closes cleanly.
int bv_write_handle_result(uint32_t handle, int sticky) noexcept;

// The handle is released: its number is forgotten.
void bv_write_handle_close(uint32_t handle) noexcept;

// Layers whose FUSE file handle keeps its own value in the low 32 bits keep
// the number in the high ones: the number of the handle `fh` (0 for one
// opened for reading), and the numbering of a newly opened handle that may
// write into `*fh` (0, or -XQM_ENOMEM).
inline uint32_t bv_write_handle_in(uint64_t fh) noexcept {
    return static_cast<uint32_t>(fh >> 32);
}
int bv_write_handle_open_in(uint64_t *fh) noexcept;
