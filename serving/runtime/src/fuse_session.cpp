// One libfuse 3 mount served on the calling thread: the instance, signal
// handling, the loop and the clean-up in reverse order; for a layer that
// commits for groups of requests, the loop that holds their replies.
#include "fsruntime/fuse_session.h"

#include "platform/errors.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The most requests one commit covers, and the most reply bytes held for
// it: a steady stream of requests still gets its answers.
constexpr int kMaxGroup = 128;
constexpr size_t kMaxHeldBytes = 8u << 20;

// The loop ends with the number of the signal that stopped it; these are
// the ordinary ways to end serving.
int loop_status(int result) {
    switch (result) {
        case 0:
        case SIGHUP:
        case SIGINT:
        case SIGTERM:
            return 0;
        default:
            return result;
    }
}

// The replies of one group of requests, held until the commit that covers
// the changes they may show. The bytes can be file contents: they are wiped
// once sent.
class HeldReplies {
  public:
    HeldReplies(const bv_fuse_commit &commit, int fd) : commit_(commit), fd_(fd) {}
    ~HeldReplies() { wipe(); }
    HeldReplies(const HeldReplies &) = delete;
    HeldReplies &operator=(const HeldReplies &) = delete;

    // One message libfuse sends: held while changes wait for a commit (a
    // notification, which answers no request, never waits), else written.
    ssize_t send(int fd, const iovec *iov, int count) {
        // libfuse puts the header of every message in the first piece.
        fuse_out_header header{};
        if (count > 0 && iov[0].iov_len >= sizeof header) {
            std::memcpy(&header, iov[0].iov_base, sizeof header);
        }
        if (fd != fd_ || header.unique == 0 || !commit_.pending()) {
            return writev(fd, iov, count);
        }
        const size_t start = bytes_.size();
        for (int i = 0; i < count; ++i) {
            append(iov[i].iov_base, iov[i].iov_len);
        }
        replies_.push_back({start, bytes_.size() - start});
        return static_cast<ssize_t>(bytes_.size() - start);
    }

    // No more requests should join the group.
    bool full() const { return bytes_.size() >= kMaxHeldBytes; }

    // Replies wait for the group's commit.
    bool holding() const { return !replies_.empty(); }

    // Commits what waits for it, then sends every held reply, or in its
    // place the commit's error.
    void settle() {
        const int committed = commit_.pending() ? commit_.commit() : 0;
        for (const Held &reply : replies_) {
            if (committed == 0) {
                write_reply(bytes_.data() + reply.start, reply.length);
                continue;
            }
            fuse_out_header failed{};
            std::memcpy(&failed, bytes_.data() + reply.start, sizeof failed);
            failed.len = sizeof failed;
            failed.error = bv_fuse_reply(committed);
            write_reply(&failed, sizeof failed);
        }
        wipe();
    }

  private:
    struct Held {
        size_t start;
        size_t length;
    };

    // A request whose caller is gone (interrupted, or the mount aborted)
    // takes no answer; nothing else is to be done about it.
    void write_reply(const void *data, size_t length) const {
        while (write(fd_, data, length) < 0 && errno == EINTR) {
        }
    }

    // Grows the store without leaving a copy behind in freed memory.
    void append(const void *data, size_t length) {
        if (bytes_.size() + length > bytes_.capacity()) {
            std::vector<uint8_t> larger;
            larger.reserve(std::max(2 * bytes_.capacity(), bytes_.size() + length));
            larger.assign(bytes_.begin(), bytes_.end());
            wipe_bytes();
            bytes_.swap(larger);
        }
        const auto *piece = static_cast<const uint8_t *>(data);
        bytes_.insert(bytes_.end(), piece, piece + length);
    }

    void wipe_bytes() {
        if (!bytes_.empty()) {
            explicit_bzero(bytes_.data(), bytes_.size());
            bytes_.clear();
        }
    }

    void wipe() {
        wipe_bytes();
        replies_.clear();
    }

    const bv_fuse_commit &commit_;
    const int fd_;
    std::vector<uint8_t> bytes_;
    std::vector<Held> replies_;
};

// libfuse calls its custom I/O without a context of ours; one session is
// served per process, on one thread.
HeldReplies *g_held = nullptr;

ssize_t send_reply(int fd, iovec *iov, int count, void *) {
    return g_held != nullptr ? g_held->send(fd, iov, count) : writev(fd, iov, count);
}

