// The client side of the block bridge: a `bv_device` whose operations are
// requests to the worker on the other end of the socket.
#include "bridge/bridge.h"

#include "platform/errors.h"
#include "wire.h"

#include <unistd.h>

#include <cstring>

namespace {

using bridge_wire::kMaxErrno;

// Records a transport or protocol failure: from now on every request answers
// it at once.
int fail(bv_socket *state, int error) {
    state->error = error;
    return error;
}

// One exchange: the request, for 'w' its data, the reply, for 'r' the data.
int64_t call(bv_socket *state, uint8_t op, int64_t value, void *data, uint32_t length) {
    if (state->error != 0) {
        return state->error;
    }
    uint8_t request[kBridgeRequestSize];
    bv_request_encode({op, value, length}, request);
    int result =
        bv_send_pair(state->fd, request, sizeof request, data, op == BV_OP_WRITE ? length : 0);
    uint8_t reply_bytes[kBridgeReplySize];
    if (result == 0) {
        result = bv_transfer(state->fd, 0, reply_bytes, sizeof reply_bytes);
    }
    if (result != 0) {
        return fail(state, result);
    }
    auto reply = static_cast<int64_t>(bridge_wire::get64(reply_bytes));
    bool transfers = op == BV_OP_READ || op == BV_OP_WRITE;
    if (reply < -kMaxErrno || (transfers && reply >= 0 && reply != length) ||
        (!transfers && reply > 0)) {
        return fail(state, -XQM_EPROTO);
    }
    if (op == BV_OP_READ && reply > 0) {
        result = bv_transfer(state->fd, 0, data, static_cast<size_t>(reply));
        if (result != 0) {
            return fail(state, result);
        }
    }
    return reply;
}

// Splits a transfer into requests of at most the bridge's limit, in order.
int64_t transfer_chunks(bv_socket *state, uint8_t op, void *buffer, uint64_t length,
                        uint64_t offset) {
    if (static_cast<int64_t>(length) < 0 || offset + length < offset ||
        static_cast<int64_t>(offset) < 0) {
        return -XQM_EINVAL;
    }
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

int64_t socket_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    return transfer_chunks(static_cast<bv_socket *>(context), BV_OP_READ, buffer, length, offset);
}

int64_t socket_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    // The buffer is only read for 'w'.
    return transfer_chunks(static_cast<bv_socket *>(context), BV_OP_WRITE,
                           const_cast<void *>(buffer), length, offset);
}

int socket_flush(void *context) {
    return static_cast<int>(call(static_cast<bv_socket *>(context), BV_OP_FLUSH, 0, nullptr, 0));
}

int socket_prepare(void *context, uint64_t value) {
    return static_cast<int>(call(static_cast<bv_socket *>(context), BV_OP_PREPARE,
                                 static_cast<int64_t>(value), nullptr, 0));
}

int socket_health(void *context) {
    return static_cast<int>(call(static_cast<bv_socket *>(context), BV_OP_HEALTH, 0, nullptr, 0));
}

int socket_finish(void *context, int status) {
    auto *state = static_cast<bv_socket *>(context);
    int magnitude = status < 0 ? -status : status;
    int64_t reply = call(state, BV_OP_FINISH, magnitude, nullptr, 0);
    if (state->fd >= 0) {
        close(state->fd);
        state->fd = -1;
    }
    return status != 0 ? status : static_cast<int>(reply);
}

}  // namespace

int bv_socket_open(bv_device *device, bv_socket *state, int fd) noexcept {
    *state = {fd, 0};
    int64_t reply = call(state, BV_OP_HELLO, kBridgeProtocolVersion, nullptr, 0);
    if (reply != 0) {
        return static_cast<int>(reply);
    }
    uint8_t info[kBridgeDeviceInfoSize];
    int result = bv_transfer(fd, 0, info, sizeof info);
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
    device->read = socket_read;
    device->write = socket_write;
    device->flush = socket_flush;
    device->prepare = socket_prepare;
    device->health = socket_health;
    device->finish = socket_finish;
    return 0;
}

int bv_socket_ready(bv_socket *state, int status) noexcept {
    int magnitude = status < 0 ? -status : status;
    return static_cast<int>(call(state, BV_OP_READY, magnitude, nullptr, 0));
}
