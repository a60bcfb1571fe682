// The single-instance socket and the hand-over of a later launch.
#include "quorlin_window/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorlin/engine_failure.h"
#include "quorlin_app/app_records.h"
#include "runtime/runtime.h"

namespace quorlin::window {
namespace {

// Passes the files of a later launch to the instance that already runs, over a local socket. The
// later process parses its arguments into a LaunchRequest, and forwardLaunch encodes it as JSON
// and repeats connect, send and read until the answer is an acceptance. On the other end
// InstanceServer collects the bytes of each connection from the event loop, decodes a whole frame,
// answers, and then calls the handler. Both ends rely on the same frame, a length and then the
// payload, and on the same size and count limits. Only the holder of the application lock may call
// listen(), because it removes the socket it finds.
constexpr int kTries = 100;
// With kTries, the pauses add up to 100 x 100 ms = 10 s; time spent inside a try comes on top.
constexpr std::chrono::milliseconds kInterval{100};
// How long a connected hand-over waits for the first instance's answer.
constexpr int kReplySeconds = 5;

// handOver compares the answer byte for byte, so even a changed space here would make an accepted
// launch look refused.
const QByteArray kAccepted = QByteArrayLiteral("{\"ok\":true}");
// A frame's length before its payload (4 bytes, big-endian).
constexpr qsizetype kFrameHeader = 4;

// The current flags are read first because F_SETFL replaces the whole set.
bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Closes a descriptor when it goes.
class Descriptor {
  public:
    // Takes ownership of the descriptor. A negative value is allowed and means there is nothing to
    // close.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same number twice, and by then it could belong to another file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::optional<QByteArray> receive(int fd) {
    std::uint32_t length = 0;
    void *payload = xqm_socket_receive(fd, &length);
    if (payload == nullptr) {
        return std::nullopt;
    }
    // The bytes are copied, so the result stays valid after the payload is freed on the next line.
    QByteArray bytes(static_cast<const char *>(payload), static_cast<qsizetype>(length));
    std::free(payload);
    return bytes;
}

bool send(int fd, const QByteArray &bytes) {
    return xqm_socket_send(fd, bytes.constData(), static_cast<std::uint32_t>(bytes.size())) == 0;
}

// One try: connect, send, read the answer. False when nobody listens yet
// or the answer did not come.
bool handOver(const std::string &socket, const QByteArray &message) {
    Descriptor fd(xqm_socket_connect(socket.c_str()));
    if (fd.get() < 0) {
        return false;
    }
    // Without these limits, an instance that accepts the connection but never answers would hold
    // this try forever, and forwardLaunch would never get to its next look at the lock.
    timeval timeout{kReplySeconds, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (!send(fd.get(), message)) {
        return false;
    }
    const auto reply = receive(fd.get());
    // A refusal counts as a failed try just like silence, so the caller tries again.
    return reply && *reply == kAccepted;
}

// The file URL of an absolute path, with "." and ".." and doubled slashes
// taken out; the bytes of the name are kept as they are.
QUrl fileUrlOf(const QByteArray &path) {
    // Latin-1 maps each byte to one character and back, and the clean-up
    // only looks at "/" and ".".
    return app::fileUrl(QDir::cleanPath(QString::fromLatin1(path)).toLatin1().toStdString());
}

}  // namespace

// Sorts each argument into the login flag, an ignored option, an absolute path, a URL or a
// relative name, in that order. The program's own name must not be in the list, since it would be
// taken for a file.
LaunchRequest parseLaunchArguments(const QByteArrayList &arguments,
                                   const QByteArray &workingDirectory) {
    LaunchRequest request;
    for (const QByteArray &argument : arguments) {
        if (argument == "--login-item") {
            request.loginItem = true;
            continue;
        }
        // A file whose name begins with a dash can still be opened as "./-name", which reaches the
        // relative case below.
        if (argument.isEmpty() || argument.startsWith('-')) {
            continue;
        }
        if (argument.startsWith('/')) {
            request.files.append(fileUrlOf(argument));
            continue;
        }
        // Text that strict parsing rejects is not dropped: it falls through and is treated as a
        // relative file name.
        const QUrl url(QString::fromUtf8(argument), QUrl::StrictMode);
        // A one-letter scheme is not taken as a URL, so "a:b" is a relative file name. With a
        // longer one, "notes:b" counts as a URL and, not being a local file, is skipped.
        if (url.isValid() && !url.scheme().isEmpty() && url.scheme().size() > 1) {
            const QByteArray path = QByteArray::fromStdString(app::localPath(url));
            if (url.isLocalFile() && path.startsWith('/')) {
                request.files.append(fileUrlOf(path));
            }
            continue;
        }
        // The name is resolved here because the receiving process may have another working
        // directory, and decodeLaunch refuses paths that are not absolute. With "/home/u" and
        // "a/../b.img" the result is the URL of /home/u/b.img.
        request.files.append(fileUrlOf(workingDirectory + '/' + argument));
    }
    return request;
}

// Suits names that are proper Unicode text. A name with other bytes needs the byte version above,
// which keeps them unchanged.
LaunchRequest parseLaunchArguments(const QStringList &arguments, const QString &workingDirectory) {
    QByteArrayList bytes;
    for (const QString &argument : arguments) {
        bytes.append(argument.toUtf8());
    }
    return parseLaunchArguments(bytes, workingDirectory.toUtf8());
}

QByteArray encodeLaunch(const LaunchRequest &request) {
    QJsonArray files;
    for (const QUrl &url : request.files) {
        const QByteArray path = QByteArray::fromStdString(app::localPath(url));
        const QString text = QString::fromUtf8(path);
        // JSON text cannot hold arbitrary bytes, so the path is used as text only if it survives
        // the round trip. A lone byte 0xFF would come back as the three bytes of U+FFFD, so such a
        // path travels as its encoded file URL.
        files.append(text.toUtf8() == path
                         ? text
                         : QString::fromLatin1(app::fileUrl(path.toStdString()).toEncoded()));
    }
    QJsonObject object;
    object.insert(QStringLiteral("login"), request.loginItem);
    object.insert(QStringLiteral("files"), files);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Accepts a message whole or not at all: one bad file entry refuses the entire request, so the
// handler never sees part of a launch.
std::optional<LaunchRequest> decodeLaunch(const QByteArray &message) {
    if (message.size() > kMaxMessageSize) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue login = object.value(QStringLiteral("login"));
    const QJsonValue files = object.value(QStringLiteral("files"));
    // A missing key yields an undefined value, which fails these type checks as well. The count is
    // tested before any path is converted.
    if (!login.isBool() || !files.isArray() || files.toArray().size() > kMaxForwardedFiles) {
        return std::nullopt;
    }
    LaunchRequest request;
    request.loginItem = login.toBool();
    for (const QJsonValue &file : files.toArray()) {
        const QString text = file.toString();
        QByteArray path = text.toUtf8();
        // A plain path begins with "/", so this prefix cannot be confused with one.
        if (file.isString() && text.startsWith(QLatin1String("file:///"))) {
            // A file name that is not UTF-8, as its URL.
            const QUrl url = QUrl::fromEncoded(text.toLatin1(), QUrl::StrictMode);
            if (!url.isValid() || !url.isLocalFile()) {
                return std::nullopt;
            }
            path = QByteArray::fromStdString(app::localPath(url));
        }
        // Applies to paths taken from a URL too, after decoding. An entry that is not a string is
        // refused here, and so is a NUL, which would cut the path short in calls that take C
        // strings.
        if (!file.isString() || !path.startsWith('/') || path.contains('\0')) {
            return std::nullopt;
        }
        request.files.append(app::fileUrl(path.toStdString()));
    }
    return request;
}

// Applies the same two limits as decodeLaunch, before anything is sent. Otherwise the receiver
// would refuse the message on each try, and the user would be told that the other instance is not
// responding.
std::optional<std::string> launchRefusal(const LaunchRequest &request) {
    if (request.files.size() > kMaxForwardedFiles) {
        return "Too many files to open at once. Open at most " +
               std::to_string(kMaxForwardedFiles) + " files at a time.";
    }
    if (encodeLaunch(request).size() > kMaxMessageSize) {
        return std::string(
            "The names of these files are too long to open at once. Open fewer files at a time.");
    }
    return std::nullopt;
}

// Both ends must take the path from here to meet. The "run" folder need not exist yet, as listen()
// creates it.
std::string instanceSocket(const LibraryStore &store) {
    return store.directory() + "/run/app.sock";
}

// One connection being read: its bytes so far and its deadline.
struct InstanceServer::Connection {
    // Owned by the connection and closed by its destructor, whichever way the connection ends.
    int fd = -1;
    // The order of acceptance. Descriptor numbers are reused, so they cannot tell which connection
    // is the oldest.
    std::uint64_t sequence = 0;
    QByteArray received;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> deadline;

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        // The notifier goes first so that it never watches a closed descriptor. After
        // InstanceServer::close both pointers are already empty, and only the descriptor is left
        // to close.
        notifier.reset();
        deadline.reset();
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Only stores its arguments; no socket exists until listen() is called.
InstanceServer::InstanceServer(std::string socket,
                               std::function<void(const LaunchRequest &)> handle, QObject *parent)
    : QObject(parent), socket_(std::move(socket)), handle_(std::move(handle)) {}

InstanceServer::~InstanceServer() {
    connections_.clear();
    notifier_.reset();
    // The socket's name is removed only if this object was listening, so one that never got that
    // far leaves another instance's socket alone.
    if (listener_ >= 0) {
        ::close(listener_);
        xqm_socket_remove(socket_.c_str());
    }
}

void InstanceServer::listen() {
    const std::string folder = socket_.substr(0, socket_.rfind('/'));
    // Only the last folder of the path is created, so its parent must exist. A folder that is
    // already there is fine here; the checks below decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw EngineFailure("application", "Cannot create the folder " + folder + ".");
    }
    struct stat status {};
    // lstat does not follow a symbolic link, so a link to a folder fails the directory test. The
    // mask demands no rights for group and others: 0700 & 077 is 0 and passes, 0750 & 077 is 050
    // and fails.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        throw EngineFailure("application",
                            "The folder " + folder + " must be a private folder of your account.");
    }
    // This process holds the application lock: a socket here was left by
    // an instance that ended without removing it.
    xqm_socket_remove(socket_.c_str());
    listener_ = xqm_socket_listen(socket_.c_str());
    if (listener_ < 0) {
        throw EngineFailure("application", std::string("Cannot listen for other launches: ") +
                                               std::strerror(errno));
    }
    // A connection that went away between the notice and the accept must
    // not leave the accept waiting.
    setNonBlocking(listener_);
    // Connections are taken from the event loop, so launches get no answer until it runs.
    notifier_ = std::make_unique<QSocketNotifier>(listener_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
}

void InstanceServer::accept() {
    // A peer of another user is refused by the accept itself.
    const int fd = xqm_socket_accept(listener_);
    if (fd < 0) {
        return;
    }
    auto connection = std::make_unique<Connection>();
    // From here the connection owns the descriptor, so each early return below closes it.
    connection->fd = fd;
    if (!setNonBlocking(fd)) {
        return;  // closed with the connection
    }
    // A newcomer gets a place even when all are taken, so idle peers cannot keep later launches
    // out.
    if (connections_.size() >= kMaxPending) {
        // The oldest has had the longest time to speak.
        const auto oldest = std::min_element(
            connections_.begin(), connections_.end(),
            [](const auto &a, const auto &b) { return a.second->sequence < b.second->sequence; });
        close(oldest->first);
    }
    connection->sequence = ++accepted_;
    connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // The callbacks hold the number and not a pointer. readFrom and close look it up and do
    // nothing if the connection has gone.
    connect(connection->notifier.get(), &QSocketNotifier::activated, this,
            [this, fd] { readFrom(fd); });
    connection->deadline = std::make_unique<QTimer>();
    connection->deadline->setSingleShot(true);
    connect(connection->deadline.get(), &QTimer::timeout, this, [this, fd] { close(fd); });
    // Started once and not extended by arriving data, so the limit covers the whole hand-over,
    // even for a peer that sends one byte at a time.
    connection->deadline->start(kDeadline);
    connections_[fd] = std::move(connection);
}

void InstanceServer::readFrom(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) {
        return;
    }
    Connection &connection = *found->second;
    bool ended = false;
    char buffer[4096];
    // Reads until the socket is empty. A frame may arrive in pieces; what came so far stays in the
    // connection for the next call.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            connection.received.append(buffer, static_cast<qsizetype>(n));
            // Bounds the memory one peer can use, beyond the limit by at most one buffer.
            if (connection.received.size() > kFrameHeader + kMaxMessageSize) {
                close(fd);
                return;
            }
            continue;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            close(fd);
            return;
        }
        break;
    }
    const QByteArray &bytes = connection.received;
    // Stays empty until four bytes have arrived. The bytes 0, 0, 1, 2 give 1 x 256 + 2 = 258.
    std::optional<std::uint32_t> length;
    if (bytes.size() >= kFrameHeader) {
        const auto *header = reinterpret_cast<const unsigned char *>(bytes.constData());
        length = static_cast<std::uint32_t>(header[0]) << 24 |
                 static_cast<std::uint32_t>(header[1]) << 16 |
                 static_cast<std::uint32_t>(header[2]) << 8 | header[3];
    }
    // A length out of range is known from the header alone, so it is answered at once without
    // waiting for a payload.
    const bool badLength = length && (*length == 0 || *length > kMaxMessageSize);
    // A length of 258 is complete at 4 + 258 = 262 bytes. Bytes after that are ignored.
    const bool complete = length && !badLength && bytes.size() >= kFrameHeader + *length;
    if (!complete && !badLength) {
        if (ended) {
            close(fd);  // the peer left before its hand-over was whole
        }
        return;
    }
    const auto request =
        complete ? decodeLaunch(bytes.mid(kFrameHeader, static_cast<qsizetype>(*length)))
                 : std::nullopt;
    // The answer is a few bytes on a socket nothing was written to yet: it
    // never waits.
    send(fd, request ? kAccepted : QByteArrayLiteral("{\"ok\":false}"));
    // This ends the life of the connection, so its bytes must not be used below; the request is a
    // separate copy. Closing first also means the handler may take its time without holding the
    // peer's connection open.
    close(fd);
    if (request) {
        // The peer has its answer by now: acceptance says that the request was understood, not
        // that the files were opened.
        handle_(*request);
    }
}

