// One run of quorlin-engine: start it, hand it the credential request, follow
// its event lines and turn the end of the run into a result, an EngineFailure
// or a cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorlin/cancellation.h"
#include "quorlin/engine_failure.h"
#include "quorlin/json.h"
#include "quorlin/secret_bytes.h"

namespace quorlin {

// Called with each new phase word, exactly as the engine printed it.
using PhaseCallback = std::function<void(const std::string &phase)>;
// Called with each progress fraction, from 0 to 1.
using ProgressCallback = std::function<void(double fraction)>;

// The engine program could not be started at all (no such file, no permission,
// not an executable format, no resources). Deliberately not an EngineFailure:
// it is the system's own start error, passed on unchanged.
class ProcessStartError : public std::exception {
  public:
    // `code` is a project error code (platform/errors.h), positive.
    ProcessStartError(std::string program, int code);
    int code() const noexcept { return code_; }
    const std::string &program() const noexcept { return program_; }
    const char *what() const noexcept override { return text_.c_str(); }

  private:
    std::string program_;
    int code_;
    std::string text_;
};

// Whether a job's failure is a stop from outside rather than the engine's
// answer about the container: the engine was terminated ("cancelled") or
// ended without answering ("engine", "The engine stopped before completing
// the operation.": killed, or crashed). What the job read is as it was.
bool isInterruption(const std::exception_ptr &error);

// The tail of a child's standard error: the last 16384 bytes, whatever it
// prints. Safe to use from several threads.
class WorkerDiagnostics {
  public:
    static constexpr std::size_t kLimit = 16384;

    void append(std::span<const std::uint8_t> chunk);
    // The kept bytes as text: invalid UTF-8 becomes U+FFFD, control characters
    // other than the line feed are dropped, white space is trimmed at both ends.
    std::string message() const;

  private:
    mutable std::mutex lock_;
    std::string data_;
};

// The cleaning that WorkerDiagnostics::message applies, for any bytes.
std::string cleanDiagnosticText(std::string_view bytes);

namespace detail {

// Everything of a job that does not depend on its result type.
class WorkerJobCore {
  public:
    WorkerJobCore(std::string executable, std::vector<std::string> arguments, SecretBytes request,
                  PhaseCallback phase, ProgressCallback progress);
    ~WorkerJobCore();
    WorkerJobCore(const WorkerJobCore &) = delete;
    WorkerJobCore &operator=(const WorkerJobCore &) = delete;

    // One whole run. `keep` decodes a result line into the caller's record and
    // throws when it does not decode. Returns normally only after a complete
    // success, when `keep` has taken the last result line.
    void run(Cancellation *cancellation, const std::function<void(const Json &)> &keep);
    void clearRequest() noexcept;

    const std::string &executable() const { return executable_; }
    const std::vector<std::string> &arguments() const { return arguments_; }
    const SecretBytes &request() const { return request_; }

  private:
    struct Child;
    void execute(const std::function<void(const Json &)> &keep);
    void cancelFromHandler();
    void terminateLocked();

    const std::string executable_;
    const std::vector<std::string> arguments_;
    std::mutex lock_;
    bool cancelled_ = false;
    bool started_ = false;
    Child *child_ = nullptr;  // set under lock_ while the child runs unreaped
    SecretBytes request_;
    const ProgressCallback progress_;
    const PhaseCallback phase_;
};

}  // namespace detail

// One run of the engine whose result line decodes as `Result`. The child gets
// exactly the environment PATH=/usr/bin:/bin:/usr/sbin:/sbin and LANG=C.UTF-8,
// the working directory "/" and three pipes as its standard streams. A job runs
// once; its request is zeroed as soon as it has been written, and again when
// the job is released.
template <json::Record Result>
class WorkerJob {
  public:
    // `arguments` excludes the program name; `request` is taken over (empty:
    // the engine gets an empty standard input).
    WorkerJob(std::string executable, std::vector<std::string> arguments, SecretBytes request,
              PhaseCallback phase = {}, ProgressCallback progress = {})
        : core_(std::move(executable), std::move(arguments), std::move(request), std::move(phase),
                std::move(progress)) {}

    // Blocks until the run has ended; the callbacks are called meanwhile on a
    // thread of the job, never on the caller's. Throws EngineFailure,
    // OperationCancelled or ProcessStartError; a second call throws "usage".
    // A cancellation of `cancellation` (which must outlive the call) stops the
    // start or sends the running engine SIGTERM.
    Result run(Cancellation *cancellation = nullptr) {
        std::optional<Result> kept;
        core_.run(cancellation, [&kept](const Json &line) { kept = Result::fromJson(line); });
        return std::move(*kept);
    }

    // Overwrites the request with zeros and empties it.
    void clearRequest() noexcept { core_.clearRequest(); }
    const SecretBytes &request() const { return core_.request(); }
    const std::string &executable() const { return core_.executable(); }
    const std::vector<std::string> &arguments() const { return core_.arguments(); }

  private:
    detail::WorkerJobCore core_;
};

}  // namespace quorlin
