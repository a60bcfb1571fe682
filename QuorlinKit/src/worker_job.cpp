// The engine job runner: child start under a lock shared with cancellation,
// credential hand-over, event-line reading, standard-error tail and outcome.
#include "quorlin/worker_job.h"
#include "platform/unique_fd.h"

#include <signal.h>

#include <array>
#include <cmath>
#include <string_view>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"
#include "quorlin/engine_records.h"
#include "utf8_text.h"
#include "xqm/event_lines.h"

namespace quorlin {

namespace {

using UniqueFd = bv_unique_fd;

// More pending standard output than this, without a line feed to cut it, is
// not an engine talking.
constexpr std::size_t kPendingLimit = 65536;
constexpr std::size_t kReadChunk = 16384;

const char *const kOversized = "The engine returned an oversized response.";
const char *const kUnreadable = "The engine response could not be read.";
const char *const kIncompatible = "The engine version is incompatible.";
const char *const kInvalidProgress = "The engine returned invalid progress.";
const char *const kUnknownEvent = "The engine returned an unknown response.";
const char *const kIncomplete = "The engine stopped before completing the operation.";
const char *const kInputNotDelivered = "The credential input could not be delivered to the engine.";
const char *const kAlreadyStarted = "This prepared operation has already started.";

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

void openPipe(Pipe &pipe, const std::string &program) {
    int fds[2];
    const int rc = bv_pipe(fds);
    if (rc != 0) {
        // bv_pipe reports failure as a negated error number, so the sign is turned back for the
        // message.
        throw ProcessStartError(program, -rc);
    }
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
}

std::string withDiagnostics(const std::string &message, const std::string &diagnostics) {
    if (diagnostics.empty()) {
        return message;
    }
    return message + "\n" + diagnostics;
}

// Tab and carriage return are dropped too, not turned into spaces: "a\tb" becomes "ab". Line feed
// stays so that diagnostics keep their lines.
bool isDropped(char32_t c) {
    return (c <= 0x1F && c != 0x0A) || c == 0x7F;
}

// What the line reader has learnt so far.
struct LineState {
    // A later failure replaces an earlier one, because reading goes on after a bad line.
    std::optional<EngineFailure> failure;
    bool haveResult = false;
    std::optional<std::string> lastPhase;
};

}  // namespace

ProcessStartError::ProcessStartError(std::string program, int code)
    : program_(std::move(program)), code_(code) {
    // Built from program_, since the parameter has already been moved from.
    text_ = "Could not start " + program_ + ": " + bv_strerror(code_) + ".";
}

void WorkerDiagnostics::append(std::span<const std::uint8_t> chunk) {
    std::lock_guard guard(lock_);
    data_.append(reinterpret_cast<const char *>(chunk.data()), chunk.size());
    // Keeps the last kLimit bytes. The cut may fall inside a UTF-8 sequence; the continuation
    // bytes left at the front then decode to U+FFFD.
    if (data_.size() > kLimit) {
        data_.erase(0, data_.size() - kLimit);
    }
}

std::string WorkerDiagnostics::message() const {
    std::lock_guard guard(lock_);
    return cleanDiagnosticText(data_);
}

// Control characters are dropped before trimming, so that one at the edge cannot shield the white
// space behind it: space, ESC, space, "ok" comes out as "ok".
std::string cleanDiagnosticText(std::string_view bytes) {
    std::vector<char32_t> scalars = detail::decodeUtf8(bytes);
    std::vector<char32_t> kept;
    kept.reserve(scalars.size());
    for (char32_t c : scalars) {
        if (!isDropped(c)) {
            kept.push_back(c);
        }
    }
    std::size_t first = 0;
    std::size_t last = kept.size();
    while (first < last && detail::isTrimmedSpace(kept[first])) {
        ++first;
    }
    while (last > first && detail::isTrimmedSpace(kept[last - 1])) {
        --last;
    }
    std::string out;
    out.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
        detail::appendUtf8(out, kept[i]);
    }
    return out;
}

