// SMB 3 transport over Samba's libsmbclient. libsmbclient has only blocking
// calls, so every session runs them on its own I/O thread while the caller
// waits for the answer in steps of at most 50 ms, rechecking the deadline and
// the cancellation flag; a call that outlives them is abandoned (the session
// fails for good) and its thread ends the library context once the call returns.
#include "xqm/smb.h"

#include "xqm/network_messages.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "smb_internal.h"
#include "smb_library.h"
#include "xqm/secret.h"

namespace {

constexpr uint64_t kPieceSize = 1 << 20;  // largest single transfer request
constexpr int64_t kTimeoutMax = 120000;
constexpr size_t kNameMax = 255;
constexpr size_t kPasswordMax = BV_NETWORK_PASSWORD_MAX;
constexpr size_t kPathMax = 4096;
// libsmbclient hands its authentication callback 256-byte buffers, so longer
// passwords cannot be presented (they would be cut silently).
constexpr size_t kLibraryPasswordMax = 255;
// How long bv_smb_close waits for the I/O thread to end the library context
// before leaving it to finish on its own.
constexpr int64_t kThreadEndWaitMs = 200;

// NT statuses (MS-ERREF 2.3.1) named where libsmbclient's errno identifies them.
constexpr uint32_t kStatusLogonFailure = 0xC000006D;
constexpr uint32_t kStatusBadNetworkName = 0xC00000CC;
constexpr uint32_t kStatusNotSupported = 0xC00000BB;
constexpr uint32_t kStatusSharingViolation = 0xC0000043;
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;

// The SMB account.
struct Account {
    char user[kNameMax + 1];
    char domain[kNameMax + 1];
    char password[kPasswordMax + 1];
};

// The account lives in the container core's secret memory (locked, wiped).
class LockedAccount {
  public:
    LockedAccount() : memory_(sizeof(Account)) {
        if (memory_.valid()) {
            account_ = new (memory_.data()) Account{};
        }
    }
    Account *get() const { return account_; }

  private:
    xqm_secret_buffer memory_;
    Account *account_ = nullptr;
};

enum class Op { connect, open, read, write, stat, close };

// State shared by a session's caller and its I/O thread. The library context,
// the open file and the transfer buffer are touched only by the I/O thread, or
// by the caller while the thread waits for a request (ordered by the mutex).
struct Channel {
    std::mutex mutex;
    std::condition_variable io_wake;
    std::condition_variable caller_wake;
    bool pending = false;
    bool done = false;
    bool quit = false;
    bool ended = false;  // the thread has released the context and returned
    Op op = Op::connect;
    uint64_t length = 0;
    uint64_t offset = 0;
    int result = 0;         // 0 or a negative project code
    int library_error = 0;  // the errno libsmbclient reported, translated
    uint64_t size = 0;      // file size found by an open

