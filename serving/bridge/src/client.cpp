// The client side of the block bridge: a `bv_device` whose operations are
// requests to the worker on the other end of the socket. Small writes are
// held back and travel together with the request that needs them; sequential
// reads are read ahead, one request at a time.
#include "bridge/bridge.h"

#include "platform/errors.h"
#include "platform/secret_memory.h"
#include "wire.h"

#include <unistd.h>

#include <cstring>

// The held writes, in the order they were made. The memory holds plaintext
// blocks: mapped out of core files, locked where the limit allows, wiped
// before it is released.
struct bv_write_batch {
    uint32_t runs;
    uint32_t bytes;  // data held, the runs' lengths summed
    uint64_t offset[kBridgeMaxRuns];
    uint32_t length[kBridgeMaxRuns];
    uint8_t head[kBridgeRequestSize + kBridgeRunHeaderSize * kBridgeMaxRuns];
    uint8_t data[kBridgeTransferLimit];
};

namespace {

using bridge_wire::kMaxErrno;

// The largest chunk of the compressed store (it also uses 4 and 16 KiB, both
// divisors): a batch cut at a multiple of it never splits a chunk.
constexpr uint64_t kChunkAlignment = 65536;
// The largest write that is held; larger ones go out at once.
constexpr uint64_t kHoldLimit = 262144;

// Records a transport or protocol failure: from now on every request answers
// it at once.
int fail(bv_socket *state, int error) {
    state->error = error;
    return error;
}

// What a filesystem layer is told of a request once the bridge has failed
// (the worker ended, or broke the protocol): the device is lost, which every
// program must see as an I/O error, never as the transport's own error (a
// broken pipe, a reset connection). The state keeps the bridge's code, which
// hello, ready and finish still return.
int64_t device_result(const bv_socket *state, int64_t result) {
    return result < 0 && state->error != 0 ? -XQM_EIO : result;
}

// Reads the reply of a request that moves no data back: 0 or -errno, anything
// else is a protocol violation.
int64_t status_reply(bv_socket *state) {
    uint8_t reply_bytes[kBridgeReplySize];
    int result = bv_transfer(state->ends.receive, 0, reply_bytes, sizeof reply_bytes);
    if (result != 0) {
        return fail(state, result);
    }
    auto reply = static_cast<int64_t>(bridge_wire::get64(reply_bytes));
    if (reply < -kMaxErrno || reply > 0) {
        return fail(state, -XQM_EPROTO);
    }
    return reply;
}

// One exchange: the request, for 'w' its data, the reply, for 'r' the data.
int64_t call(bv_socket *state, uint8_t op, int64_t value, void *data, uint32_t length) {
    if (state->error != 0) {
        return state->error;
    }
    uint8_t request[kBridgeRequestSize];
    bv_request_encode({op, value, length}, request);
    int result = bv_send_pair(state->ends.send, request, sizeof request, data,
                              op == BV_OP_WRITE ? length : 0);
    // A read's data comes in the same message as its reply: both are taken
    // together, and the rest of the data, if any, after the reply is checked.
    uint8_t reply_bytes[kBridgeReplySize];
    size_t early = 0;
    if (result == 0) {
        result = bv_receive_pair(state->ends.receive, reply_bytes, sizeof reply_bytes, data,
                                 op == BV_OP_READ ? length : 0, &early);
    }
    if (result != 0) {
        return fail(state, result);
    }
    auto reply = static_cast<int64_t>(bridge_wire::get64(reply_bytes));
    bool transfers = op == BV_OP_READ || op == BV_OP_WRITE;
    if (reply < -kMaxErrno || (transfers && reply >= 0 && reply != length) ||
        (!transfers && reply > 0) || (early > 0 && reply <= 0)) {
        return fail(state, -XQM_EPROTO);
    }
    if (op == BV_OP_READ && reply > 0 && early < static_cast<size_t>(reply)) {
        result = bv_transfer(state->ends.receive, 0, static_cast<uint8_t *>(data) + early,
                             static_cast<size_t>(reply) - early);
        if (result != 0) {
            return fail(state, result);
        }
    }
    return reply;
}

void wipe(void *memory, size_t length) {
    std::memset(memory, 0, length);
    // Keep the wipe from being optimised away before the memory is reused.
    __asm__ __volatile__("" : : "r"(memory) : "memory");
}

// Sends the first `runs` runs of the batch with the first `bytes` of its data
// as one request: 0 or -errno.
int64_t send_runs(bv_socket *state, uint8_t op, uint32_t runs, uint32_t bytes) {
    if (state->error != 0) {
        return state->error;
    }
    bv_write_batch &batch = *state->batch;
    const auto length = static_cast<uint32_t>(kBridgeRunHeaderSize * runs + bytes);
    bv_request_encode({op, static_cast<int64_t>(runs), length}, batch.head);
    uint8_t *table = batch.head + kBridgeRequestSize;
    for (uint32_t i = 0; i < runs; ++i) {
        bridge_wire::put64(table + kBridgeRunHeaderSize * i, batch.offset[i]);
        bridge_wire::put32(table + kBridgeRunHeaderSize * i + 8, batch.length[i]);
    }
    int result = bv_send_pair(state->ends.send, batch.head,
                              kBridgeRequestSize + kBridgeRunHeaderSize * runs, batch.data, bytes);
    if (result != 0) {
        return fail(state, result);
    }
    return status_reply(state);
}

bool holding(const bv_socket *state) {
    return state->batch != nullptr && state->batch->runs > 0;
}

// Sends everything held ('c' with a flush after it when `commit`, else 'v'),
// or a plain flush when nothing is held and `commit` asks for one. A refused
// write is kept for the later writes and flushes.
int64_t send_held(bv_socket *state, bool commit) {
    if (!holding(state)) {
        return commit ? call(state, BV_OP_FLUSH, 0, nullptr, 0) : 0;
    }
    bv_write_batch &batch = *state->batch;
    int64_t reply =
        send_runs(state, commit ? BV_OP_COMMIT : BV_OP_WRITE_RUNS, batch.runs, batch.bytes);
    wipe(batch.data, batch.bytes);
    batch.runs = 0;
    batch.bytes = 0;
    if (reply < 0 && state->error == 0 && state->write_error == 0) {
        state->write_error = static_cast<int>(reply);
    }
    return reply;
}

// Before any request that must see the held writes on the worker's side:
// only a transport or protocol failure stops that request.
int send_held_before(bv_socket *state) {
    (void)send_held(state, false);
    return state->error;
}

// Makes room in a full batch. When the next write continues the last run,
// the part of that run past its last chunk boundary stays held, so that the
// chunk it ends in is written whole later.
int64_t make_room(bv_socket *state, bool continues) {
    bv_write_batch &batch = *state->batch;
    const uint32_t last = batch.runs - 1;
    const uint64_t start = batch.offset[last];
    const uint64_t end = start + batch.length[last];
    const uint64_t cut = end / kChunkAlignment * kChunkAlignment;
    if (!continues || cut <= start || cut == end) {
        return send_held(state, false);
    }
    const auto keep = static_cast<uint32_t>(end - cut);
    batch.length[last] -= keep;
    int64_t reply = send_runs(state, BV_OP_WRITE_RUNS, batch.runs, batch.bytes - keep);
    std::memmove(batch.data, batch.data + batch.bytes - keep, keep);
    wipe(batch.data + keep, batch.bytes - keep);
    batch.runs = 1;
    batch.offset[0] = cut;
    batch.length[0] = keep;
    batch.bytes = keep;
    if (reply < 0 && state->error == 0 && state->write_error == 0) {
        state->write_error = static_cast<int>(reply);
    }
    return reply;
}

// A write that falls inside a held run, with no later run over any of its
// bytes, takes the place of those bytes: the worker then stores the run once
// with the newer bytes, where it would have stored the run and then the same
// bytes again (a filesystem that writes a record twice in one operation
// costs one store of it). True when it was placed so.
bool replace_held(bv_write_batch &batch, const void *buffer, uint32_t length, uint64_t offset) {
    uint32_t start = 0;  // where run i's bytes begin in the batch's data
    uint32_t last = batch.runs;
    uint32_t last_start = 0;
    for (uint32_t i = 0; i < batch.runs; ++i) {
        if (batch.offset[i] < offset + length && offset < batch.offset[i] + batch.length[i]) {
            last = i;
            last_start = start;
        }
        start += batch.length[i];
    }
    if (last == batch.runs || offset < batch.offset[last] ||
        offset + length > batch.offset[last] + batch.length[last]) {
        return false;
    }
    std::memcpy(batch.data + last_start + (offset - batch.offset[last]), buffer, length);
    return true;
}

// Holds a write: its length, a negative code, or 0 when it cannot be held
// (no memory for the batch) and must go out at once.
int64_t hold(bv_socket *state, const void *buffer, uint32_t length, uint64_t offset) {
    if (state->batch == nullptr) {
        void *memory = bv_secret_map(sizeof(bv_write_batch));
        if (memory == nullptr) {
            return 0;
        }
        (void)bv_secret_lock(memory, sizeof(bv_write_batch));
        state->batch = static_cast<bv_write_batch *>(memory);  // zero-filled: empty
    }
    bv_write_batch &batch = *state->batch;
    if (replace_held(batch, buffer, length, offset)) {
        return length;
    }
    auto extends = [&] {
        return batch.runs > 0 &&
               batch.offset[batch.runs - 1] + batch.length[batch.runs - 1] == offset;
    };
    auto fits = [&] {
        const uint32_t runs = batch.runs + (extends() ? 0 : 1);
        return runs <= kBridgeMaxRuns &&
               batch.bytes + length <= kBridgeTransferLimit - kBridgeRunHeaderSize * runs;
    };
    if (!fits()) {
        int64_t sent = make_room(state, extends());
        if (sent < 0) {
            return sent;
        }
    }
    // What stays held after making room is under one chunk; a write within
    // the hold limit always fits beside it.
    std::memcpy(batch.data + batch.bytes, buffer, length);
    if (extends()) {
        batch.length[batch.runs - 1] += length;
    } else {
        batch.offset[batch.runs] = offset;
        batch.length[batch.runs] = length;
        ++batch.runs;
    }
    batch.bytes += length;
    return length;
}

bool overlaps_held(const bv_socket *state, uint64_t offset, uint64_t length) {
    if (!holding(state)) {
        return false;
    }
    const bv_write_batch &batch = *state->batch;
    for (uint32_t i = 0; i < batch.runs; ++i) {
        if (batch.offset[i] < offset + length && offset < batch.offset[i] + batch.length[i]) {
            return true;
        }
    }
    return false;
}

// Splits a transfer into requests of at most the bridge's limit, in order.
int64_t transfer_chunks(bv_socket *state, uint8_t op, void *buffer, uint64_t length,
                        uint64_t offset) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    do {
        uint32_t chunk = static_cast<uint32_t>(
            length - done < kBridgeTransferLimit ? length - done : kBridgeTransferLimit);
        int64_t result = call(state, op, static_cast<int64_t>(offset + done), bytes + done, chunk);
        if (result < 0) {
            return result;
        }
        done += chunk;
    } while (done < length);
    return static_cast<int64_t>(length);
}