// Rethrows the stored exception to look at its type, so error must not be null. The incomplete
// message is matched by its beginning because execute may append diagnostics to it.
bool isInterruption(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure &failure) {
        return failure.code() == "cancelled" ||
               (failure.code() == "engine" && failure.message().starts_with(kIncomplete));
    } catch (...) {
        return false;
    }
}

namespace detail {

struct WorkerJobCore::Child {
    bv_child process;
    // Once the child is reaped its process ID may be reused, so no signal may be sent after this
    // is set.
    bool reaped = false;
};

WorkerJobCore::WorkerJobCore(std::string executable, std::vector<std::string> arguments,
                             SecretBytes request, PhaseCallback phase, ProgressCallback progress)
    : executable_(std::move(executable)),
      arguments_(std::move(arguments)),
      request_(std::move(request)),
      progress_(std::move(progress)),
      phase_(std::move(phase)) {}

WorkerJobCore::~WorkerJobCore() {
    clearRequest();
}

// Called several times in the life of a job: after the hand-over, on leaving execute, in run and
// in the destructor.
void WorkerJobCore::clearRequest() noexcept {
    // Zeroed in place; the (now empty) mapping is released with the job.
    request_.wipe();
    request_.truncate(0);
}

// The caller must hold lock_. Before the start and after the reaping child_ is null, and the call
// does nothing.
void WorkerJobCore::terminateLocked() {
    if (child_ != nullptr && !child_->reaped) {
        bv_child_signal(&child_->process, SIGTERM);
    }
}

// Shares lock_ with the start in execute. Either the flag is set first and execute does not spawn,
// or child_ is already set and the child gets SIGTERM; no cancellation falls between the two.
void WorkerJobCore::cancelFromHandler() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    terminateLocked();
}

void WorkerJobCore::run(Cancellation *cancellation, const std::function<void(const Json &)> &keep) {
    {
        std::lock_guard guard(lock_);
        if (started_) {
            throw EngineFailure("usage", kAlreadyStarted);
        }
        // Set before anything can fail, so a job whose start failed cannot be run again; its
        // request is wiped by then.
        started_ = true;
    }
    std::optional<Cancellation::Handler> handler;
    if (cancellation != nullptr) {
        handler.emplace(cancellation, [this] { cancelFromHandler(); });
    }
    // The whole run happens on a thread of its own, which also calls the
    // caller's callbacks; the caller waits for it.
    std::exception_ptr error;
    try {
        std::thread worker([&] {
            // An exception leaving a thread function would end the process, so it is carried to
            // run in error, which is read after the join.
            try {
                execute(keep);
            } catch (...) {
                error = std::current_exception();
            }
        });
        worker.join();
    } catch (...) {
        // No thread could be made: the engine was never started.
        clearRequest();
        throw;
    }
    clearRequest();
    if (error) {
        std::rethrow_exception(error);
    }
}