    SMBCCTX *context = nullptr;
    SMBCFILE *file = nullptr;
    std::string server;  // dotted address, as libsmbclient names it to the callback
    std::string share;
    std::string share_url;
    std::string file_url;
    unsigned mode = 0;
    int64_t timeout_ms = 0;
    LockedAccount account;
    std::unique_ptr<uint8_t[]> buffer;  // one piece; never the caller's memory
};

// libsmbclient keeps its configuration and module state process-wide (Debian's
// build exports no smbc_thread_posix): each context is used by one thread only,
// contexts are created, configured and freed one at a time, and the private configuration is
// loaded whenever no context of ours is alive (the library reloads its module
// state after the last context is freed).
struct LibraryState {
    std::mutex mutex;
    int live_contexts = 0;
};

LibraryState &library_state() {
    static LibraryState state;  // process-wide by nature of the library
    return state;
}

void discard_library_log(void *, int, const char *) {}

// Answers libsmbclient's request for credentials, only for our own server and
// share: a DFS referral to another server must not receive the password.
void provide_credentials(SMBCCTX *context, const char *server, const char *share, char *workgroup,
                         int workgroup_length, char *user, int user_length, char *password,
                         int password_length) {
    auto *channel = static_cast<Channel *>(smb_library()->get_user_data(context));
    const Account *account = channel != nullptr ? channel->account.get() : nullptr;
    if (account == nullptr || server == nullptr || share == nullptr || channel->server != server ||
        (channel->share != share && std::strcmp(share, "IPC$") != 0)) {
        if (password_length > 0) {
            password[0] = '\0';
        }
        return;
    }
    if (account->domain[0] != '\0') {
        std::snprintf(workgroup, static_cast<size_t>(workgroup_length), "%s", account->domain);
    }
    std::snprintf(user, static_cast<size_t>(user_length), "%s", account->user);
    std::snprintf(password, static_cast<size_t>(password_length), "%s", account->password);
}

int library_failure(int saved_errno) {
    const int code = bv_error_from_errno(saved_errno == 0 ? EIO : saved_errno);
    return -code;
}

// Creates, configures and initialises the library context, then reaches the
// share (negotiate, session setup, tree connect) by querying its root.
int do_connect(Channel &channel) {
    LibraryState &library = library_state();
    {
        std::lock_guard<std::mutex> guard(library.mutex);
        const SmbLibrary *smb = smb_library();
        if (smb == nullptr) {
            return -XQM_EIO;
        }
        SMBCCTX *context = smb->new_context();
        if (context == nullptr) {
            return -XQM_ENOMEM;
        }
        smb->set_debug(context, 0);
        smb->set_log_callback(context, nullptr, discard_library_log);
        if (library.live_contexts == 0) {
            // An empty configuration: every setting below is made here, and no
            // system or user smb.conf decides about protocols or security.
            smb->set_configuration(context, "/dev/null");
        }
        smb->set_protocols(context, "SMB3_02", "SMB3_11");
        // Required encryption also makes libsmbclient require signing.
        smb->set_encryption_level(context, SMBC_ENCRYPTLEVEL_REQUIRE);
        smb->set_no_anonymous_login(context, true);
        smb->set_use_kerberos(context, false);
        smb->set_fallback_after_kerberos(context, false);
        smb->set_use_ccache(context, false);
        smb->set_user_data(context, &channel);
        smb->set_auth_function(context, provide_credentials);
        smb->set_timeout(context, static_cast<int>(channel.timeout_ms));
        if (smb->init_context(context) == nullptr) {
            const int saved = errno;
            smb->free_context(context, 1);
            return library_failure(saved);
        }
        channel.context = context;
        ++library.live_contexts;
    }
    // A query of the share's root makes libsmbclient connect without listing it.
    struct stat root {};
    if (smb_library()->stat_function(channel.context)(channel.context, channel.share_url.c_str(),
                                                      &root) != 0) {
        return library_failure(errno);
    }
    return 0;
}

int do_open(Channel &channel) {
    SMBCCTX *context = channel.context;
    // Read: others may read too; write and recovery: no sharing at all.
    smb_library()->set_open_share_mode(context, channel.mode == BV_SMB_MODE_READ
                                                    ? SMBC_SHAREMODE_DENY_WRITE
                                                    : SMBC_SHAREMODE_DENY_ALL);
    const int flags = channel.mode == BV_SMB_MODE_WRITE ? O_RDWR : O_RDONLY;
    SMBCFILE *file =
        smb_library()->open_function(context)(context, channel.file_url.c_str(), flags, 0);
    if (file == nullptr) {
        return errno == EISDIR ? -XQM_EPROTO : library_failure(errno);
    }
    struct stat info {};
    if (smb_library()->fstat_function(context)(context, file, &info) != 0) {
        const int saved = errno;
        smb_library()->close_function(context)(context, file);
        return library_failure(saved);
    }
    if (!S_ISREG(info.st_mode) || info.st_size < 0) {
        smb_library()->close_function(context)(context, file);
        return -XQM_EPROTO;
    }
    channel.file = file;
    channel.size = static_cast<uint64_t>(info.st_size);
    return 0;
}

int do_transfer(Channel &channel, bool write) {
    SMBCCTX *context = channel.context;
    if (smb_library()->lseek_function(context)(context, channel.file,
                                               static_cast<off_t>(channel.offset), SEEK_SET) < 0) {
        return library_failure(errno);
    }
    const size_t length = static_cast<size_t>(channel.length);
    const ssize_t moved = write ? smb_library()->write_function(context)(
                                      context, channel.file, channel.buffer.get(), length)
                                : smb_library()->read_function(context)(
                                      context, channel.file, channel.buffer.get(), length);
    if (moved < 0) {
        return library_failure(errno);
    }
    return static_cast<size_t>(moved) == length ? 0 : -XQM_EIO;
}

int perform(Channel &channel, Op op) {
    switch (op) {
        case Op::connect:
            return do_connect(channel);
        case Op::open:
            return do_open(channel);
        case Op::read:
            return do_transfer(channel, false);
        case Op::write:
            return do_transfer(channel, true);
        case Op::stat: {
            // libsmbclient offers no SMB2 FLUSH; a query of the open file is a
            // round trip that the server answers only after every earlier write.
            struct stat info {};
            return smb_library()->fstat_function(channel.context)(channel.context, channel.file,
                                                                  &info) == 0
                       ? 0
                       : library_failure(errno);
        }
        case Op::close: {
            SMBCFILE *file = channel.file;
            channel.file = nullptr;
            return smb_library()->close_function(channel.context)(channel.context, file) == 0
                       ? 0
                       : library_failure(errno);
        }
    }
    return -XQM_EIO;
}

void release_context(Channel &channel) {
    if (channel.context == nullptr) {
        return;
    }
    // The aggressive shutdown also closes a file left open by a failure.
    LibraryState &library = library_state();
    std::lock_guard<std::mutex> guard(library.mutex);
    smb_library()->free_context(channel.context, 1);
    channel.context = nullptr;
    channel.file = nullptr;
    --library.live_contexts;
}

void io_thread(std::shared_ptr<Channel> channel) {
    std::unique_lock<std::mutex> lock(channel->mutex);
    for (;;) {
        channel->io_wake.wait(lock, [&] { return channel->pending || channel->quit; });
        if (!channel->pending) {
            break;
        }
        channel->pending = false;
        const Op op = channel->op;
        lock.unlock();
        const int saved_errno = errno;
        const int result = perform(*channel, op);
        errno = saved_errno;
        lock.lock();
        channel->result = result;
        channel->done = true;
        channel->caller_wake.notify_all();
    }
    lock.unlock();
    release_context(*channel);
    lock.lock();
    channel->ended = true;
    channel->caller_wake.notify_all();
}

}  // namespace

