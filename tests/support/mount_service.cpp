// Starting the mount service and speaking its control protocol in tests.
#include "testsupport/mount_service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.h"
#include "testsupport/process.h"

namespace testsupport {

namespace {

// The mode is set with chmod, so the umask does not narrow it. The streams are checked after
// close(), so a failed final flush also throws. An empty source throws as well, because inserting
// a buffer that yields no characters sets the fail bit on out.
void copyFile(const std::string &from, const std::string &to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    if (!in || !out || chmod(to.c_str(), mode) != 0) {
        throw std::runtime_error("cannot copy " + from);
    }
}

// Fills 16 bytes from the kernel's random source, then fixes the version and variant bits of a
// version 4 UUID. A sixth byte of 0xFF becomes 0x4F, and an eighth of 0xFF becomes 0xBF; the other
// bits stay random.
quorlin::Uuid freshUuid() {
    std::array<std::uint8_t, 16> bytes{};
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char *>(bytes.data()), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return quorlin::Uuid(bytes);
}

}  // namespace

// Both paths are built from dir_, so dir_ has to be declared before them in the class. Only the
// programs folder is made here; library_ is just a path at this point.
ServiceBundle::ServiceBundle(const std::vector<std::string> &others)
    : programs_(dir_.file("programs")), library_(dir_.file("library")) {
    if (mkdir(programs_.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot make the programs folder");
    }
    // A copy, not a link: the service finds its neighbours beside its own
    // resolved path.
    copyFile(program("quorlin-service"), service(), 0755);
    // The sources come from program(), so BV_BIN_DIR must be set before a bundle is made.
    for (const std::string &name : others) {
        copyFile(program(name), programs_ + "/" + name, 0755);
    }
    // A file made by ofstream has no execute bit, whatever the umask. It is written after the
    // copies, so a copied program of the same name would be replaced by this text.
    std::ofstream(programs_ + "/quorlin-mount-worker") << "not a program\n";
    // With a real worker beside it the service must get past its check of
    // the disk-image worker: the stand-in is then executable, and only the
    // disk-image road (which never runs it here) would need it.
    for (const std::string &name : others) {
        if (name.ends_with("-worker")) {
            chmod((programs_ + "/quorlin-mount-worker").c_str(), 0755);
        }
    }
}

// Starts the program with its input and output on /dev/null and its error stream in a file that
// errors() reads back. The program must be given as a path, since posix_spawn does not search
// PATH.
ServiceProcess::ServiceProcess(const std::string &program,
                               const std::vector<std::string> &arguments,
                               const std::string &stderrFile, std::vector<std::string> environment)
    : stderrFile_(stderrFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Truncating keeps the text of an earlier run with the same file out of errors().
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The pointers in args aim into these strings, so argv must be complete before they are taken
    // and must live until the spawn.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> args;
    for (std::string &arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    // The child sees these entries and inherits nothing from the test's own environment; an empty
    // list gives it an empty one.
    std::vector<char *> env;
    for (std::string &entry : environment) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno. Throwing here means the
    // destructor never runs, which is fine as there is no child to reap.
    if (rc != 0) {
        throw std::runtime_error("cannot start " + program);
    }
}

// Kills and reaps a child that wait() has not collected. Once reaped, its number may belong to
// another process, so reaped_ must be checked before the kill.
ServiceProcess::~ServiceProcess() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Polls every 10 ms until the child ends or the limit passes. An exit gives its code and a death
// by signal the negated number, so SIGKILL comes back as -9. A timeout gives nullopt and leaves
// the child running; a limit of zero still checks once.
std::optional<int> ServiceProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Call this only while wait() has not yet returned a status: after that the process number is free
// for reuse.
void ServiceProcess::signal(int number) {
    kill(pid_, number);
}

// Reads the file afresh on each call, so it also works while the service is still running and
// shows what has been written so far.
std::string ServiceProcess::errors() const {
    std::ifstream in(stderrFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ready means that a connection succeeds, not merely that the socket file exists. The service
// therefore sees a connection that closes without sending anything. A limit of zero returns false
// without trying.
bool waitForSocket(const std::string &socket, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = xqm_socket_connect(socket.c_str());
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Works for processes that are not children of the test, which waitpid cannot watch. The start
// value tells the process from a later one that was given the same number: a different start
// counts as an exit.
bool waitForExit(pid_t pid, std::uint64_t start, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (xqm_process_start(pid) == start) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sends every frame over one connection and then reads a single reply. No reply gives nullopt,
// while a failed connection throws, so a test can tell the two apart.
std::optional<quorlin::MountReply> exchangeFrames(const std::string &socket,
                                                  const std::vector<std::string> &frames,
                                                  bool shutWrite) {
    const int fd = xqm_socket_connect(socket.c_str());
    if (fd < 0) {
        throw std::runtime_error("cannot connect to " + socket);
    }
    for (const std::string &frame : frames) {
        xqm_socket_send(fd, frame.data(), static_cast<std::uint32_t>(frame.size()));
    }
    // Closes only the sending side: the service sees the end of the input, yet its reply can still
    // come back.
    if (shutWrite) {
        shutdown(fd, SHUT_WR);
    }
    std::uint32_t length = 0;
    void *payload = xqm_socket_receive(fd, &length);
    close(fd);
    if (payload == nullptr) {
        return std::nullopt;
    }
    // The payload belongs to the caller. It is copied by length and freed before parsing, so a
    // parse that throws does not leak it.
    const std::string text(static_cast<const char *>(payload), length);
    std::free(payload);
    return quorlin::MountReply::fromJson(quorlin::json::parse(text));
}

// The request is encoded as the first frame; secondFrame goes out exactly as given, so it must
// already be in the form the test wants on the wire.
std::optional<quorlin::MountReply> exchange(const std::string &socket,
                                            const quorlin::MountRequest &request,
                                            const std::optional<std::string> &secondFrame) {
    std::vector<std::string> frames{quorlin::ControlProtocol::encodeRequest(request)};
    if (secondFrame) {
        frames.push_back(*secondFrame);
    }
    return exchangeFrames(socket, frames);
}

// Version and action are taken unchecked, and each call draws a new operation ID, so repeated
// calls do not describe the same operation.
quorlin::MountRequest request(std::int64_t version, const std::string &action) {
    quorlin::MountRequest request;
    request.version = version;
    request.operationID = freshUuid();
    request.action = action;
    return request;
}

}  // namespace testsupport
