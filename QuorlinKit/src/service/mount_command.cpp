// The service's tool runner: start, input, draining, the time-out with its
// termination, the outcome, and the recorded form for storage tools.
#include "quorlin/service/mount_command.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "kit_files.h"
#include "kit_system.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "quorlin/engine_failure.h"
#include "quorlin/runtime_protection.h"
#include "quorlin/worker_job.h"
#include "runtime/activity.h"
#include "runtime/runtime.h"
#include "service_internal.h"
#include "utf8_text.h"

namespace quorlin {

namespace {

using UniqueFd = bv_unique_fd;

constexpr double kServicingSlice = 0.05;
// One wait never asks poll for more than about a day; the loop waits again.
constexpr double kLongestWait = 86400.0;
constexpr int kTerminationGraceMs = 2000;
constexpr auto kReaderGrace = std::chrono::seconds(2);

const char *const kTooMuchData = "A storage command returned too much data.";

// The two output streams of a run and the one thread that drains them. The
// thread owns a share of this state, so it may outlive the run: a child left
// running, or a descendant that keeps a pipe open, is still drained.
struct Streams {
    CommandBytes output;
    CommandBytes errors;
    std::mutex lock;
    std::condition_variable drained;
    bool done = false;
};

void drain(const std::shared_ptr<Streams> &streams, UniqueFd output, UniqueFd errors) {
    std::array<pollfd, 2> fds{pollfd{output.get(), POLLIN, 0}, pollfd{errors.get(), POLLIN, 0}};
    std::array<CommandBytes *, 2> sinks{&streams->output, &streams->errors};
    std::array<std::uint8_t, 65536> buffer;
    int open = 2;
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = bv_fd_read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(std::span(buffer.data(), static_cast<std::size_t>(n)));
            } else {
                // End of file (or a read error): this stream is finished.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    {
        std::lock_guard guard(streams->lock);
        streams->done = true;
    }
    streams->drained.notify_all();
}

// A started child until it is reaped, or handed to a background reaper.
class RunningChild {
  public:
    RunningChild() = default;
    RunningChild(const RunningChild &) = delete;
    RunningChild &operator=(const RunningChild &) = delete;
    ~RunningChild() { leaveRunning(); }

    bv_child *get() { return &child_; }
    bool running() const { return child_.pidfd >= 0 && !reaped_; }

    // Waits up to `timeoutMs` (< 0: without limit); true once it has exited
    // and been reaped.
    bool wait(int timeoutMs, bv_child_exit *exit = nullptr) {
        if (!running()) {
            return true;
        }
        const int rc = bv_child_wait(&child_, timeoutMs, exit);
        if (rc == 0) {
            reaped_ = true;
            bv_child_release(&child_);
            return true;
        }
        return false;
    }

    // SIGTERM, up to 2 seconds, then SIGKILL. A child that even SIGKILL does
    // not end within as long again is not waited for without end: it is
    // reaped when it ends.
    void terminate() {
        if (!running()) {
            return;
        }
        bv_child_signal(&child_, SIGTERM);
        if (!wait(kTerminationGraceMs)) {
            bv_child_signal(&child_, SIGKILL);
            if (!wait(kTerminationGraceMs)) {
                leaveRunning();
            }
        }
    }

    // The run ends while the child goes on: it is reaped when it exits, so
    // it never lingers as a zombie.
    void leaveRunning() noexcept {
        if (!running()) {
            return;
        }
        const bv_child child = child_;
        child_ = bv_child{};
        detail::reapWhenEnded(child);
    }

