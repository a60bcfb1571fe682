// Whole-buffer socket transfers and the wire encoding of bridge requests.
#include "bridge/bridge.h"

#include "platform/errors.h"
#include "wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// Encode and decode mirror each other: the operation is byte 0, the value starts at byte 1 and the
// length at byte 9, so a changed offset must change in both. The transfer loop below carries such
// buffers whole over one descriptor, in either direction.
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

// Direction 0 reads, 1 sends. A length of 0 returns 0 without touching the descriptor. After a
// negative code part of the buffer may already have moved.
int bv_transfer(int fd, int direction, void *buffer, size_t length) noexcept {
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        // A peer that went away is an error of this call, never SIGPIPE.
        ssize_t moved = direction == 0 ? read(fd, bytes + done, length - done)
                                       : send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        // send accepts only sockets, so other descriptors fall back to write, whose result the
        // checks below then judge.
        if (moved < 0 && direction == 1 && errno == ENOTSOCK) {
            moved = write(fd, bytes + done, length - done);
        }
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -bv_last_error();
        }
        // End of stream before the buffer is full is an error, even at byte 0.
        if (moved == 0) {
            return -XQM_EPIPE;
        }
        done += static_cast<size_t>(moved);
    }
    return 0;
}
