// Fuzz target of the socket frame reader: a byte stream gives complete
// frames of 1 to 65536 bytes exactly as they were sent, then stops; lengths
// outside that range are refused with EMSGSIZE.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
    }
    // The writer runs beside the reader: a stream may exceed the socket buffer.
    std::thread writer([&] {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = send(fds[0], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        shutdown(fds[0], SHUT_WR);
    });
    size_t offset = 0;
    for (;;) {
        uint32_t length = 0;
        void *frame = xqm_socket_receive(fds[1], &length);
        if (frame == nullptr) {
            if (offset + 4 <= size) {
                const uint32_t announced = static_cast<uint32_t>(data[offset]) << 24 |
                                           static_cast<uint32_t>(data[offset + 1]) << 16 |
                                           static_cast<uint32_t>(data[offset + 2]) << 8 |
                                           data[offset + 3];
                if (length != announced) {
                    std::abort();
                }
                const bool refused = announced == 0 || announced > XQM_FRAME_MAX;
                const bool truncated = offset + 4 + announced > size;
                if (!refused && !truncated) {
                    std::abort();  // a complete frame was not delivered
                }
            }
            break;
        }
        if (length == 0 || length > XQM_FRAME_MAX || offset + 4 + length > size ||
            std::memcmp(frame, data + offset + 4, length) != 0) {
            std::abort();
        }
        free(frame);
        offset += 4 + length;
    }
    // Let the writer finish even when the reader stopped early.
    close(fds[1]);
    writer.join();
    close(fds[0]);
    return 0;
}
