// The client kit's only road to quorlin-engine: checks a caller's request,
// builds the engine's argument vector and credential request, and runs it as
// one WorkerJob.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/cancellation.h"
#include "quorlin/credential_request.h"
#include "quorlin/engine_failure.h"
#include "quorlin/engine_records.h"
#include "quorlin/network_source.h"
#include "quorlin/worker_job.h"

namespace quorlin {

// A container operation that has been checked and encoded but not started.
// Copies share one job: it runs once, and its credential request is zeroed
// after it has been written to the engine, or when the last copy goes away.
class PreparedEngineOperation {
  public:
    // Runs the engine (see WorkerJob::run): the decoded result, or throws
    // EngineFailure, OperationCancelled or ProcessStartError. A second run of
    // the same operation throws "usage".
    ContainerInfo run(Cancellation *cancellation = nullptr) const;

    const WorkerJob<ContainerInfo> &job() const { return *job_; }

  private:
    friend class EngineClient;
    explicit PreparedEngineOperation(std::shared_ptr<WorkerJob<ContainerInfo>> job)
        : job_(std::move(job)) {}

    std::shared_ptr<WorkerJob<ContainerInfo>> job_;
};

// What a container operation needs. Paths are made absolute against the
// current directory (the engine itself runs in "/"); an empty output path
// counts as none. The texts and keyfiles are only read while the operation is
// prepared: the caller keeps its secrets in its own wiped memory.
struct EngineOperationArguments {
    EngineOperation operation = EngineOperation::inspect;
    std::filesystem::path file;
    std::optional<std::filesystem::path> output;
    std::string_view password;
    std::string_view systemKey;
    // Cipher of the current credentials (255: automatic).
    std::uint32_t algorithm = CredentialRequest::kAutomaticAlgorithm;
    std::string_view newPassword;
    std::string_view confirmation;
    std::optional<BlockCompression> compression;
    // Cipher of the output of convert and replace (255: keep, replace only).
    std::uint32_t outputAlgorithm = CredentialRequest::kAutomaticAlgorithm;
    // The 32-byte contents of portable keyfiles.
    std::optional<std::span<const std::uint8_t>> keyfile;
    std::optional<std::span<const std::uint8_t>> newKeyfile;
    // Export only: data that fails authentication is written as zeros, and
    // the run then fails with the code "damaged" and those ranges
    // (EngineFailure::Details::damagedRanges) after the image was published.
    bool zeroDamaged = false;
    PhaseCallback phase;
    ProgressCallback progress;
};

// What a new container needs: a blank one of `sizeMiB` or, with a source
// device, an image of that device.
struct CreationArguments {
    std::filesystem::path output;
    std::uint64_t sizeMiB = 0;
    std::string filesystem;
    std::string label;
    std::string_view password;
    std::string_view confirmation;
    std::string_view systemKey;
    std::uint32_t algorithm = CreationOptions::defaultAlgorithm;
    std::optional<BlockCompression> compression;
    std::optional<ImagingDevice> sourceDevice;
    // The 32-byte contents of a new portable keyfile.
    std::optional<std::span<const std::uint8_t>> keyfile;
    PhaseCallback phase;
    ProgressCallback progress;
};

// What an operation on a container on an SMB share needs.
struct NetworkOperationArguments {
    NetworkOperation operation = NetworkOperation::verify;
    NetworkSource source;
    // The local output of a recovery; ignored by the two checks.
    std::optional<std::filesystem::path> output;
    std::string_view user;
    std::string_view domain;
    std::string_view networkPassword;
    // The container's own credentials.
    std::string_view password;
    std::string_view systemKey;
    PhaseCallback phase;
    ProgressCallback progress;
};

class EngineClient {
  public:
    // The refusal of every operation when no engine is installed (code
    // "installation").
    static constexpr const char *missingEngine =
        "The Brimvale engine is missing. Rebuild or reinstall the application.";

    // Without a path the engine is "quorlin-engine" in the directory of the
    // running executable (its symbolic links resolved). A given path is used
    // as it is and only checked when an operation runs.
    explicit EngineClient(std::optional<std::filesystem::path> executable = std::nullopt);

    const std::filesystem::path &executable() const { return executable_; }

    // The fixed queries; each blocks until the engine has answered.
    // recoverReplacement() names a FILE that is not there as checkSource()
    // does, without running the engine.
    CreationOptions creationOptions(Cancellation *cancellation = nullptr) const;
    std::vector<ImagingDevice> imagingDevices(Cancellation *cancellation = nullptr) const;
    ReplacementRecovery recoverReplacement(const std::filesystem::path &file,
                                           Cancellation *cancellation = nullptr) const;