bool valid_range(uint64_t length, uint64_t offset) {
    return static_cast<int64_t>(length) >= 0 && offset + length >= offset &&
           static_cast<int64_t>(offset) >= 0;
}

// A read of the worker's: the held writes over it go first.
int64_t read_from_worker(void *context, void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_socket *>(context);
    if (overlaps_held(state, offset, length) && send_held_before(state) != 0) {
        return state->error;
    }
    return transfer_chunks(state, BV_OP_READ, buffer, length, offset);
}

int64_t socket_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_socket *>(context);
    if (!valid_range(length, offset)) {
        return -XQM_EINVAL;
    }
    return device_result(state, bv_read_ahead_read(&state->ahead, buffer, length, offset,
                                                   state->ahead_end, read_from_worker, state));
}

// A write of a valid range: held, or sent after what is held.
int64_t write_to_worker(bv_socket *state, const void *buffer, uint64_t length, uint64_t offset) {
    if (state->error != 0) {
        return state->error;
    }
    if (state->write_error != 0) {
        return state->write_error;
    }
    bv_read_ahead_forget(&state->ahead, offset, length);
    if (length > 0 && length <= kHoldLimit && offset + length <= state->batch_end) {
        int64_t held = hold(state, buffer, static_cast<uint32_t>(length), offset);
        if (held != 0) {
            return held;
        }
    }
    // Held writes go first: the worker sees every write in the order made.
    if (send_held_before(state) != 0) {
        return state->error;
    }
    if (state->write_error != 0) {
        return state->write_error;
    }
    // The buffer is only read for 'w'.
    return transfer_chunks(state, BV_OP_WRITE, const_cast<void *>(buffer), length, offset);
}