void InstanceServer::close(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) {
        return;
    }
    // Moved out of the map before anything else, so another call for the same number finds
    // nothing. The descriptor is closed when this variable goes out of scope.
    std::unique_ptr<Connection> connection = std::move(found->second);
    connections_.erase(found);
    // This may run inside the notifier's or the timer's own signal: they
    // are stopped now and deleted once that signal has returned.
    connection->notifier->setEnabled(false);
    // release() hands the object over to Qt's deferred deletion; if the connection kept it, its
    // destructor would delete it a second time.
    connection->notifier.release()->deleteLater();
    connection->deadline->stop();
    connection->deadline.release()->deleteLater();
}

void forwardLaunch(LibraryLock &lock, const std::string &socket, const LaunchRequest &request,
                   const std::function<void(std::chrono::milliseconds)> &wait) {
    // A request that the receiver would refuse is reported at once instead of after all the tries.
    if (const auto refusal = launchRefusal(request)) {
        throw EngineFailure("application", *refusal);
    }
    const QByteArray message = encodeLaunch(request);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Getting the lock means that the first instance has ended and nobody will answer. It is
        // tested before each try, so a shutdown during the waiting is noticed.
        if (lock.acquire() == 0) {
            throw EngineFailure("application",
                                "The other Brimvale instance closed. Open Brimvale again.");
        }
        if (handOver(socket, message)) {
            return;
        }
        wait(kInterval);
    }
    throw EngineFailure("application",
                        "The other Brimvale instance is not responding. Try opening it again "
                        "shortly.");
}

}  // namespace quorlin::window
