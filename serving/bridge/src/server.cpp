// The serving side of the block bridge: the worker's request loop over its
// `bv_device`, and the bounds-checked write it serves writes with.
#include "bridge/bridge.h"

#include "platform/errors.h"
#include "wire.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

using bridge_wire::kMaxErrno;

// The one transfer buffer of a serving call, zeroed before it is released:
// it held plaintext blocks.
struct TransferBuffer {
    uint8_t *bytes = nullptr;
    ~TransferBuffer() {
        if (bytes != nullptr) {
            // Wipes the full transfer limit whatever was used, so `bytes` must point to an
            // allocation of at least that size.
            std::memset(bytes, 0, kBridgeTransferLimit);
            // Keep the wipe from being optimised away before the release.
            __asm__ __volatile__("" : : "r"(bytes) : "memory");
            std::free(bytes);
        }
    }
};

// Sends the reply value as 64 bits, a negative error in two's complement, followed by `length`
// bytes of data. With `length` 0 the peer gets the value alone.
int send_reply(int fd, int64_t reply, const void *data, size_t length) {
    uint8_t bytes[kBridgeReplySize];
    bridge_wire::put64(bytes, static_cast<uint64_t>(reply));
    return bv_send_pair(fd, bytes, sizeof bytes, data, length);
}

void send_device_info(const bv_device &device, uint8_t out[kBridgeDeviceInfoSize]) {
    // Zeroed first, so a device without an identity sends zeros there and no uninitialised stack
    // bytes reach the peer.
    std::memset(out, 0, kBridgeDeviceInfoSize);
    bridge_wire::put64(out, static_cast<uint64_t>(device.size));
    uint32_t flags = (device.read_only ? BV_INFO_READ_ONLY : 0) |
                     (device.store_healthy ? BV_INFO_STORE_HEALTHY : 0) |
                     (device.growable ? BV_INFO_GROWABLE : 0) |
                     (device.has_identity ? BV_INFO_HAS_IDENTITY : 0);
    bridge_wire::put32(out + 8, flags);
    bridge_wire::put32(out + 12, kBridgeTransferLimit);
    if (device.has_identity) {
        std::memcpy(out + 16, device.identity, sizeof device.identity);
    }
}

// A device result for a transfer of `length` bytes as the reply carries it:
// a short transfer is -EIO.
int64_t transfer_reply(int64_t result, uint64_t length) {
    // For 4096 bytes asked, 4096 and a negative error pass through unchanged, while 512 becomes
    // -EIO. A count above `length` becomes -EIO too.
    if (result < 0 || static_cast<uint64_t>(result) == length) {
        return result;
    }
    return -XQM_EIO;
}

// Must list the same operations as the switch in `bv_device_serve`. That switch has no default, so
// an operation accepted here but not handled there would be answered with 0 without anything being
// done.
bool known_op(uint8_t op) {
    switch (op) {
        case BV_OP_HELLO:
        case BV_OP_READ:
        case BV_OP_WRITE:
        case BV_OP_WRITE_RUNS:
        case BV_OP_COMMIT:
        case BV_OP_FLUSH:
        case BV_OP_PREPARE:
        case BV_OP_HEALTH:
        case BV_OP_READY:
        case BV_OP_FINISH:
            return true;
        default:
            return false;
    }
}

// Checks the run table of a 'v' or 'c' request whose `length` bytes are in
// `payload`: `runs` non-empty runs whose bytes fill the rest exactly.
bool valid_runs(const uint8_t *payload, int64_t runs, uint32_t length) {
    // The range of `runs` is checked before the cast, so a negative count cannot turn into a huge
    // one and the product stays small.
    if (runs < 1 || runs > kBridgeMaxRuns ||
        static_cast<uint64_t>(runs) * kBridgeRunHeaderSize > length) {
        return false;
    }
    // Counts the data bytes not yet claimed by a run. Runs of 512 and 1024 bytes need 1536 here,
    // which goes to 1024 and then to 0; anything left over fails the request.
    uint64_t data = length - static_cast<uint64_t>(runs) * kBridgeRunHeaderSize;
    for (int64_t i = 0; i < runs; ++i) {
        uint32_t run = bridge_wire::get32(payload + kBridgeRunHeaderSize * i + 8);
        // Comparing with what remains before subtracting keeps `data` from wrapping below zero.
        if (run == 0 || run > data) {
            return false;
        }
        data -= run;
    }
    return data == 0;
}

