// The client side of the block bridge: a `bv_device` whose operations are
// requests to the worker on the other end of the socket. Small writes are
// held back and travel together with the request that needs them; sequential
// reads are read ahead.
#include "bridge/bridge.h"

#include "platform/errors.h"
#include "platform/secret_memory.h"
#include "wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// What was read ahead: windows of the device, each filled by one read request
// (or waiting for its reply). The memory holds plaintext blocks, as the
// batch's.
struct bv_read_ahead {
    static constexpr int kWindows = 4;
    struct Window {
        uint64_t offset;
        uint32_t length;   // bytes asked for
        uint32_t arrived;  // of them, taken in so far
        uint64_t sent;     // the request's number: replies come in that order
        bool flying;       // its reply is still (partly) on its way
        bool valid;        // holds its range: every byte arrived, none overwritten since
        uint8_t *bytes;
    };
    Window windows[kWindows];
    uint64_t requests;       // sent so far
    uint32_t last_length;    // of the latest request, for the next one's
    uint32_t reply_arrived;  // of the reply now arriving
    uint8_t reply[kBridgeReplySize];
    uint8_t data[kWindows][kBridgeTransferLimit];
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

int settle_ahead(bv_socket *state);

// One exchange: the request, for 'w' its data, the reply, for 'r' the data.
int64_t call(bv_socket *state, uint8_t op, int64_t value, void *data, uint32_t length) {
    if (settle_ahead(state) != 0) {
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
    if (settle_ahead(state) != 0) {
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

// ---- read-ahead ----

using Window = bv_read_ahead::Window;

// The window whose reply comes next, or none.
Window *arriving(bv_socket *state) {
    Window *first = nullptr;
    if (state->ahead != nullptr) {
        for (Window &window : state->ahead->windows) {
            if (window.flying && (first == nullptr || window.sent < first->sent)) {
                first = &window;
            }
        }
    }
    return first;
}

int flying_count(const bv_socket *state) {
    int count = 0;
    for (const Window &window : state->ahead->windows) {
        count += window.flying ? 1 : 0;
    }
    return count;
}

// Takes in what has arrived of `length` bytes at `into` (all of them, waiting,
// when `wait`): the count taken, or a transport failure (recorded).
int64_t take_in(bv_socket *state, void *into, size_t length, bool wait) {
    for (;;) {
        ssize_t got = recv(state->ends.receive, into, length, wait ? MSG_WAITALL : MSG_DONTWAIT);
        if (got < 0 && errno == ENOTSOCK) {
            if (!wait) {
                return 0;
            }
            const int result = bv_transfer(state->ends.receive, 0, into, length);
            return result != 0 ? fail(state, result) : static_cast<int64_t>(length);
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        if (got < 0) {
            return fail(state, -bv_last_error());
        }
        if (got == 0) {
            return fail(state, -XQM_EPIPE);
        }
        if (!wait || static_cast<size_t>(got) == length) {
            return got;
        }
        into = static_cast<uint8_t *>(into) + got;
        length -= static_cast<size_t>(got);
    }
}

// Takes in what has arrived of the replies on their way, in the order they
// come, until the first `bytes` of `until` have arrived (every reply whole,
// when no window is named), or, unless `wait`, until nothing more has
// arrived. 0, or a transport or protocol failure (recorded). A refused
// request leaves its window empty.
int receive_ahead(bv_socket *state, const Window *until, uint64_t bytes, bool wait) {
    for (Window *window = arriving(state); window != nullptr && state->error == 0;
         window = arriving(state)) {
        if (until != nullptr && (!until->flying || until->arrived >= bytes)) {
            break;
        }
        bv_read_ahead &ahead = *state->ahead;
        if (ahead.reply_arrived < kBridgeReplySize) {
            const int64_t got = take_in(state, ahead.reply + ahead.reply_arrived,
                                        kBridgeReplySize - ahead.reply_arrived, wait);
            if (got <= 0) {
                return static_cast<int>(got);
            }
            ahead.reply_arrived += static_cast<uint32_t>(got);
            if (ahead.reply_arrived < kBridgeReplySize) {
                return 0;
            }
            const auto reply = static_cast<int64_t>(bridge_wire::get64(ahead.reply));
            if (reply < -kMaxErrno || (reply >= 0 && reply != window->length)) {
                return fail(state, -XQM_EPROTO);
            }
            if (reply < 0) {
                window->flying = false;
                ahead.reply_arrived = 0;
                continue;
            }
        }
        if (window->arrived < window->length) {
            // Waiting for the bytes asked for, the rest as it comes.
            const uint32_t waited = window == until && bytes < window->length
                                        ? static_cast<uint32_t>(bytes)
                                        : window->length;
            int64_t got = 0;
            if (wait && window->arrived < waited) {
                got =
                    take_in(state, window->bytes + window->arrived, waited - window->arrived, true);
                if (got < 0) {
                    return static_cast<int>(got);
                }
                window->arrived += static_cast<uint32_t>(got);
            }
            if (window->arrived < window->length) {
                got = take_in(state, window->bytes + window->arrived,
                              window->length - window->arrived, false);
                if (got < 0) {
                    return static_cast<int>(got);
                }
                window->arrived += static_cast<uint32_t>(got);
            }
        }
        if (window->arrived < window->length) {
            if (wait && window != until) {
                continue;  // an earlier reply: taken in whole
            }
            return 0;
        }
        window->flying = false;
        window->valid = true;
        ahead.reply_arrived = 0;
    }
    return state->error;
}

// Before any other request: every reply on its way is taken in whole.
int settle_ahead(bv_socket *state) {
    return receive_ahead(state, nullptr, 0, true);
}

// The window that holds (or will hold) byte `at`, or none.
Window *window_at(bv_socket *state, uint64_t at) {
    if (state->ahead == nullptr) {
        return nullptr;
    }
    for (Window &window : state->ahead->windows) {
        if ((window.valid || window.flying) && window.offset <= at &&
            at - window.offset < window.length) {
            return &window;
        }
    }
    return nullptr;
}

// A write of [offset, offset + length) is about to be made: the windows over
// it no longer hold the device's bytes. 0, or a transport failure.
int forget_ahead(bv_socket *state, uint64_t offset, uint64_t length) {
    if (state->ahead == nullptr) {
        return 0;
    }
    for (Window &window : state->ahead->windows) {
        if ((window.valid || window.flying) && window.offset < offset + length &&
            offset < window.offset + window.length) {
            if (window.flying && settle_ahead(state) != 0) {
                return state->error;
            }
            window.valid = false;
        }
    }
    return 0;
}

// Serves a read from the windows when they hold all of it: true when served.
// `*result` is then the length, or a failure.
bool read_from_ahead(bv_socket *state, uint8_t *out, uint64_t length, uint64_t offset,
                     int64_t *result) {
    for (uint64_t at = offset; at < offset + length;) {
        const Window *window = window_at(state, at);
        if (window == nullptr) {
            return false;
        }
        at = window->offset + window->length;
    }
    uint64_t done = 0;
    while (done < length) {
        Window *window = window_at(state, offset + done);
        if (window == nullptr) {
            // Refused by the worker, after all: the worker answers the rest.
            *result = transfer_chunks(state, BV_OP_READ, out + done, length - done, offset + done);
            if (*result >= 0) {
                *result = static_cast<int64_t>(length);
            }
            return true;
        }
        const uint64_t within = offset + done - window->offset;
        const uint64_t piece = std::min<uint64_t>(length - done, window->length - within);
        if (window->flying && window->arrived < within + piece) {
            if (receive_ahead(state, window, within + piece, true) != 0) {
                *result = state->error;
                return true;
            }
            continue;  // arrived, or refused
        }
        std::memcpy(out + done, window->bytes + within, piece);
        done += piece;
    }
    // Keep the worker sending: what arrived meanwhile is taken in now.
    const int received = receive_ahead(state, nullptr, 0, false);
    *result = received != 0 ? received : static_cast<int64_t>(length);
    return true;
}

// After a read of the stream that ended at `end`: asks for what follows the
// windows ahead of it, into a window the reader has left, unless as many
// requests as all but one window are on their way already, or as much as
// the stream has read is held or asked for ahead of it.
void read_ahead(bv_socket *state, uint64_t end, uint64_t read_length) {
    if (state->ahead == nullptr) {
        void *memory = bv_secret_map(sizeof(bv_read_ahead));
        if (memory == nullptr) {
            return;
        }
        (void)bv_secret_lock(memory, sizeof(bv_read_ahead));
        state->ahead = static_cast<bv_read_ahead *>(memory);  // zero-filled: empty
        for (int i = 0; i < bv_read_ahead::kWindows; ++i) {
            state->ahead->windows[i].bytes = state->ahead->data[i];
        }
    }
    bv_read_ahead &ahead = *state->ahead;
    if (flying_count(state) >= bv_read_ahead::kWindows - 1) {
        return;
    }
    // Where what the windows hold ahead of the reader ends.
    uint64_t start = end;
    for (const Window *window = window_at(state, start); window != nullptr;
         window = window_at(state, start)) {
        start = window->offset + window->length;
    }
    if (start >= state->size || start - end >= state->streamed) {
        return;
    }
    // A window the reader has left, or one elsewhere.
    Window *free = nullptr;
    for (Window &window : ahead.windows) {
        const bool used = window.valid || window.flying;
        if (!window.flying &&
            (!used || window.offset + window.length <= end || window.offset >= start)) {
            free = &window;
            break;
        }
    }
    if (free == nullptr) {
        return;
    }
    uint64_t wanted = start > end ? 2 * uint64_t{ahead.last_length} : 4 * read_length;
    wanted = std::min<uint64_t>({wanted, kBridgeTransferLimit, state->size - start});
    // The worker must see the held writes over the range first.
    if (overlaps_held(state, start, wanted) && send_held_before(state) != 0) {
        return;
    }
    uint8_t request[kBridgeRequestSize];
    const auto length = static_cast<uint32_t>(wanted);
    bv_request_encode({BV_OP_READ, static_cast<int64_t>(start), length}, request);
    const int sent = bv_send_pair(state->ends.send, request, sizeof request, nullptr, 0);
    if (sent != 0) {
        (void)fail(state, sent);
        return;
    }
    *free = {start, length, 0, ++ahead.requests, true, false, free->bytes};
    ahead.last_length = length;
}

// Takes in the replies still on their way (the finish request's reply comes
// after them) and wipes the windows.
void release_ahead(bv_socket *state) {
    if (state->ahead != nullptr) {
        (void)settle_ahead(state);
        wipe(state->ahead, sizeof(bv_read_ahead));
        (void)bv_secret_unmap(state->ahead, sizeof(bv_read_ahead));
        state->ahead = nullptr;
    }
}

int64_t socket_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_socket *>(context);
    if (!valid_range(length, offset)) {
        return -XQM_EINVAL;
    }
    if (state->error != 0) {
        return state->error;
    }
    const bool continues = offset == state->stream_end || window_at(state, offset) != nullptr;
    int64_t result = 0;
    if (length == 0 ||
        !read_from_ahead(state, static_cast<uint8_t *>(buffer), length, offset, &result)) {
        if (overlaps_held(state, offset, length) && send_held_before(state) != 0) {
            return state->error;
        }
        result = transfer_chunks(state, BV_OP_READ, buffer, length, offset);
    }
    if (result >= 0 && length > 0) {
        state->stream_end = offset + length;
        state->streamed = continues ? state->streamed + length : length;
        if (continues) {
            read_ahead(state, offset + length, length);
        }
    }
    return result;
}

int64_t socket_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_socket *>(context);
    if (!valid_range(length, offset)) {
        return -XQM_EINVAL;
    }
    if (state->error != 0) {
        return state->error;
    }
    if (state->write_error != 0) {
        return state->write_error;
    }
    if (forget_ahead(state, offset, length) != 0) {
        return state->error;
    }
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

int socket_flush(void *context) {
    auto *state = static_cast<bv_socket *>(context);
    if (state->error == 0 && state->write_error != 0) {
        return state->write_error;
    }
    return static_cast<int>(send_held(state, true));
}

int socket_prepare(void *context, uint64_t value) {
    auto *state = static_cast<bv_socket *>(context);
    if (send_held_before(state) != 0) {
        return state->error;
    }
    return static_cast<int>(call(state, BV_OP_PREPARE, static_cast<int64_t>(value), nullptr, 0));
}

int socket_health(void *context) {
    auto *state = static_cast<bv_socket *>(context);
    if (send_held_before(state) != 0) {
        return state->error;
    }
    return static_cast<int>(call(state, BV_OP_HEALTH, 0, nullptr, 0));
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
    release_ahead(state);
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
    state->size = static_cast<uint64_t>(size);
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
