// Whole-buffer socket transfers and the wire encoding of bridge requests.
#include "bridge/bridge.h"

#include "platform/errors.h"
#include "wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

void bv_request_encode(const bv_request &request, uint8_t out[kBridgeRequestSize]) noexcept {
    out[0] = request.op;
    bridge_wire::put64(out + 1, static_cast<uint64_t>(request.value));
    bridge_wire::put32(out + 9, request.length);
}

bv_request bv_request_decode(const uint8_t in[kBridgeRequestSize]) noexcept {
    bv_request request{};
    request.op = in[0];
    request.value = static_cast<int64_t>(bridge_wire::get64(in + 1));
    request.length = bridge_wire::get32(in + 9);
    return request;
}

int bv_transfer(int fd, int direction, void *buffer, size_t length) noexcept {
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        // A peer that went away is an error of this call, never SIGPIPE. A
        // read waits for the whole length in one call where the descriptor is
        // a socket: a large transfer arrives in many pieces.
        ssize_t moved = direction == 0 ? recv(fd, bytes + done, length - done, MSG_WAITALL)
                                       : send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (moved < 0 && errno == ENOTSOCK) {
            moved = direction == 0 ? read(fd, bytes + done, length - done)
                                   : write(fd, bytes + done, length - done);
        }
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -bv_last_error();
        }
        if (moved == 0) {
            return -XQM_EPIPE;
        }
        done += static_cast<size_t>(moved);
    }
    return 0;
}

int bv_send_pair(int fd, const void *head, size_t head_length, const void *body,
                 size_t body_length) noexcept {
    // One call for both parts where the socket takes them at once: the peer
    // then wakes once for a reply and its data.
    iovec parts[2] = {{const_cast<void *>(head), head_length},
                      {const_cast<void *>(body), body_length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body_length > 0 ? 2 : 1;
    ssize_t moved;
    do {
        moved = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (moved < 0 && errno == EINTR);
    if (moved < 0 && errno != ENOTSOCK) {
        return -bv_last_error();
    }
    // Whatever is left (or everything, on a descriptor that is no socket) goes
    // as bv_transfer sends it.
    size_t sent = moved > 0 ? static_cast<size_t>(moved) : 0;
    if (sent < head_length) {
        int result = bv_transfer(fd, 1, static_cast<uint8_t *>(const_cast<void *>(head)) + sent,
                                 head_length - sent);
        if (result != 0) {
            return result;
        }
        sent = head_length;
    }
    const size_t body_sent = sent - head_length;
    if (body_sent < body_length) {
        return bv_transfer(fd, 1, static_cast<uint8_t *>(const_cast<void *>(body)) + body_sent,
                           body_length - body_sent);
    }
    return 0;
}

int bv_receive_pair(int fd, void *head, size_t head_length, void *body, size_t body_length,
                    size_t *body_received) noexcept {
    *body_received = 0;
    // One call for both parts, as bv_send_pair sends them; the rest of a head
    // that arrived in pieces is taken as bv_transfer takes it, and the body
    // then stays with the caller.
    iovec parts[2] = {{head, head_length}, {body, body_length}};
    ssize_t moved;
    do {
        moved = readv(fd, parts, body_length > 0 ? 2 : 1);
    } while (moved < 0 && errno == EINTR);
    if (moved < 0) {
        return -bv_last_error();
    }
    if (moved == 0) {
        return -XQM_EPIPE;
    }
    const auto received = static_cast<size_t>(moved);
    if (received < head_length) {
        return bv_transfer(fd, 0, static_cast<uint8_t *>(head) + received, head_length - received);
    }
    *body_received = received - head_length;
    return 0;
}

void bv_bridge_socket_buffers(int fd) noexcept {
    // The kernel doubles the size asked for (its bookkeeping) and caps it at
    // the system's limit; below that, a large transfer simply takes more
    // wake-ups.
    const int size = static_cast<int>(2 * kBridgeTransferLimit);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void bv_bridge_close(bv_bridge_ends *ends) noexcept {
    if (ends->receive >= 0) {
        close(ends->receive);
    }
    if (ends->send >= 0 && ends->send != ends->receive) {
        close(ends->send);
    }
    *ends = {};
}

int bv_bridge_connect(bv_bridge_ends *worker, bv_bridge_ends *filesystem) noexcept {
    int requests[2];
    int replies[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, requests) != 0) {
        return -bv_last_error();
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, replies) != 0) {
        const int error = -bv_last_error();
        close(requests[0]);
        close(requests[1]);
        return error;
    }
    for (int fd : {requests[0], requests[1], replies[0], replies[1]}) {
        bv_bridge_socket_buffers(fd);
    }
    *filesystem = {replies[0], requests[0]};
    *worker = {requests[1], replies[1]};
    return 0;
}