// Writes the runs of a checked request in order: 0, or the reply of the
// first one that failed (the later ones are not written).
int64_t write_runs(bv_device *device, const uint8_t *payload, int64_t runs) {
    // The data of all runs lies back to back after the table, so `data` advances by each run's
    // length while the table is indexed by `i`. The bounds of both rest on `valid_runs` having
    // passed.
    const uint8_t *data = payload + kBridgeRunHeaderSize * runs;
    for (int64_t i = 0; i < runs; ++i) {
        uint64_t offset = bridge_wire::get64(payload + kBridgeRunHeaderSize * i);
        uint32_t length = bridge_wire::get32(payload + kBridgeRunHeaderSize * i + 8);
        int64_t result = transfer_reply(bv_write(device, data, length, offset), length);
        if (result < 0) {
            return result;
        }
        data += length;
    }
    return 0;
}

}  // namespace

int64_t bv_write(bv_device *device, const void *buffer, uint64_t length, uint64_t offset) noexcept {
    if (device->read_only) {
        return -XQM_EROFS;
    }
    // A growable device skips the size check below, so this wrap test is what rejects a range that
    // runs past 64 bits.
    uint64_t end = offset + length;
    if (end < offset) {
        return -XQM_ENOSPC;
    }
    auto size = static_cast<uint64_t>(device->size);
    // Testing `offset > size` first keeps the subtraction from wrapping. With size 4096, offset
    // 3584 and length 1024, only 512 bytes fit and the write is refused whole rather than cut
    // short.
    if (!device->growable && (offset > size || size - offset < length)) {
        return -XQM_ENOSPC;
    }
    int64_t result = device->write(device->context, buffer, length, offset);
    // A count larger than the request cannot be true, and it must not reach the size update below.
    if (result > static_cast<int64_t>(length)) {
        return -XQM_EIO;
    }
    // Growth follows the bytes really written: at size 4096, a write of 1024 at 4096 that stores
    // 512 moves the size to 4608. The short count is returned as it is; the request loop turns it
    // into -EIO.
    if (result > 0 && device->growable && offset + static_cast<uint64_t>(result) > size) {
        device->size = static_cast<int64_t>(offset + static_cast<uint64_t>(result));
    }
    return result;
}

