// Serving the NTFS volume with libfuse 2 through a channel of this layer's
// own, which lets Linux send a write of up to 1 MiB as one request and
// renames with flags.
// - Writes: libfuse 2 reads the kernel's requests into a buffer of 132 KiB
//   and asks for no more than 128 KiB per write, and Linux splits a larger
//   write(2) into pieces of that size, each sent only once the one before it
//   was answered: every piece was its own modifying operation, committed (two
//   flushes of the container) before the next could even arrive. The channel
//   reads into a buffer of the largest request, and its INIT answer offers
//   the kernel requests of that many pages (FUSE_MAX_PAGES, which Linux reads
//   from the answer of every protocol minor from 7.6 on; libfuse 2 leaves it
//   out).
// - Renames: libfuse 2 speaks the protocol of version 7.19, and the kernel
//   sends a rename with flags (RENAME2) only to servers of 7.23 or later,
//   answering every other caller's renameat2 with flags EINVAL itself. The
//   INIT answer offers 7.23 where the kernel speaks it (7.20 to 7.23 add no
//   request the kernel sends unasked, RENAME2 aside, and change no layout
//   libfuse 2 reads), and each RENAME2 becomes the plain RENAME libfuse 2
//   knows: without flags, or with RENAME_NOREPLACE, which the rename then
//   keeps (ntfs_rename_must_not_replace); an exchange or a whiteout is
//   refused with EOPNOTSUPP, as by the other filesystem processes.
// Everything else is libfuse 2's own mount, loop and teardown, in fuse_main's
// order.
#include "ntfs_operations.h"

#include "fsruntime/serving.h"

#include <fuse_lowlevel.h>
#include <linux/fs.h>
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
// The protocol minor from which the kernel sends renames with flags.
constexpr uint32_t kRenameFlagsMinor = 23;

// What the channel saw of the kernel's requests: of its INIT, for the
// answer; of the request being served, whether it is a rename that must not
// replace. The loop runs on one thread.
struct ChannelSeen {
    uint64_t unique = 0;     // the INIT request waiting for its answer, 0 when none
    bool max_pages = false;  // the kernel offers requests of more pages
    uint32_t kernel_minor = 0;
    bool no_replace = false;
};

ChannelSeen &seen() {
    static ChannelSeen channel;
    return channel;
}

// Answers a request with an error at once, without libfuse.
void answer_error(int fd, uint64_t unique, int error) {
    fuse_out_header out{};
    out.len = sizeof out;
    out.error = -error;
    out.unique = unique;
    while (write(fd, &out, sizeof out) < 0 && errno == EINTR) {
    }
}

// A RENAME2 request rewritten in place as RENAME: its length, or 0 when it
// was answered here.
size_t plain_rename(int fd, char *buffer, size_t length) {
    fuse_in_header header{};
    std::memcpy(&header, buffer, sizeof header);
    fuse_rename2_in flagged{};
    if (length < sizeof header + sizeof flagged) {
        answer_error(fd, header.unique, EIO);
        return 0;
    }
    std::memcpy(&flagged, buffer + sizeof header, sizeof flagged);
    // Linux refuses unknown flags itself: what reaches here is an exchange
    // or a whiteout, which this volume does not do.
    if ((flagged.flags & ~static_cast<uint32_t>(RENAME_NOREPLACE)) != 0) {
        answer_error(fd, header.unique, EOPNOTSUPP);
        return 0;
    }
    seen().no_replace = flagged.flags == RENAME_NOREPLACE;
    const fuse_rename_in plain{flagged.newdir};
    const size_t names = length - sizeof header - sizeof flagged;
    std::memcpy(buffer + sizeof header, &plain, sizeof plain);
    std::memmove(buffer + sizeof header + sizeof plain, buffer + sizeof header + sizeof flagged,
                 names);
    header.opcode = FUSE_RENAME;
    header.len = static_cast<uint32_t>(sizeof header + sizeof plain + names);
    std::memcpy(buffer, &header, sizeof header);
    return header.len;
}