int64_t socket_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_socket *>(context);
    if (!valid_range(length, offset)) {
        return -XQM_EINVAL;
    }
    return device_result(state, write_to_worker(state, buffer, length, offset));
}

int socket_flush(void *context) {
    auto *state = static_cast<bv_socket *>(context);
    if (state->error == 0 && state->write_error != 0) {
        return state->write_error;
    }
    return static_cast<int>(device_result(state, send_held(state, true)));
}

int socket_prepare(void *context, uint64_t value) {
    auto *state = static_cast<bv_socket *>(context);
    if (send_held_before(state) != 0) {
        return -XQM_EIO;
    }
    return static_cast<int>(
        device_result(state, call(state, BV_OP_PREPARE, static_cast<int64_t>(value), nullptr, 0)));
}

int socket_health(void *context) {
    auto *state = static_cast<bv_socket *>(context);
    if (send_held_before(state) != 0) {
        return -XQM_EIO;
    }
    return static_cast<int>(device_result(state, call(state, BV_OP_HEALTH, 0, nullptr, 0)));
}

void release_batch(bv_socket *state) {
    if (state->batch != nullptr) {
        wipe(state->batch, sizeof(bv_write_batch));
        (void)bv_secret_unmap(state->batch, sizeof(bv_write_batch));
        state->batch = nullptr;
    }
}

