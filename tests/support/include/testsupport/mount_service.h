// The mount service as its clients meet it: a copy of the built
// quorlin-service in a folder of its own, a running instance on a private
// runtime directory, and one framed control-socket exchange.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin/control_protocol.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// A folder holding a copy of the built quorlin-service beside a placeholder
// "quorlin-mount-worker" (a plain, not executable file: the service
// fingerprints it, and refuses mounts because it cannot run it), and a
// library folder whose "run" is the runtime directory (not created here).
// `others` are further built programs copied beside it (a client test takes
// "brimvale" and "quorlin-engine", which find this service beside them).
// When a real worker is among them ("quorlin-ext4-worker" with its
// "quorlin-ext4-worker-filesystem"), the stand-in is made executable so that
// direct mounts go ahead.
class ServiceBundle {
  public:
    explicit ServiceBundle(const std::vector<std::string> &others = {});

    const std::string &programs() const { return programs_; }
    std::string service() const { return programs_ + "/quorlin-service"; }
    const std::string &library() const { return library_; }
    std::string runtime() const { return library_ + "/run"; }
    std::string socket() const { return runtime() + "/control.sock"; }
    // A scratch path beside the bundle (for logs and test files).
    std::string scratch(const std::string &name) const { return dir_.file(name); }

  private:
    TempDir dir_;
    std::string programs_;
    std::string library_;
};

// A started quorlin-service; SIGKILL and reaped when dropped, unless it has
// ended already. Standard error goes to a file; standard input and output
// are the null device.
class ServiceProcess {
  public:
    ServiceProcess(const std::string &program, const std::vector<std::string> &arguments,
                   const std::string &stderrFile,
                   std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once the process ends within `limit`; -signal when a
    // signal ended it; none when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void signal(int number);
    std::string errors() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string stderrFile_;
};

// Waits until the socket accepts a connection (true) or `limit` passes.
bool waitForSocket(const std::string &socket, std::chrono::milliseconds limit);

// Waits until no process has this pid with this start time.
bool waitForExit(pid_t pid, std::uint64_t start, std::chrono::milliseconds limit);

// Sends `frames` (each one socket frame) on a new connection and returns the
// decoded reply, or none when the service closed the connection without
// one. `shutWrite` closes the sending side after the frames (which the
// service reads as a cancelled network mount).
std::optional<quorlin::MountReply> exchangeFrames(const std::string &socket,
                                                  const std::vector<std::string> &frames,
                                                  bool shutWrite = false);

// One request (compact JSON) and, when given, its second frame.
std::optional<quorlin::MountReply> exchange(
    const std::string &socket, const quorlin::MountRequest &request,
    const std::optional<std::string> &secondFrame = std::nullopt);

// A request with a fresh operation id.
quorlin::MountRequest request(std::int64_t version, const std::string &action);

}  // namespace testsupport
