// Serving the NTFS volume with libfuse 2 through a channel of this layer's
// own, so that the kernel may send a write of up to 1 MiB as one request.
// libfuse 2 reads the kernel's requests into a buffer of 132 KiB and asks for
// no more than 128 KiB per write, and Linux splits a larger write(2) into
// pieces of that size, each sent only once the one before it was answered:
// every piece was its own modifying operation, committed (two flushes of the
// container) before the next could even arrive. The channel reads into a
// buffer of the largest request, and its INIT answer offers the kernel
// requests of that many pages (FUSE_MAX_PAGES, which Linux reads from the
// answer of every protocol minor from 7.6 on; libfuse 2 speaks 7.19 and
// leaves it out). Everything else is libfuse 2's own mount, loop and
// teardown, in fuse_main's order.
#include "ntfs_operations.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The largest write the kernel is offered, and the pages it spans (Linux
// takes at most 256 pages per request).
constexpr uint32_t kLargestWrite = 1u << 20;
constexpr uint32_t kPageSize = 4096;
// libfuse 2 keeps 4 KiB of the buffer for the request's headers.
constexpr size_t kBufferSize = kLargestWrite + 4096;

// What the channel saw of the kernel's INIT request, for its answer.
struct InitSeen {
    uint64_t unique = 0;     // the INIT request waiting for its answer, 0 when none
    bool max_pages = false;  // the kernel offers requests of more pages
};

InitSeen &init_seen() {
    static InitSeen seen;
    return seen;
}

// libfuse 2's kernel channel as it reads: an interrupted request is read
// again, an unmounted device ends the session.
int receive(fuse_chan **channel, char *buffer, size_t size) {
    fuse_chan *ch = *channel;
    fuse_session *session = fuse_chan_session(ch);
    for (;;) {
        const ssize_t got = read(fuse_chan_fd(ch), buffer, size);
        const int error = errno;
        if (fuse_session_exited(session) != 0) {
            return 0;
        }
        if (got < 0) {
            if (error == ENOENT) {
                continue;  // the request was interrupted: the next one
            }
            if (error == ENODEV) {
                fuse_session_exit(session);
                return 0;
            }
            return -error;
        }
        fuse_in_header header{};
        if (static_cast<size_t>(got) < sizeof header) {
            return -EIO;
        }
        std::memcpy(&header, buffer, sizeof header);
        if (header.opcode == FUSE_INIT &&
            static_cast<size_t>(got) >= sizeof header + offsetof(fuse_init_in, flags) + 4) {
            uint32_t flags = 0;
            std::memcpy(&flags, buffer + sizeof header + offsetof(fuse_init_in, flags),
                        sizeof flags);
            init_seen() = {header.unique, (flags & FUSE_MAX_PAGES) != 0};
        }
        return static_cast<int>(got);
    }
}

// The INIT answer libfuse 2 made, in `reply` (header and body), with the
// pages of its largest write offered to a kernel that asked: the answer then
// reaches up to max_pages.
void offer_pages(std::vector<uint8_t> *reply) {
    fuse_out_header header{};
    std::memcpy(&header, reply->data(), sizeof header);
    if (header.error != 0 || reply->size() < sizeof header + offsetof(fuse_init_out, time_gran)) {
        return;
    }
    constexpr size_t kEnd = offsetof(fuse_init_out, map_alignment) + sizeof(uint16_t);
    fuse_init_out body{};
    const size_t had = std::min(reply->size() - sizeof header, sizeof body);
    std::memcpy(&body, reply->data() + sizeof header, had);
    if (body.max_write < kPageSize) {
        return;
    }
    body.flags |= FUSE_MAX_PAGES;
    body.max_pages = static_cast<uint16_t>(std::min(body.max_write, kLargestWrite) / kPageSize);
    const size_t length = std::max(had, kEnd);
    reply->resize(sizeof header + length);
    std::memcpy(reply->data() + sizeof header, &body, length);
    header.len = static_cast<uint32_t>(reply->size());
    std::memcpy(reply->data(), &header, sizeof header);
}

int send(fuse_chan *ch, const iovec iov[], size_t count) {
    if (iov == nullptr) {
        return 0;
    }
    InitSeen &init = init_seen();
    fuse_out_header header{};
    if (init.unique != 0 && count > 0 && iov[0].iov_len >= sizeof header) {
        std::memcpy(&header, iov[0].iov_base, sizeof header);
    }
    ssize_t sent = 0;
    if (header.unique != 0 && header.unique == init.unique) {
        std::vector<uint8_t> reply;
        for (size_t i = 0; i < count; ++i) {
            const auto *piece = static_cast<const uint8_t *>(iov[i].iov_base);
            reply.insert(reply.end(), piece, piece + iov[i].iov_len);
        }
        if (init.max_pages) {
            offer_pages(&reply);
        }
        init.unique = 0;
        sent = write(fuse_chan_fd(ch), reply.data(), reply.size());
    } else {
        sent = writev(fuse_chan_fd(ch), iov, static_cast<int>(count));
    }
    // A request whose caller is gone (ENOENT) takes no answer; libfuse
    // knows what to do with the error.
    return sent < 0 ? -errno : 0;
}

// The descriptor belongs to libfuse's kernel channel, which closes it when
// it unmounts.
void destroy(fuse_chan *) {}

}  // namespace

int ntfs_fuse_main(int argc, char **argv, const fuse_operations *operations) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    char *mount_point = nullptr;
    int multithreaded = 0;
    int foreground = 0;
    if (fuse_parse_cmdline(&args, &mount_point, &multithreaded, &foreground) != 0) {
        return 1;
    }
    fuse_chan *kernel = fuse_mount(mount_point, &args);
    if (kernel == nullptr) {
        fuse_opt_free_args(&args);
        std::free(mount_point);
        return 1;
    }
    fuse_chan_ops channel_operations{receive, send, destroy};
    init_seen() = {};
    fuse_chan *channel =
        fuse_chan_new(&channel_operations, fuse_chan_fd(kernel), kBufferSize, nullptr);
    fuse *instance = channel != nullptr
                         ? fuse_new(channel, &args, operations, sizeof *operations, nullptr)
                         : nullptr;
    fuse_opt_free_args(&args);
    int result = 1;
    if (instance != nullptr && fuse_daemonize(foreground) == 0) {
        fuse_session *session = fuse_get_session(instance);
        if (fuse_set_signal_handlers(session) == 0) {
            // One thread: the driver's operations are not made for more.
            result = fuse_loop(instance) == -1 ? 1 : 0;
            fuse_remove_signal_handlers(session);
        }
    }
    fuse_unmount(mount_point, kernel);
    if (instance != nullptr) {
        fuse_destroy(instance);  // and the channel with its session
    } else if (channel != nullptr) {
        fuse_chan_destroy(channel);
    }
    std::free(mount_point);
    return result;
}