  private:
    bv_child child_{};
    bool reaped_ = false;
};

void openPipe(UniqueFd &read, UniqueFd &write, const std::string &executable) {
    int fds[2];
    const int rc = bv_pipe(fds);
    if (rc != 0) {
        throw ProcessStartError(executable, -rc);
    }
    read.reset(fds[0]);
    write.reset(fds[1]);
}

// The engine's error line, when that is all its standard output says.
std::optional<EngineFailure> engineFailure(const Bytes &output) {
    try {
        const Json value = json::parse(
            std::string_view(reinterpret_cast<const char *>(output.data()), output.size()));
        return EngineFailure::fromJson(value);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

void CommandBytes::append(std::span<const std::uint8_t> chunk) {
    std::lock_guard guard(lock_);
    if (value_.size() + chunk.size() <= kLimit) {
        value_.insert(value_.end(), chunk.begin(), chunk.end());
    } else {
        excess_ = true;
    }
}

Bytes CommandBytes::value() const {
    std::lock_guard guard(lock_);
    return value_;
}

bool CommandBytes::excess() const {
    std::lock_guard guard(lock_);
    return excess_;
}

Bytes MountCommand::run(const std::string &executable, const std::vector<std::string> &arguments,
                        double timeout, bool terminateOnTimeout,
                        std::optional<std::span<const std::uint8_t>> input,
                        const Servicing &servicing, const Started &started) {
    UniqueFd inputRead;
    UniqueFd inputWrite;
    UniqueFd outputRead;
    UniqueFd outputWrite;
    UniqueFd errorsRead;
    UniqueFd errorsWrite;
    if (input) {
        openPipe(inputRead, inputWrite, executable);
    }
    openPipe(outputRead, outputWrite, executable);
    openPipe(errorsRead, errorsWrite, executable);

    std::vector<const char *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(executable.c_str());
    for (const std::string &argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);

    RunningChild child;
    bv_spawn_request request;
    request.program = executable.c_str();
    request.argv = argv.data();
    request.envp = bv_child_environment;
    request.directory = "/";
    request.stdin_fd = input ? inputRead.get() : -1;
    request.stdout_fd = outputWrite.get();
    request.stderr_fd = errorsWrite.get();
    const int spawned = bv_spawn(&request, child.get());
    if (spawned != 0) {
        throw ProcessStartError(executable, -spawned);
    }
    // Only the child keeps these ends: end of file on ours then means that
    // the child, and whatever inherited its streams, has let go.
    inputRead.reset();
    outputWrite.reset();
    errorsWrite.reset();

    auto streams = std::make_shared<Streams>();
    try {
        std::thread(drain, streams, std::move(outputRead), std::move(errorsRead)).detach();
    } catch (...) {
        // Nothing would drain its pipes: the child must not run on.
        child.terminate();
        throw;
    }

    if (started) {
        started(child.get()->pid);
    }
    if (input) {
        const int written = bv_fd_write_all(inputWrite.get(), input->data(), input->size());
        if (written != 0) {
            throw std::system_error(bv_error_to_errno(-written), std::generic_category(),
                                    "Could not write the input of " + executable);
        }
        const int closed = bv_fd_close(inputWrite.release());
        if (closed != 0) {
            throw std::system_error(bv_error_to_errno(-closed), std::generic_category(),
                                    "Could not close the input of " + executable);
        }
    }

    bv_child_exit exit{};
    const double t0 = xqm_continuous_seconds();
    for (;;) {
        const double left = t0 + timeout - xqm_continuous_seconds();
        const double slice = servicing ? kServicingSlice : std::clamp(left, 0.0, kLongestWait);
        if (child.wait(static_cast<int>(slice * 1000.0 + 0.5), &exit)) {
            break;
        }
        std::exception_ptr failure;
        if (xqm_continuous_seconds() >= t0 + timeout) {
            failure = std::make_exception_ptr(
                EngineFailure("timeout", detail::lastComponent(executable) +
                                             " did not finish. The session is kept for recovery."));
        } else if (servicing) {
            try {
                servicing();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            if (terminateOnTimeout) {
                child.terminate();
            }
            std::rethrow_exception(failure);
        }
    }

    {
        std::unique_lock guard(streams->lock);
        if (!streams->drained.wait_for(guard, kReaderGrace, [&] { return streams->done; })) {
            throw EngineFailure("storage", kTooMuchData);
        }
    }
    if (streams->output.excess()) {
        throw EngineFailure("storage", kTooMuchData);
    }
    Bytes output = streams->output.value();
    if (exit.exited && exit.status == 0) {
        return output;
    }
    const Bytes errorBytes = streams->errors.value();
    const std::string errors = detail::trimmedLossyUtf8(
        std::string_view(reinterpret_cast<const char *>(errorBytes.data()), errorBytes.size()));
    if (input) {
        if (const std::optional<EngineFailure> failure = engineFailure(output)) {
            throw EngineFailure(failure->code(), errors.empty()
                                                     ? failure->message()
                                                     : failure->message() + "\n" + errors);
        }
    }
    throw EngineFailure(
        "storage", errors.empty() ? executable + " could not complete the operation." : errors);
}

Bytes MountCommand::recorded(const std::string &executable,
                             const std::vector<std::string> &arguments, MountSession &session,
                             double timeout, const std::function<void(const MountSession &)> &save,
                             const Servicing &servicing) {
    // A record that carries a storage command is stored with a version
    // that knows the field.
    session.version = session.recordVersion();
    const std::string boot = RuntimeProtection::bootIdentifier();
    session.storageCommand = StorageCommand{boot, 0, 0};
    save(session);

    pid_t child = 0;
    const auto identify = [&](pid_t pid) {
        child = pid;
        if (session.storageCommand) {
            session.storageCommand->pid = pid;
            session.storageCommand->start = xqm_process_start(pid);
            save(session);
        }
    };
    Bytes output;
    try {
        output = run(executable, arguments, timeout, false, std::nullopt, servicing, identify);
    } catch (...) {
        // A tool that never started, or has ended, leaves no record; one that
        // may still run keeps it for the teardown's check.
        if (child == 0 || xqm_process_start(child) == 0) {
            session.storageCommand.reset();
            try {
                save(session);
            } catch (...) {
            }
        }
        throw;
    }
    session.storageCommand.reset();
    try {
        save(session);
    } catch (...) {
        const std::exception_ptr first = std::current_exception();
        session.storageCommand.reset();
        try {
            save(session);
        } catch (...) {
        }
        std::rethrow_exception(first);
    }
    return output;
}

}  // namespace quorlin