struct bv_smb {
    std::shared_ptr<Channel> channel;
    std::thread thread;
    xqm_block_io io{};
    const volatile sig_atomic_t *cancel = nullptr;
    int sticky = 0;
    bool open = false;
    bool writable = false;
    int64_t timeout_ms = 0;
    uint64_t requests = 0;
    uint32_t nt_status = 0;
    const char *stage = nullptr;
    uint64_t size = 0;
    int64_t pending_deadline = 0;
    uint32_t max_read = 0;
    uint32_t max_write = 0;
};

namespace {

bool cancelled(const bv_smb *session) {
    return session->cancel != nullptr && *session->cancel != 0;
}

// The one way a session fails: only the first failure counts, and the I/O
// thread is told to end the library context as soon as it is free.
int fail(bv_smb *session, int error) {
    if (session->sticky == 0) {
        session->sticky = error != 0 ? error : -XQM_EIO;
        std::lock_guard<std::mutex> guard(session->channel->mutex);
        session->channel->quit = true;
        session->channel->io_wake.notify_all();
    }
    return session->sticky;
}

// Health check: the sticky error, the cancellation flag, a living thread.
int step(bv_smb *session) {
    if (session->sticky != 0) {
        return session->sticky;
    }
    if (cancelled(session)) {
        return fail(session, -XQM_ECANCELED);
    }
    if (!session->thread.joinable()) {
        return fail(session, -XQM_EBADF);
    }
    return 0;
}

// Hands one request to the I/O thread and waits for it until the deadline,
// never more than 50 ms without rechecking the deadline and the flag.
int request(bv_smb *session, Op op, uint64_t length, uint64_t offset, int64_t deadline) {
    Channel &channel = *session->channel;
    std::unique_lock<std::mutex> lock(channel.mutex);
    channel.op = op;
    channel.length = length;
    channel.offset = offset;
    channel.done = false;
    channel.pending = true;
    ++session->requests;
    channel.io_wake.notify_all();
    while (!channel.done) {
        if (cancelled(session)) {
            lock.unlock();
            return fail(session, -XQM_ECANCELED);
        }
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            lock.unlock();
            return fail(session, -XQM_ETIMEDOUT);
        }
        channel.caller_wake.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 50)));
    }
    channel.done = false;
    const int result = channel.result;
    lock.unlock();
    if (cancelled(session)) {
        return fail(session, -XQM_ECANCELED);
    }
    if (now_ms() >= deadline) {
        return fail(session, -XQM_ETIMEDOUT);
    }
    return result;
}

bool valid_length(const char *text, size_t min, size_t max) {
    if (text == nullptr) {
        return false;
    }
    const size_t length = strnlen(text, max + 1);
    return length >= min && length <= max;
}