// libfuse 2's kernel channel as it reads (an interrupted request is read
// again, an unmounted device ends the session), with the INIT noted, a
// RENAME2 rewritten and, once the storage is lost, every request answered.
int receive(fuse_chan **channel, char *buffer, size_t size) {
    fuse_chan *ch = *channel;
    fuse_session *session = fuse_chan_session(ch);
    for (;;) {
        seen().no_replace = false;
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
        bv_fuse_request_seen(buffer, static_cast<size_t>(got));
        if (bv_fuse_answered_as_lost(fuse_chan_fd(ch), buffer, static_cast<size_t>(got))) {
            continue;  // the storage is lost: answered with EIO
        }
        std::memcpy(&header, buffer, sizeof header);
        if (header.opcode == FUSE_INIT &&
            static_cast<size_t>(got) >= sizeof header + offsetof(fuse_init_in, flags) + 4) {
            uint32_t flags = 0;
            std::memcpy(&flags, buffer + sizeof header + offsetof(fuse_init_in, flags),
                        sizeof flags);
            uint32_t minor = 0;
            std::memcpy(&minor, buffer + sizeof header + offsetof(fuse_init_in, minor),
                        sizeof minor);
            seen() = {header.unique, (flags & FUSE_MAX_PAGES) != 0, minor, false};
        }
        if (header.opcode != FUSE_RENAME2) {
            return static_cast<int>(got);
        }
        const size_t rewritten = plain_rename(fuse_chan_fd(ch), buffer, static_cast<size_t>(got));
        if (rewritten > 0) {
            return static_cast<int>(rewritten);
        }
    }
}

// The INIT answer libfuse 2 made, in `reply` (header and body), as this
// channel gives it: with the protocol minor that carries rename flags where
// the kernel speaks it, and with the pages of its largest write offered to a
// kernel that asked (the answer then reaches up to max_pages).
void amend_init_answer(std::vector<uint8_t> *reply, const ChannelSeen &init) {
    fuse_out_header header{};
    std::memcpy(&header, reply->data(), sizeof header);
    if (header.error != 0 || reply->size() < sizeof header + offsetof(fuse_init_out, time_gran)) {
        return;
    }
    constexpr size_t kEnd = offsetof(fuse_init_out, map_alignment) + sizeof(uint16_t);
    fuse_init_out body{};
    const size_t had = std::min(reply->size() - sizeof header, sizeof body);
    std::memcpy(&body, reply->data() + sizeof header, had);
    if (init.kernel_minor >= kRenameFlagsMinor && body.minor < kRenameFlagsMinor) {
        body.minor = kRenameFlagsMinor;
    }
    size_t length = had;
    if (init.max_pages && body.max_write >= kPageSize) {
        body.flags |= FUSE_MAX_PAGES;
        body.max_pages = static_cast<uint16_t>(std::min(body.max_write, kLargestWrite) / kPageSize);
        length = std::max(had, kEnd);
    }
    reply->resize(sizeof header + length);
    std::memcpy(reply->data() + sizeof header, &body, length);
    header.len = static_cast<uint32_t>(reply->size());
    std::memcpy(reply->data(), &header, sizeof header);
}

int send(fuse_chan *ch, const iovec iov[], size_t count) {
    if (iov == nullptr) {
        return 0;
    }
    ChannelSeen &init = seen();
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
        amend_init_answer(&reply, init);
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

bool ntfs_rename_must_not_replace() {
    return seen().no_replace;
}

int ntfs_fuse_main(int argc, char **argv, const fuse_operations *operations,
                   const bv_fuse_volume &volume) {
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
    seen() = {};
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
            const auto loop = [&] { return fuse_loop(instance) == -1 ? 1 : 0; };
            result = volume.guest ? bv_serve_detached(volume, loop) : loop();
            // The volume is closed by fuse_destroy, below.
            bv_ignore_stop_signals();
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