int socket_finish(void *context, int status) {
    auto *state = static_cast<bv_socket *>(context);
    (void)send_held_before(state);
    if (status == 0 && state->error == 0) {
        status = state->write_error;
    }
    release_batch(state);
    bv_read_ahead_release(&state->ahead);
    int magnitude = status < 0 ? -status : status;
    int64_t reply = call(state, BV_OP_FINISH, magnitude, nullptr, 0);
    bv_bridge_close(&state->ends);
    return status != 0 ? status : static_cast<int>(reply);
}

}  // namespace

int bv_socket_open(bv_device *device, bv_socket *state, bv_bridge_ends ends) noexcept {
    *state = {ends, 0};
    int64_t reply = call(state, BV_OP_HELLO, kBridgeProtocolVersion, nullptr, 0);
    if (reply != 0) {
        return static_cast<int>(reply);
    }
    uint8_t info[kBridgeDeviceInfoSize];
    int result = bv_transfer(ends.receive, 0, info, sizeof info);
    if (result != 0) {
        return fail(state, result);
    }
    auto size = static_cast<int64_t>(bridge_wire::get64(info));
    uint32_t flags = bridge_wire::get32(info + 8);
    uint32_t limit = bridge_wire::get32(info + 12);
    if (size < 0 || flags > 15 || limit != kBridgeTransferLimit) {
        return fail(state, -XQM_EPROTO);
    }
    *device = {};
    device->context = state;
    device->size = size;
    device->read_only = (flags & BV_INFO_READ_ONLY) != 0;
    device->store_healthy = (flags & BV_INFO_STORE_HEALTHY) != 0;
    device->growable = (flags & BV_INFO_GROWABLE) != 0;
    device->has_identity = (flags & BV_INFO_HAS_IDENTITY) != 0;
    if (device->has_identity) {
        std::memcpy(device->identity, info + 16, sizeof device->identity);
    }
    // Only writes the worker takes whole are held: inside a device that is
    // writable and keeps its size.
    state->batch_end = device->read_only || device->growable ? 0 : static_cast<uint64_t>(size);
    // A device that grows has no end to read ahead to.
    state->ahead_end = device->growable ? 0 : static_cast<uint64_t>(size);
    device->read = socket_read;
    device->write = socket_write;
    device->flush = socket_flush;
    device->prepare = socket_prepare;
    device->health = socket_health;
    device->finish = socket_finish;
    return 0;
}

int bv_socket_ready(bv_socket *state, int status) noexcept {
    if (send_held_before(state) != 0) {
        return state->error;
    }
    int magnitude = status < 0 ? -status : status;
    return static_cast<int>(call(state, BV_OP_READY, magnitude, nullptr, 0));
}