void WorkerJobCore::execute(const std::function<void(const Json &)> &keep) {
    // Zeroed on every way out, whatever happens below.
    struct ClearOnExit {
        WorkerJobCore *job;
        ~ClearOnExit() { job->clearRequest(); }
    } clearOnExit{this};

    // Declared before the cleanup guard: locals are destroyed in reverse order, so the drain
    // thread is joined while its descriptor is still open.
    Pipe input;
    Pipe output;
    Pipe errors;
    openPipe(input, executable_);
    openPipe(output, executable_);
    openPipe(errors, executable_);

    std::vector<const char *> argv;
    // Two more than the arguments: the program name in front and the closing null pointer. The
    // entries point into executable_ and arguments_, which must not change before the spawn.
    argv.reserve(arguments_.size() + 2);
    argv.push_back(executable_.c_str());
    for (const std::string &argument : arguments_) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);

    Child child{};
    WorkerDiagnostics diagnostics;
    std::thread drain;
    // On an unexpected way out the child is asked to stop and reaped, and
    // the drain thread is joined, before the descriptors go away.
    struct Cleanup {
        WorkerJobCore *job;
        Child *child;
        std::thread *drain;
        // Also runs after a normal end. The child is then reaped, child_ is null and the drain
        // thread joined, so just the release is left to do.
        ~Cleanup() {
            {
                std::lock_guard guard(job->lock_);
                if (job->child_ != nullptr && !child->reaped) {
                    bv_child_signal(&child->process, SIGTERM);
                    bv_child_wait(&child->process, -1, nullptr);
                    child->reaped = true;
                }
                job->child_ = nullptr;
            }
            bv_child_release(&child->process);
            if (drain->joinable()) {
                drain->join();
            }
        }
    } cleanup{this, &child, &drain};

    {
        std::lock_guard guard(lock_);
        if (cancelled_) {
            throw OperationCancelled();
        }
        bv_spawn_request request;
        request.program = executable_.c_str();
        request.argv = argv.data();
        request.envp = bv_child_environment;
        request.directory = "/";
        request.stdin_fd = input.read.get();
        request.stdout_fd = output.write.get();
        request.stderr_fd = errors.write.get();
        const int rc = bv_spawn(&request, &child.process);
        if (rc != 0) {
            throw ProcessStartError(executable_, -rc);
        }
        // Set only after a successful spawn, so that neither cancellation nor the cleanup signals
        // or waits for a process that does not exist.
        child_ = &child;
    }
    // Only the child keeps its ends; end of input on our side then means the
    // child (and whatever inherited its streams) has let go.
    input.read.reset();
    output.write.reset();
    errors.write.reset();

    // Standard error needs its own reader: a child that fills that pipe would block, while this
    // thread waits for its standard output.
    drain = std::thread([&diagnostics, fd = errors.read.get()] {
        std::array<std::uint8_t, 4096> buffer;
        for (;;) {
            const ssize_t n = bv_fd_read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            diagnostics.append(std::span(buffer.data(), static_cast<std::size_t>(n)));
        }
    });

    bool inputFailed = false;
    if (!request_.empty()) {
        // A failed write stops the child but does not end the run; the output is still read, since
        // the engine may have reported an error of its own.
        if (bv_fd_write_all(input.write.get(), request_.data(), request_.size()) != 0) {
            std::lock_guard guard(lock_);
            terminateLocked();
            inputFailed = true;
        }
    }
    clearRequest();
    // Closing the write end gives the child end of input after the request.
    input.write.reset();

    // Reading the event lines.
    LineState state;
    std::string pending;
    std::array<char, kReadChunk> buffer;
    // Stops the child without stopping the reading loop. lock_ guards child_ here; state belongs
    // to this thread alone.
    const auto recordFailure = [&](EngineFailure failure) {
        state.failure = std::move(failure);
        std::lock_guard guard(lock_);
        terminateLocked();
    };
    const auto handleLine = [&](std::string_view line) {
        std::optional<double> progress;
        std::optional<std::string> newPhase;
        try {
            Json value;
            EngineEvent event;
            try {
                value = json::parse(line);
                event = EngineEvent::fromJson(value);
            } catch (...) {
                throw EngineFailure("protocol", kUnreadable);
            }
            if (event.version != BV_EVENT_VERSION) {
                throw EngineFailure("protocol", kIncompatible);
            }
            if (event.event == bv_event_name(bv_event_kind::progress)) {
                // Rejects a missing fraction, NaN, infinities and values outside 0 to 1; both ends
                // are accepted.
                if (!event.fraction || !std::isfinite(*event.fraction) || *event.fraction < 0.0 ||
                    *event.fraction > 1.0) {
                    throw EngineFailure("protocol", kInvalidProgress);
                }
                progress = *event.fraction;
                // A phase is reported when it changes: "copy", "copy", "verify" leads to two
                // calls.
                if (event.phase && event.phase != state.lastPhase) {
                    state.lastPhase = event.phase;
                    newPhase = event.phase;
                }
            } else if (event.event == bv_event_name(bv_event_kind::result)) {
                try {
                    // An exception from keep counts as an unreadable response, and haveResult is
                    // set only after keep has returned.
                    keep(value);
                } catch (...) {
                    throw EngineFailure("protocol", kUnreadable);
                }
                state.haveResult = true;
            } else if (event.event == bv_event_name(bv_event_kind::error)) {
                // An error the engine reports itself is stored without sending SIGTERM. Fields it
                // left out get defaults.
                state.failure = EngineFailure(
                    event.code.value_or("engine"), event.message.value_or("The engine failed."),
                    {.destination = event.destination.value_or(false),
                     .damagedRanges = event.damagedRanges.value_or(std::vector<ImageRange>{})});
            } else {
                throw EngineFailure("protocol", kUnknownEvent);
            }
        } catch (EngineFailure &failure) {
            recordFailure(std::move(failure));
            return;
        }
        // The caller's callbacks run outside the handling above: whatever
        // they throw ends the run as it is.
        if (progress && progress_) {
            progress_(*progress);
        }
        if (newPhase && phase_) {
            phase_(*newPhase);
        }
    };
    for (;;) {
        const ssize_t n = bv_fd_read(output.read.get(), buffer.data(), buffer.size());
        // End of input and a read error both end the loop; the checks after the wait decide the
        // outcome.
        if (n <= 0) {
            break;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        // Checked before the lines are cut, so complete lines in the new chunk count as well. A
        // rest of 60000 bytes plus a chunk of 6000 fails even if the chunk contains a line feed.
        if (pending.size() > kPendingLimit) {
            recordFailure(EngineFailure("protocol", kOversized));
            break;
        }
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pending.find('\n', start);
            if (end == std::string::npos) {
                break;
            }
            // The view points into pending, which is therefore not changed until all complete
            // lines are handled. "a\nb\nc" passes on "a" and "b" and keeps "c" for the next read.
            handleLine(std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
    }
    // Closed before the wait: a child still writing then gets an error or SIGPIPE instead of
    // blocking on a full pipe for ever.
    output.read.reset();

    bv_child_exit exit{};
    // Waits without holding lock_, so that cancellation can still signal the child meanwhile.
    const int waited = bv_child_wait(&child.process, -1, &exit);
    bool cancelled = false;
    {
        std::lock_guard guard(lock_);
        child.reaped = true;
        child_ = nullptr;
        cancelled = cancelled_;
    }
    // The join comes before the text is taken, so the tail holds everything the drain thread read.
    drain.join();
    const std::string diagnosticText = diagnostics.message();

    if (state.failure) {
        const EngineFailure &failure = *state.failure;
        // A child stopped by SIGTERM may report "cancelled" itself. Without diagnostics that
        // becomes a cancellation if one was asked for, or a delivery failure if the request could
        // not be written.
        if (failure.code() == "cancelled" && diagnosticText.empty()) {
            if (cancelled) {
                throw OperationCancelled();
            }
            if (inputFailed) {
                throw EngineFailure("transport", kInputNotDelivered);
            }
        }
        throw EngineFailure(failure.code(), withDiagnostics(failure.message(), diagnosticText),
                            failure.details());
    }
    // Success needs all of these: no unfinished last line, a normal exit with status 0 and a
    // result that was kept. It is tested before cancelled, so a cancellation that came too late
    // does not discard a finished result.
    if (pending.empty() && waited == 0 && exit.exited && exit.status == 0 && state.haveResult) {
        return;
    }
    if (cancelled) {
        if (diagnosticText.empty()) {
            throw OperationCancelled();
        }
        throw EngineFailure("cancelled", "Operation cancelled.\n" + diagnosticText);
    }
    throw EngineFailure("engine", withDiagnostics(kIncomplete, diagnosticText));
}

}  // namespace detail
}  // namespace quorlin