// "a.b.c.d" or "a.b.c.d:port" with port 1..65535.
bool parse_server(const char *server, in_addr &address, uint16_t &port) {
    if (!valid_length(server, 1, kNameMax)) {
        return false;
    }
    std::string host(server);
    port = 445;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const long value = std::strtol(digits.c_str(), nullptr, 10);
        if (value < 1 || value > 65535) {
            return false;
        }
        port = static_cast<uint16_t>(value);
        host.resize(colon);
    }
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool valid_share(const char *share) {
    return valid_length(share, 1, kNameMax) && std::strpbrk(share, "\\/:") == nullptr;
}

// Percent-encodes everything but unreserved characters (RFC 3986 2.3), which
// libsmbclient decodes again; separators are added by the callers.
std::string url_encode(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Splits the path at '/' or '\' into components, none empty, "." or "..", and
// refuses bytes 1..31, 127 and ':'. The encoded URL path goes to `out`.
bool encode_path(const char *path, std::string &out) {
    if (!valid_length(path, 1, kPathMax)) {
        return false;
    }
    out.clear();
    std::string component;
    auto finish = [&]() {
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        out += "/" + url_encode(component);
        component.clear();
        return true;
    };
    for (const char *p = path; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == 127 || c == ':') {
            return false;
        }
        if (c == '/' || c == '\\') {
            if (!finish()) {
                return false;
            }
        } else {
            component.push_back(static_cast<char>(c));
        }
    }
    return finish();
}

// Stage and NT status of a connect failure that libsmbclient reported only as
// an errno: the statuses named are those the errno stands for.
void describe_connect_failure(int error, const char *&stage, uint32_t &nt_status) {
    if (error == -XQM_EACCES || error == -XQM_EPERM) {
        stage = "session-setup";
        nt_status = kStatusLogonFailure;
    } else if (error == -XQM_ENOENT || error == -XQM_ENODEV) {
        stage = "tree-connect";
        nt_status = kStatusBadNetworkName;
    }
}

// NT status of a create that libsmbclient reported only as an errno: the
// status that errno stands for in its mapping (the server's own status is not
// exposed by the library).
uint32_t open_failure_status(int error) {
    switch (error) {
        case -XQM_EBUSY:
            return kStatusSharingViolation;
        case -XQM_ENOENT:
            return kStatusObjectNameNotFound;
        case -XQM_EACCES:
        case -XQM_EPERM:
            return kStatusAccessDenied;
        default:
            return 0;
    }
}

// End of a session: the thread is asked to end the context; it is joined when
// it does so in time, otherwise (a call still blocked in the library) it is
// left to finish on its own and drop the shared state.
void end_session(bv_smb *session) {
    if (session->thread.joinable()) {
        std::unique_lock<std::mutex> lock(session->channel->mutex);
        session->channel->quit = true;
        session->channel->io_wake.notify_all();
        const bool ended = session->channel->caller_wake.wait_for(
            lock, std::chrono::milliseconds(kThreadEndWaitMs),
            [&] { return session->channel->ended; });
        lock.unlock();
        if (ended) {
            session->thread.join();
        } else {
            session->thread.detach();
        }
    }
    delete session;
}

int io_read(void *context, void *buffer, uint64_t length, uint64_t offset);
int io_write(void *context, const void *buffer, uint64_t length, uint64_t offset);
int io_size(void *context, uint64_t *length);
int io_flush(void *context);
int io_health(void *context);

int transfer(bv_smb *session, void *read_into, const void *write_from, uint64_t length,
             uint64_t offset) {
    const bool write = write_from != nullptr;
    const int health = step(session);
    if (health != 0 || length == 0) {
        return health;
    }
    if (!session->open) {
        return fail(session, -XQM_EBADF);
    }
    if (write && !session->writable) {
        return fail(session, -XQM_EROFS);
    }
    if (xqm_block_io_check_range(offset, length) != 0) {
        return fail(session, -XQM_EINVAL);
    }
    const uint64_t server_max = write ? session->max_write : session->max_read;
    if (server_max == 0) {
        return fail(session, -XQM_EPROTO);
    }
    const uint64_t piece = std::min<uint64_t>(kPieceSize, server_max);
    const int64_t deadline = now_ms() + session->timeout_ms;
    Channel &channel = *session->channel;
    uint64_t done = 0;
    while (done < length) {
        const uint64_t count = std::min(piece, length - done);
        if (write) {
            // The thread is idle between requests: the buffer is ours to fill.
            std::memcpy(channel.buffer.get(), static_cast<const uint8_t *>(write_from) + done,
                        count);
        }
        const int result =
            request(session, write ? Op::write : Op::read, count, offset + done, deadline);
        if (result != 0) {
            return fail(session, result);
        }
        if (!write) {
            std::memcpy(static_cast<uint8_t *>(read_into) + done, channel.buffer.get(), count);
        }
        done += count;
        if (write) {
            session->size = std::max(session->size, offset + done);
        }
    }
    return 0;
}