// Returns 1 after a ready request, 0 after an answered finish, and a negative error when the
// transport or the protocol fails. Device errors travel in replies and do not end the loop.
// `*status_out` is set just by ready and finish, so it means nothing after the other returns.
int bv_device_serve(bv_device *device, bv_bridge_ends ends, int *status_out, int phase) noexcept {
    TransferBuffer buffer;
    buffer.bytes = static_cast<uint8_t *>(std::calloc(1, kBridgeTransferLimit));
    if (buffer.bytes == nullptr) {
        return -XQM_ENOMEM;
    }
    // When serving resumes after ready, the hello counts as done, so another one is refused.
    bool hello_done = phase == BV_PHASE_AFTER_READY;
    for (;;) {
        uint8_t request_bytes[kBridgeRequestSize];
        int result = bv_transfer(ends.receive, 0, request_bytes, sizeof request_bytes);
        if (result != 0) {
            return result;
        }
        bv_request request = bv_request_decode(request_bytes);
        bool runs = request.op == BV_OP_WRITE_RUNS || request.op == BV_OP_COMMIT;
        bool transfers = request.op == BV_OP_READ || request.op == BV_OP_WRITE || runs;
        // Bounds `length` before it is used as a byte count into the buffer. Operations that carry
        // no payload must give 0, because nothing would consume those bytes and they would be read
        // as the next request.
        if (request.length > kBridgeTransferLimit || (request.length != 0 && !transfers)) {
            return -XQM_EPROTO;
        }
        if (runs && (request.value < 1 || request.value > kBridgeMaxRuns)) {
            return -XQM_EPROTO;
        }
        if (phase == BV_PHASE_UNTIL_READY && !hello_done && request.op != BV_OP_HELLO) {
            return -XQM_EPROTO;
        }
        if (request.op == BV_OP_HELLO && hello_done) {
            return -XQM_EPROTO;  // a second hello, or hello after ready
        }
        if (!known_op(request.op)) {
            return -XQM_EPROTO;
        }

        int64_t reply = 0;
        size_t data_length = 0;
        switch (request.op) {
            case BV_OP_HELLO: {
                // A version mismatch is answered before the loop ends, so the peer sees an error
                // rather than just a closed stream.
                if (request.value != kBridgeProtocolVersion) {
                    (void)send_reply(ends.send, -XQM_EPROTO, nullptr, 0);
                    return -XQM_EPROTO;
                }
                hello_done = true;
                uint8_t info[kBridgeDeviceInfoSize];
                send_device_info(*device, info);
                result = send_reply(ends.send, 0, info, sizeof info);
                if (result != 0) {
                    return result;
                }
                // The hello has already sent its own reply, so it must skip the common one below
                // the switch.
                continue;
            }
            case BV_OP_READ: {
                auto offset = static_cast<uint64_t>(request.value);
                auto size = static_cast<uint64_t>(device->size);
                // A negative offset becomes a huge unsigned one and fails this test: -1 turns into
                // 2^64 - 1.
                if (offset > size || size - offset < request.length) {
                    reply = -XQM_EINVAL;
                } else {
                    reply = transfer_reply(
                        device->read(device->context, buffer.bytes, request.length, offset),
                        request.length);
                    // Data follows only a complete read, so the peer can take a positive reply as
                    // the number of bytes behind it.
                    data_length = reply > 0 ? static_cast<size_t>(reply) : 0;
                }
                break;
            }
            case BV_OP_WRITE: {
                // The payload is taken off the stream before `bv_write` can refuse it; otherwise
                // the next request would be decoded from leftover data.
                result = bv_transfer(ends.receive, 0, buffer.bytes, request.length);
                if (result != 0) {
                    return result;
                }
                reply = transfer_reply(bv_write(device, buffer.bytes, request.length,
                                                static_cast<uint64_t>(request.value)),
                                       request.length);
                break;
            }
            case BV_OP_WRITE_RUNS:
            case BV_OP_COMMIT: {
                result = bv_transfer(ends.receive, 0, buffer.bytes, request.length);
                if (result != 0) {
                    return result;
                }
                // The whole table is checked before the first run is written, so a malformed
                // request changes nothing on the device.
                if (!valid_runs(buffer.bytes, request.value, request.length)) {
                    return -XQM_EPROTO;
                }
                reply = write_runs(device, buffer.bytes, request.value);
                // A commit flushes only once all its runs are written; a failed run is reported
                // without a flush.
                if (reply == 0 && request.op == BV_OP_COMMIT) {
                    reply = device->flush(device->context);
                }
                break;
            }
            case BV_OP_FLUSH:
                reply = request.value != 0 ? -XQM_EINVAL : device->flush(device->context);
                break;
            case BV_OP_HEALTH:
                // A device without a health callback reports 0, the healthy answer.
                reply = request.value != 0          ? -XQM_EINVAL
                        : device->health != nullptr ? device->health(device->context)
                                                    : 0;
                break;
            case BV_OP_PREPARE:
                reply = device->read_only ? -XQM_EROFS
                                          : device->prepare(device->context,
                                                            static_cast<uint64_t>(request.value));
                break;
            case BV_OP_READY:
            case BV_OP_FINISH: {
                bool wrong_phase = request.op == BV_OP_READY ? phase != BV_PHASE_UNTIL_READY
                                                             : phase != BV_PHASE_AFTER_READY;
                // The status arrives as a positive error number and is kept negated: 5 becomes -5,
                // and 0 stays success.
                if (request.value < 0 || request.value > kMaxErrno || wrong_phase) {
                    return -XQM_EPROTO;
                }
                *status_out = static_cast<int>(-request.value);
                // Ready hands control back to the caller without sending a reply here.
                if (request.op == BV_OP_READY) {
                    return 1;
                }
                *status_out = device->finish(device->context, *status_out);
                // The finish result goes to both the peer and `*status_out`; the return value
                // tells only whether the reply was sent.
                result = send_reply(ends.send, *status_out, nullptr, 0);
                return result != 0 ? result : 0;
            }
        }
        // `data_length` is still 0 for everything but a successful read, so write payloads left in
        // the buffer are not sent back.
        result = send_reply(ends.send, reply, buffer.bytes, data_length);
        if (result != 0) {
            return result;
        }
    }
}