// The next request for the layer. Once the storage is lost, requests are
// answered here as they come; a group whose replies wait for their commit
// then ends (EAGAIN) rather than wait for a request that may never come.
ssize_t receive_request(int fd, void *buffer, size_t length, void *) {
    for (;;) {
        const ssize_t got = read(fd, buffer, length);
        if (got > 0) {
            bv_fuse_request_seen(buffer, static_cast<size_t>(got));
        }
        if (got <= 0 || !bv_fuse_answered_as_lost(fd, buffer, static_cast<size_t>(got))) {
            return got;
        }
        if (g_held != nullptr && g_held->holding()) {
            errno = EAGAIN;
            return -1;
        }
    }
}

// Every request goes through receive_request, on the loop with groups and on
// libfuse's own loop alike.
bool use_own_io(fuse_session *session) {
    const fuse_custom_io io{send_reply, receive_request, nullptr, nullptr};
    return fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0;
}

// True when the kernel has another request queued.
bool request_queued(int fd) {
    pollfd queued{fd, POLLIN, 0};
    return poll(&queued, 1, 0) == 1 && (queued.revents & POLLIN) != 0;
}

// The session's loop in groups: a request waited for, then every request
// already queued behind it, then one commit before any held reply is sent.
// Nothing is held while the loop waits. 0 when unmounted or stopped by a
// signal, -XQM_EIO when the kernel's requests cannot be read (as libfuse's
// own loop, which this one follows, gives up).
int serve_in_groups(fuse_session *session, const bv_fuse_commit &commit) {
    const int fd = fuse_session_fd(session);
    HeldReplies held(commit, fd);
    g_held = &held;
    fuse_buf buffer{};
    int received = 0;
    while (!fuse_session_exited(session)) {
        received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR) {
            continue;
        }
        if (received <= 0) {
            break;
        }
        fuse_session_process_buf(session, &buffer);
        // A request that left nothing to commit (a read, a lookup) has had
        // its reply sent already: the next request starts the group. Looking
        // for a queued one now would cost every read a system call.
        if (!commit.pending()) {
            continue;
        }
        for (int taken = 1; taken < kMaxGroup && !held.full() && !fuse_session_exited(session) &&
                            request_queued(fd);
             ++taken) {
            // A signal or an unmount ends the group; the outer loop sees it.
            if (fuse_session_receive_buf(session, &buffer) <= 0) {
                break;
            }
            fuse_session_process_buf(session, &buffer);
        }
        held.settle();
    }
    held.settle();
    g_held = nullptr;
    std::free(buffer.mem);
    fuse_session_reset(session);
    return received < 0 ? -XQM_EIO : 0;
}

}  // namespace

int bv_fuse_serve(const fuse_operations *operations, const bv_fuse_volume &volume,
                  const bv_fuse_commit *commit) {
    return bv_serve_volume(volume, [&](const std::string &options) {
        char program[] = "brimvale-filesystem";
        char option_flag[] = "-o";
        std::string option_text = options;
        char *argv[] = {program, option_flag, option_text.data(), nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, argv);
        int result = -XQM_EIO;
        fuse *instance = fuse_new(&args, operations, sizeof *operations, nullptr);
        if (instance != nullptr) {
            fuse_session *session = fuse_get_session(instance);
            if (fuse_set_signal_handlers(session) == 0) {
                if (fuse_mount(instance, volume.mount_point) == 0) {
                    // The guest's caller sees its process end only once the
                    // volume is mounted; no thread exists yet to be lost in
                    // the fork.
                    if (volume.guest) {
                        // Its requests are seen as the other volumes' are,
                        // so that its record shows a program's use.
                        result = fuse_daemonize(0) == 0 && use_own_io(session)
                                     ? bv_serve_detached(
                                           volume, [&] { return loop_status(fuse_loop(instance)); })
                                     : -XQM_EIO;
                    } else if (!use_own_io(session)) {
                        result = -XQM_EIO;
                    } else if (commit != nullptr) {
                        result = serve_in_groups(session, *commit);
                    } else {
                        result = loop_status(fuse_loop(instance));
                    }
                    bv_ignore_stop_signals();
                    fuse_unmount(instance);
                }
                fuse_remove_signal_handlers(session);
            }
            fuse_destroy(instance);
        }
        fuse_opt_free_args(&args);
        return result;
    });
}