int io_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    return transfer(static_cast<bv_smb *>(context), buffer, nullptr, length, offset);
}

int io_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    auto *session = static_cast<bv_smb *>(context);
    if (buffer == nullptr && length > 0) {
        return fail(session, -XQM_EINVAL);
    }
    // A zero-length write has no data: any non-null pointer marks it a write.
    static const uint8_t kNothing = 0;
    return transfer(session, nullptr, buffer != nullptr ? buffer : &kNothing, length, offset);
}

int io_size(void *context, uint64_t *length) {
    auto *session = static_cast<bv_smb *>(context);
    const int health = step(session);
    if (health != 0) {
        return health;
    }
    if (!session->open) {
        return -XQM_EBADF;
    }
    if (length == nullptr) {
        return -XQM_EINVAL;
    }
    *length = session->size;
    return 0;
}

int io_flush(void *context) {
    auto *session = static_cast<bv_smb *>(context);
    const int health = step(session);
    if (health != 0) {
        return health;
    }
    if (!session->open) {
        return fail(session, -XQM_EBADF);
    }
    const int result = request(session, Op::stat, 0, 0, now_ms() + session->timeout_ms);
    return result != 0 ? fail(session, result) : 0;
}

int io_health(void *context) {
    return step(static_cast<bv_smb *>(context));
}

}  // namespace

int64_t now_ms(void) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        std::abort();
    }
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int bv_smb_connect(const bv_smb_target *target, bv_smb **session_out, bv_smb_failure *failure) {
    if (failure != nullptr) {
        *failure = bv_smb_failure{};
    }
    if (session_out == nullptr) {
        return -XQM_EINVAL;
    }
    *session_out = nullptr;
    in_addr address{};
    uint16_t port = 0;
    if (target == nullptr || !parse_server(target->server, address, port) ||
        !valid_share(target->share) || !valid_length(target->user, 1, kNameMax) ||
        !valid_length(target->password, 1, kPasswordMax) ||
        (target->domain != nullptr && !valid_length(target->domain, 0, kNameMax)) ||
        target->timeout_ms < 1 || target->timeout_ms > kTimeoutMax) {
        return -XQM_EINVAL;
    }
    // Longer passwords are valid but libsmbclient cannot present them.
    if (std::strlen(target->password) > kLibraryPasswordMax) {
        return -XQM_EINVAL;
    }
    const int64_t now = now_ms();
    int64_t deadline = target->deadline_ms != 0 ? target->deadline_ms : now + target->timeout_ms;
    if (deadline <= now) {
        return -XQM_ETIMEDOUT;
    }
    if (deadline - now > target->timeout_ms) {
        return -XQM_EINVAL;
    }

    auto *session = new (std::nothrow) bv_smb;
    if (session == nullptr) {
        return -XQM_ENOMEM;
    }
    session->cancel = target->cancel;
    session->timeout_ms = target->timeout_ms;
    session->stage = "connect";
    auto report = [&](int error) {
        if (failure != nullptr) {
            failure->stage = session->stage;
            failure->nt_status = session->nt_status;
        }
        end_session(session);
        return error;
    };
    try {
        session->channel = std::make_shared<Channel>();
        session->channel->buffer = std::make_unique<uint8_t[]>(kPieceSize);
    } catch (const std::bad_alloc &) {
        return report(-XQM_ENOMEM);
    }
    Channel &channel = *session->channel;
    Account *account = channel.account.get();
    if (account == nullptr) {
        return report(-XQM_ENOMEM);
    }
    std::snprintf(account->user, sizeof account->user, "%s", target->user);
    std::snprintf(account->domain, sizeof account->domain, "%s",
                  target->domain != nullptr ? target->domain : "");
    std::snprintf(account->password, sizeof account->password, "%s", target->password);
    char address_text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, address_text, sizeof address_text);
    channel.server = address_text;
    channel.share = target->share;
    channel.share_url =
        "smb://" + channel.server + ":" + std::to_string(port) + "/" + url_encode(target->share);
    channel.timeout_ms = target->timeout_ms;

    // Our own negotiation first: the dialect and encryption support decide
    // before any credential is sent.
    bv_smb_internal::NegotiateResult negotiated;
    int result = bv_smb_internal::negotiate_probe(address.s_addr, port, deadline, target->cancel,
                                                  negotiated);
    session->stage = negotiated.stage;
    session->nt_status = negotiated.nt_status;
    if (result != 0) {
        return report(result);
    }
    if (negotiated.nt_status != 0) {
        return report(negotiated.nt_status == kStatusNotSupported ? -XQM_EPROTO : -XQM_EIO);
    }
    if (negotiated.dialect <= 0x0301) {
        // SMB 3.0 and older: refused after a successful connection.
        session->stage = "connect";
        return report(-XQM_EPROTO);
    }
    if (!negotiated.encryption) {
        return report(-XQM_EPROTO);
    }
    session->max_read = negotiated.max_read;
    session->max_write = negotiated.max_write;

    try {
        session->thread = std::thread(io_thread, session->channel);
    } catch (const std::exception &) {
        return report(-XQM_ENOMEM);
    }
    session->stage = "connect";
    result = request(session, Op::connect, 0, 0, deadline);
    if (result != 0) {
        if (result == -XQM_ENOSYS || result == -XQM_ENOTSUP || result == -XQM_EPROTONOSUPPORT) {
            // The library refused what the server offered (dialect or encryption).
            session->stage = "negotiate";
            result = -XQM_EPROTO;
        } else {
            describe_connect_failure(result, session->stage, session->nt_status);
        }
        if (result == -XQM_EPERM) {
            result = -XQM_EACCES;
        }
        return report(result);
    }
    {
        // Connected: the password leaves our memory. libsmbclient keeps the
        // session it authenticated and asks again only to reconnect, which then
        // fails instead of silently signing in anew.
        std::lock_guard<std::mutex> guard(channel.mutex);
        secure_memzero(account->password, sizeof account->password);
    }
    session->stage = nullptr;
    session->pending_deadline = target->deadline_ms != 0 ? deadline : 0;
    session->io = xqm_block_io{session, io_read, io_write, io_size, io_flush, io_health};
    *session_out = session;
    return 0;
}

