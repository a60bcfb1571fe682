// One app instance per user: the first instance listens on a socket in the
// library's private runtime folder once its window and model exist; a later
// launch hands its documents over that socket and ends.
#pragma once

#include <QtCore/QByteArrayList>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quorlin/library_store.h"

class QSocketNotifier;

namespace quorlin::window {

// What one launch was asked to do.
struct LaunchRequest {
    // Started by the sign-in autostart entry.
    bool loginItem = false;
    // The local files to open, absolute, in the order given.
    QList<QUrl> files;

    bool operator==(const LaunchRequest &) const = default;
};

// The launch's arguments (without the program): "--login-item", local paths
// (made absolute against `workingDirectory`) and file URLs. Any other
// argument, a URL of another scheme or an unknown option, is dropped. The
// arguments as the system gave them keep every byte of a file name that is
// not UTF-8; the text form is for callers that have only text.
LaunchRequest parseLaunchArguments(const QByteArrayList &arguments,
                                   const QByteArray &workingDirectory);
LaunchRequest parseLaunchArguments(const QStringList &arguments, const QString &workingDirectory);

// The largest hand-over message and the most files it may name.
inline constexpr qsizetype kMaxMessageSize = 65536;
inline constexpr qsizetype kMaxForwardedFiles = 256;

// One JSON object: {"login": bool, "files": ["/abs/path", ...]}; a path that
// is not UTF-8 is sent as its percent-encoded "file:///" URL instead.
QByteArray encodeLaunch(const LaunchRequest &request);
// None for anything but such an object within the limits, with absolute
// local paths only.
std::optional<LaunchRequest> decodeLaunch(const QByteArray &message);

// Why the files of a launch are not opened, in the user's words: more files
// than a hand-over names, or names longer than one carries. None when they
// can be opened. A first launch keeps the same limits as a later one, so
// that the same files are refused alike whether or not an instance runs.
std::optional<std::string> launchRefusal(const LaunchRequest &request);

// "<library directory>/run/app.sock".
std::string instanceSocket(const LibraryStore &store);

// Hears later launches on the socket without ever waiting on it: each
// connection is read as its bytes arrive, and one that has not sent its
// hand-over within its own deadline is closed, so that idle or slow peers
// never hold up the window or the launches behind them.
class InstanceServer final : public QObject {
    Q_OBJECT

  public:
    // How long one connection may take to send its hand-over.
    static constexpr std::chrono::milliseconds kDeadline{5000};
    // Connections read at once; a new one beyond them closes the oldest.
    static constexpr std::size_t kMaxPending = 16;

    // `handle` runs on this object's thread for each launch handed over.
    InstanceServer(std::string socket, std::function<void(const LaunchRequest &)> handle,
                   QObject *parent = nullptr);
    ~InstanceServer() override;

    // Starts listening, after removing a socket left by an earlier instance
    // (only a socket of this user is removed). Throws EngineFailure
    // "application" when it cannot listen.
    void listen();

    // The connections whose hand-over is still being read.
    std::size_t pending() const { return connections_.size(); }

  private:
    struct Connection;

    void accept();
    void readFrom(int fd);
    void close(int fd);

    std::string socket_;
    std::function<void(const LaunchRequest &)> handle_;
    int listener_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    // By descriptor; the oldest has the smallest sequence number.
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::uint64_t accepted_ = 0;
};

// The hand-over of a later launch while `lock` is held by another process:
// up to 100 tries 0.1 seconds apart, each first taking the lock again (a
// lock won means the first instance has ended: "application" failure) and
// then handing `request` over the socket. Returns once it was received;
// throws EngineFailure "application" with the text for the user otherwise.
// `wait` sleeps between tries (the tests pass their own).
void forwardLaunch(LibraryLock &lock, const std::string &socket, const LaunchRequest &request,
                   const std::function<void(std::chrono::milliseconds)> &wait);

}  // namespace quorlin::window
