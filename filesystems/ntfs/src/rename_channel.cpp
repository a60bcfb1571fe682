// libfuse 2's loop over a channel of this process's own, which lets Linux
// send renames with flags: libfuse 2 speaks the FUSE protocol of version
// 7.19, and the kernel sends a rename with flags (RENAME2) only to servers of
// 7.23 or later, answering every other caller's renameat2 with flags EINVAL
// itself. The channel offers 7.23 in the answer to the kernel's INIT (7.20 to
// 7.23 add no request the kernel sends unasked, RENAME2 aside, and change no
// layout libfuse 2 reads) and turns each RENAME2 into the plain RENAME
// libfuse 2 knows: without flags, or with RENAME_NOREPLACE, which the rename
// then keeps (ntfs_rename_must_not_replace); an exchange or a whiteout is
// refused with EOPNOTSUPP, as by the other filesystem processes.
#include "rename_channel.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kRenameFlagsMinor = 23;

// The one served session's channel state; the loop runs on one thread.
struct ChannelState {
    uint64_t init_unique = 0;  // the INIT request's, while it waits for its answer
    bool init_waiting = false;
    uint32_t kernel_minor = 0;
    // The request being served is a rename that must not replace.
    bool no_replace = false;
};

ChannelState &state() {
    static ChannelState channel;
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
ssize_t plain_rename(int fd, char *buffer, size_t length) {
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
    state().no_replace = flagged.flags == RENAME_NOREPLACE;
    const fuse_rename_in plain{flagged.newdir};
    const size_t names = length - sizeof header - sizeof flagged;
    std::memcpy(buffer + sizeof header, &plain, sizeof plain);
    std::memmove(buffer + sizeof header + sizeof plain, buffer + sizeof header + sizeof flagged,
                 names);
    header.opcode = FUSE_RENAME;
    header.len = static_cast<uint32_t>(sizeof header + sizeof plain + names);
    std::memcpy(buffer, &header, sizeof header);
    return static_cast<ssize_t>(header.len);
}

// As libfuse 2's own channel reads (a request interrupted before it was
// read is read again; the kernel's unmount ends the session), with the
// INIT noted and a RENAME2 rewritten.
int receive(fuse_chan **channel, char *buffer, size_t size) {
    fuse_session *session = fuse_chan_session(*channel);
    const int fd = fuse_chan_fd(*channel);
    for (;;) {
        state().no_replace = false;
        const ssize_t got = read(fd, buffer, size);
        const int error = errno;
        if (fuse_session_exited(session)) {
            return 0;
        }
        if (got < 0) {
            if (error == ENOENT) {
                continue;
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
            static_cast<size_t>(got) >= sizeof header + 2 * sizeof(uint32_t)) {
            state().init_unique = header.unique;
            state().init_waiting = true;
            std::memcpy(&state().kernel_minor, buffer + sizeof header + sizeof(uint32_t),
                        sizeof(uint32_t));
        }
        if (header.opcode != FUSE_RENAME2) {
            return static_cast<int>(got);
        }
        const ssize_t rewritten = plain_rename(fd, buffer, static_cast<size_t>(got));
        if (rewritten > 0) {
            return static_cast<int>(rewritten);
        }
    }
}

// As libfuse 2's own channel writes, with the protocol version of the INIT
// answer raised to the one that carries rename flags, where the kernel
// speaks it.
int send(fuse_chan *channel, const iovec iov[], size_t count) {
    ChannelState &channel_state = state();
    fuse_out_header out{};
    if (channel_state.init_waiting && count >= 2 && iov[0].iov_len >= sizeof out) {
        std::memcpy(&out, iov[0].iov_base, sizeof out);
        if (out.unique == channel_state.init_unique) {
            channel_state.init_waiting = false;
            // The answer's argument starts with the major and minor version.
            uint32_t minor = 0;
            if (out.error == 0 && iov[1].iov_len >= 2 * sizeof minor &&
                channel_state.kernel_minor >= kRenameFlagsMinor) {
                auto *argument = static_cast<char *>(iov[1].iov_base);
                std::memcpy(&minor, argument + sizeof minor, sizeof minor);
                if (minor < kRenameFlagsMinor) {
                    minor = kRenameFlagsMinor;
                    std::memcpy(argument + sizeof minor, &minor, sizeof minor);
                }
            }
        }
    }
    if (writev(fuse_chan_fd(channel), iov, static_cast<int>(count)) < 0) {
        return -errno;
    }
    return 0;
}

void destroy(fuse_chan *channel) {
    close(fuse_chan_fd(channel));
}

}  // namespace

bool ntfs_rename_must_not_replace() {
    return state().no_replace;
}

int ntfs_fuse_main(int argc, char *argv[], const fuse_operations *operations) {
    char *mount_point = nullptr;
    int multithreaded = 0;
    fuse *instance = fuse_setup(argc, argv, operations, sizeof *operations, &mount_point,
                                &multithreaded, nullptr);
    if (instance == nullptr) {
        return 1;
    }
    // The kernel's descriptor moves to the new channel; the library's own
    // channel goes with the descriptor it held.
    fuse_session *session = fuse_get_session(instance);
    fuse_chan *kernel = fuse_session_next_chan(session, nullptr);
    static fuse_chan_ops operations_of_channel{receive, send, destroy};
    const int fd = fcntl(fuse_chan_fd(kernel), F_DUPFD_CLOEXEC, 0);
    fuse_chan *own =
        fd >= 0 ? fuse_chan_new(&operations_of_channel, fd, fuse_chan_bufsize(kernel), nullptr)
                : nullptr;
    if (own != nullptr) {
        fuse_chan_destroy(kernel);
        fuse_session_add_chan(session, own);
    } else if (fd >= 0) {
        close(fd);
    }
    const int result = multithreaded != 0 ? fuse_loop_mt(instance) : fuse_loop(instance);
    fuse_teardown(instance, mount_point);
    return result == -1 ? 1 : 0;
}