int bv_smb_open(bv_smb *session, const char *path, unsigned mode) {
    if (session == nullptr || path == nullptr) {
        return -XQM_EINVAL;
    }
    std::string encoded;
    if (!encode_path(path, encoded) || mode > BV_SMB_MODE_RECOVERY || session->open) {
        return -XQM_EINVAL;
    }
    int result = step(session);
    if (result != 0) {
        return result;
    }
    Channel &channel = *session->channel;
    {
        std::lock_guard<std::mutex> guard(channel.mutex);
        channel.file_url = channel.share_url + encoded;
        channel.mode = mode;
    }
    int64_t deadline = session->pending_deadline;
    session->pending_deadline = 0;
    if (deadline == 0) {
        deadline = now_ms() + session->timeout_ms;
    }
    result = request(session, Op::open, 0, 0, deadline);
    if (result != 0) {
        if (session->sticky == 0) {
            session->nt_status = open_failure_status(result);
        }
        return fail(session, result);
    }
    session->size = channel.size;
    session->writable = mode == BV_SMB_MODE_WRITE;
    session->open = true;
    return 0;
}

const xqm_block_io *bv_smb_io(bv_smb *session) {
    return session != nullptr ? &session->io : nullptr;
}

uint32_t bv_smb_status(const bv_smb *session) {
    return session != nullptr ? session->nt_status : 0;
}

int bv_smb_error(const bv_smb *session) {
    return session != nullptr ? session->sticky : 0;
}

int bv_smb_io_error(const bv_smb *session, bv_smb_failure *failure) {
    if (failure != nullptr) {
        *failure = bv_smb_failure{};
    }
    if (session == nullptr) {
        return 0;
    }
    if (failure != nullptr) {
        failure->stage = session->sticky != 0 ? "io" : nullptr;
        failure->nt_status = session->nt_status;
    }
    return session->sticky;
}

int bv_smb_close(bv_smb *session) {
    if (session == nullptr) {
        return 0;
    }
    int result = 0;
    if (session->open) {
        result = step(session);
        if (result == 0) {
            result = request(session, Op::close, 0, 0, now_ms() + session->timeout_ms);
            if (result != 0) {
                result = fail(session, result);
            }
        }
        session->open = false;
    }
    end_session(session);
    return result;
}
