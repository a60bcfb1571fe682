// The one runner of the mount service's helper programs (storage tools, the
// engine's credential check, the sidebar helper): a fixed environment, the
// output collected within a cap, a time-out on the continuous clock, other
// work done while it waits, and every failure turned into an EngineFailure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin/json.h"
#include "quorlin/mount_session.h"

namespace quorlin {

// One output stream of a run, kept up to 4 MiB. A chunk that would go past
// the cap is dropped whole and marks the stream as over-full; later chunks
// that still fit are kept. Safe to use from several threads.
class CommandBytes {
  public:
    static constexpr std::size_t kLimit = 4194304;

    void append(std::span<const std::uint8_t> chunk);
    Bytes value() const;
    bool excess() const;

  private:
    mutable std::mutex lock_;
    Bytes value_;
    bool excess_ = false;
};

class MountCommand {
  public:
    MountCommand() = delete;

    // Called between waits on the caller's thread; a throw ends the run.
    using Servicing = std::function<void()>;
    // Called once with the started child's pid, on the caller's thread; a
    // throw ends the run and leaves the child running.
    using Started = std::function<void(pid_t pid)>;

    // Runs `executable` (an absolute path) with `arguments` (without the
    // program name), the environment PATH=/usr/bin:/bin:/usr/sbin:/sbin and
    // LANG=C.UTF-8 and the working directory "/". Standard input is `input`
    // (then closed) or the null device. Both output streams are drained by a
    // thread of the run, so the child never blocks on a full pipe.
    //
    // Waits up to `timeout` seconds on the continuous clock, in 0.05-second
    // slices with `servicing` called between them when it is given. On a
    // time-out ("timeout") or a servicing failure the child, when
    // `terminateOnTimeout`, gets SIGTERM and 2 seconds later SIGKILL;
    // otherwise it is left running (and reaped in the background).
    //
    // Returns the whole standard output of an exit with status 0. Fails
    // "storage" when standard output went past 4 MiB or its readers are still
    // busy 2 seconds after the exit (a descendant holds the pipe); for
    // another exit or a signal, with the engine's own failure when `input`
    // was given and standard output is an EngineFailure record (plus a line
    // feed and standard error when there is any), else "storage" with the
    // trimmed standard error, or "<executable> could not complete the
    // operation." when it is empty. A program that cannot be started throws
    // ProcessStartError; an input that cannot be written, std::system_error.
    static Bytes run(const std::string &executable, const std::vector<std::string> &arguments,
                     double timeout, bool terminateOnTimeout,
                     std::optional<std::span<const std::uint8_t>> input = std::nullopt,
                     const Servicing &servicing = {}, const Started &started = {});

    // A run of a storage tool that changes the system's disk state, recorded
    // in the session so that a restarted service knows a tool may still be
    // running: the record {boot, 0, 0} is saved before the start, {boot, pid,
    // start} right after it, and it is cleared and saved again when the tool
    // has ended. The tool is never terminated on time-out: its record then
    // stays. `session` (the caller's copy) receives every change; `save`
    // writes it to `session.json`. Throws what run() and `save` throw, and
    // "identity" when the boot cannot be identified (nothing runs).
    static Bytes recorded(const std::string &executable, const std::vector<std::string> &arguments,
                          MountSession &session, double timeout,
                          const std::function<void(const MountSession &)> &save,
                          const Servicing &servicing = {});
};

}  // namespace quorlin