    // Checks and encodes without starting anything; throws EngineFailure.
    PreparedEngineOperation prepare(const EngineOperationArguments &arguments) const;
    // prepare(), then run() of the prepared operation.
    ContainerInfo run(const EngineOperationArguments &arguments,
                      Cancellation *cancellation = nullptr) const;

    // What the engine checks first of an operation's container, checked here
    // with the engine's texts so that a caller can refuse before it asks for
    // credentials: FILE (made absolute) must be UTF-8 ("usage": "File paths
    // must be valid UTF-8. Rename the file or folder and try again."), must
    // resolve ("io": "'FILE' does not exist. Check the file's name and
    // folder." when it is not there, else the system's reason) and be a
    // regular file ("unsupported") that the user may read ("io", the
    // system's reason). import-veracrypt's source is named the
    // same way when it is not there, and otherwise gets the import's texts
    // ("io", "storage"). replace writes its new container beside the resolved
    // FILE, so that path must be UTF-8 too and its folder is checked as
    // checkOutput() checks an output's (code "io"). inspect, which asks for
    // no credentials, checks nothing here.
    static void checkSource(EngineOperation operation, const std::filesystem::path &file);
    // What the engine checks of an operation's new output (export, repair,
    // rekey, convert, import-veracrypt, prepare-network), checked here in the
    // engine's order and with its codes so that a caller can refuse before it
    // asks for credentials: a path that is not UTF-8 ("usage", as
    // checkSource()), an existing entry ("The destination already exists.
    // Choose a new filename."), a folder that is not there ("The destination
    // folder does not exist. Choose an existing folder."), a folder that is
    // not the user's own private folder ("Choose a local destination folder
    // owned by your account that other users cannot modify."; for
    // import-veracrypt the import's own text about private folders, code
    // "storage"), and a private folder the user may not write into ("The
    // destination folder cannot be written by your account. ..."). A path the
    // engine refuses as too long and storage that is not local are left to
    // the engine. Every other operation checks nothing.
    static void checkOutput(EngineOperation operation, const std::filesystem::path &output);
    // The local output of a network recovery as the local copies' outputs
    // are checked, in the recovery's order (an existing entry first) and
    // with its code "recoveryCopy" for the folder. The two network checks
    // write nothing and check nothing.
    static void checkOutput(NetworkOperation operation, const std::filesystem::path &output);
    // Whether `failure`, of an operation that writes a new file, is a failure
    // of that file rather than of anything of the container it reads: the
    // file exists, its folder is missing, not the user's private folder or
    // cannot be written (checkOutput() and the engine), or the engine says
    // the failure is the file's ("destination": its room, its writes, its
    // publishing, a new container that does not verify).
    static bool refusesOutput(const EngineFailure &failure);
    // The words of a new blank container that need no credentials, with the
    // kit's and the engine's texts: a size the kit cannot pass on ("usage"),
    // a size of 0 or an unknown filesystem, and a size below the
    // filesystem's minimum or a label the filesystem cannot carry
    // ("creation").
    static void checkCreation(std::uint64_t sizeMiB, std::string_view filesystem,
                              std::string_view label);
    // A new blank container's output as checkOutput() checks an operation's,
    // in the engine's order for creation (its folder first) and with its code
    // "creation" for the folder.
    static void checkCreationOutput(const std::filesystem::path &output);
    // checkCreationOutput() and, between its folder and an existing output
    // as the engine orders them, the size against the folder's filesystem:
    // beyond the largest file it holds ("fileSize": "The requested size
    // exceeds the file size supported by the destination filesystem or
    // Linux.") or more than its free space takes by the engine's rule, which
    // `chunked` (a compression pair given) changes ("creation": "Creation
    // needs space for both an empty filesystem image and the encrypted
    // container. Free more space or choose a smaller size.").
    static void checkCreationTarget(const std::filesystem::path &output, std::uint64_t sizeMiB,
                                    bool chunked);

    PreparedEngineOperation prepareCreate(const CreationArguments &arguments) const;
    ContainerInfo create(const CreationArguments &arguments,
                         Cancellation *cancellation = nullptr) const;

    // The engine's standard input carries the network credential frame
    // followed by the container's credential request.
    PreparedEngineOperation prepareNetwork(const NetworkOperationArguments &arguments) const;

  private:
    template <json::Record Result>
    std::shared_ptr<WorkerJob<Result>> makeJob(std::vector<std::string> arguments,
                                               SecretBytes request, PhaseCallback phase,
                                               ProgressCallback progress) const;
    template <json::Record Result>
    Result execute(std::vector<std::string> arguments, Cancellation *cancellation) const;

    std::filesystem::path executable_;
};

}  // namespace quorlin
