// The engine client: locating the engine, checking and encoding each
// operation, and the argument vectors of every verb it runs.
#include "quorlin/engine_client.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "kit_system.h"
#include "platform/errors.h"
#include "quorlin/credential_request.h"
#include "xqm/creation_filesystems.h"
#include "xqm/wire_limits.h"

namespace quorlin {

namespace {

const char *const kVeracryptCredentials =
    "Enter the VeraCrypt password. Import uses the standard AES profile.";
const char *const kChooseOutput = "Choose an output file.";
const char *const kCompressionNotApplicable =
    "Compression applies only to encrypted copies or replacement.";
const char *const kKeyfileChange =
    "Use a verified encrypted copy when changing portable keyfile credentials.";
const char *const kInvalidCreation = "Invalid creation request.";
const char *const kKeyfileCreation = "Portable keyfiles require a new local AES container.";
const char *const kChooseLocalOutput = "Choose a local output file.";
// The engine's refusals of a source that is not a regular file.
const char *const kRegularContainer =
    "Select a regular container file. Device access is not supported.";
const char *const kImportUnfinished =
    "VeraCrypt import could not finish. The original is unchanged.";
const char *const kImportSource =
    "Choose a VeraCrypt file in a private local folder and a private local destination.";

// Longest VeraCrypt password in bytes (the VeraCrypt volume format's limit).
constexpr std::size_t kVeracryptPasswordLimit = 128;
// 2^44 MiB is 2^64 bytes: the first size whose byte count no longer fits.
constexpr std::uint64_t kSizeLimitMiB = std::uint64_t{1} << 44;
constexpr std::uint64_t kMiB = 1048576;

// The path the engine is given: absolute, as the engine runs in "/".
std::string enginePath(const std::filesystem::path &path) {
    if (path.empty() || path.is_absolute()) {
        return path.string();
    }
    return std::filesystem::absolute(path).string();
}

std::optional<std::string> outputPath(const std::optional<std::filesystem::path> &output) {
    if (!output || output->empty()) {
        return std::nullopt;
    }
    return enginePath(*output);
}

}  // namespace

ContainerInfo PreparedEngineOperation::run(Cancellation *cancellation) const {
    return job_->run(cancellation);
}

EngineClient::EngineClient(std::optional<std::filesystem::path> executable) {
    if (executable) {
        executable_ = enginePath(*executable);
        return;
    }
    // There are no application bundles here, so of the places an engine may
    // sit only the running executable's own directory remains.
    const std::string directory = detail::executableDirectory();
    if (!directory.empty()) {
        executable_ = std::filesystem::path(directory) / "quorlin-engine";
    }
}

template <json::Record Result>
std::shared_ptr<WorkerJob<Result>> EngineClient::makeJob(std::vector<std::string> arguments,
                                                         SecretBytes request, PhaseCallback phase,
                                                         ProgressCallback progress) const {
    if (!detail::isExecutableFile(executable_.string())) {
        request.reset();
        throw EngineFailure("installation", missingEngine);
    }
    return std::make_shared<WorkerJob<Result>>(executable_.string(), std::move(arguments),
                                               std::move(request), std::move(phase),
                                               std::move(progress));
}

template <json::Record Result>
Result EngineClient::execute(std::vector<std::string> arguments, Cancellation *cancellation) const {
    auto job = makeJob<Result>(std::move(arguments), SecretBytes(), {}, {});
    return job->run(cancellation);
}

CreationOptions EngineClient::creationOptions(Cancellation *cancellation) const {
    return execute<CreationOptions>({"creation-options"}, cancellation);
}

std::vector<ImagingDevice> EngineClient::imagingDevices(Cancellation *cancellation) const {
    return execute<Response>({"devices"}, cancellation).devices;
}

ReplacementRecovery EngineClient::recoverReplacement(const std::filesystem::path &file,
                                                     Cancellation *cancellation) const {
    return execute<ReplacementRecovery>({"recover-replacement", enginePath(file)}, cancellation);
}

PreparedEngineOperation EngineClient::prepare(const EngineOperationArguments &a) const {
    const EngineOperation operation = a.operation;
    const bool encrypts = changesEncryption(operation);

    if (operation == EngineOperation::importVeracrypt) {
        if (a.compression || a.keyfile || a.newKeyfile ||
            a.algorithm != CredentialRequest::kAutomaticAlgorithm ||
            !CredentialRequest::validPassword(a.password, kVeracryptPasswordLimit)) {
            throw EngineFailure("credentials", kVeracryptCredentials);
        }
    }

    std::vector<std::string> arguments{std::string(rawValue(operation)), enginePath(a.file)};
    if (operation == EngineOperation::exportImage || createsCopy(operation)) {
        const std::optional<std::string> output = outputPath(a.output);
        if (!output) {
            throw EngineFailure("usage", kChooseOutput);
        }
        arguments.push_back(*output);
    }
    if (operation == EngineOperation::convert || operation == EngineOperation::replace) {
        arguments.push_back(std::to_string(a.outputAlgorithm));
    }
    if (a.compression) {
        if (!encrypts) {
            throw EngineFailure("usage", kCompressionNotApplicable);
        }
        for (const std::string &word : a.compression->arguments()) {
            arguments.push_back(word);
        }
    }

    SecretBytes request;
    if (a.keyfile) {
        if ((a.newKeyfile && !encrypts) || !a.systemKey.empty() ||
            !passesPortableKeyfile(operation) ||
            (encrypts && !CredentialRequest::passwordsMatch(a.confirmation, a.newPassword))) {
            throw EngineFailure("usage", kKeyfileChange);
        }
        std::optional<std::string_view> newPassword;
        std::optional<std::span<const std::uint8_t>> newKeyfile;
        if (encrypts) {
            newPassword = a.newPassword;
            newKeyfile = a.newKeyfile ? a.newKeyfile : a.keyfile;
        }
        request = CredentialRequest::encodeKeyfile(a.password, a.keyfile, newPassword, newKeyfile,
                                                   a.algorithm);
    } else if (a.newKeyfile) {
        throw EngineFailure("usage", kKeyfileChange);
    } else if (encrypts) {
        request = CredentialRequest::encodeRekey(a.password, a.newPassword, a.confirmation,
                                                 a.systemKey, a.algorithm);
    } else if (operation != EngineOperation::inspect) {
        request = CredentialRequest::encode(a.password, a.systemKey, a.algorithm);
    }

    return PreparedEngineOperation(
        makeJob<ContainerInfo>(std::move(arguments), std::move(request), a.phase, a.progress));
}

ContainerInfo EngineClient::run(const EngineOperationArguments &arguments,
                                Cancellation *cancellation) const {
    return prepare(arguments).run(cancellation);
}

void EngineClient::checkSource(EngineOperation operation, const std::filesystem::path &file) {
    if (operation == EngineOperation::inspect) {
        return;
    }
    struct stat status {};
    if (operation == EngineOperation::importVeracrypt) {
        if (stat(file.c_str(), &status) != 0) {
            throw EngineFailure("io", kImportUnfinished);
        }
        if (!S_ISREG(status.st_mode)) {
            throw EngineFailure("storage", kImportSource);
        }
        return;
    }
    // The engine opens the container by its resolved path.
    char resolved[PATH_MAX];
    if (realpath(file.c_str(), resolved) == nullptr || stat(resolved, &status) != 0) {
        throw EngineFailure("io", bv_strerror(bv_last_error()));
    }
    if (!S_ISREG(status.st_mode)) {
        throw EngineFailure("unsupported", kRegularContainer);
    }
}

void EngineClient::checkCreation(std::uint64_t sizeMiB, std::string_view filesystem) {
    if (sizeMiB >= kSizeLimitMiB) {
        throw EngineFailure("usage", kInvalidCreation);
    }
    const bv_creation_filesystem *row = bv_creation_filesystem_named(filesystem);
    if (sizeMiB == 0 || row == nullptr) {
        throw EngineFailure("creation", kCreationRequestInvalid);
    }
    if (sizeMiB < row->minimum_mib) {
        throw EngineFailure("creation", bv_creation_size_text(*row));
    }
}

PreparedEngineOperation EngineClient::prepareCreate(const CreationArguments &a) const {
    if (a.sizeMiB >= kSizeLimitMiB) {
        throw EngineFailure("usage", kInvalidCreation);
    }
    SecretBytes request;
    if (a.keyfile) {
        if (a.sourceDevice || !a.systemKey.empty() || a.algorithm != BV_CIPHER_AES_XTS ||
            !CredentialRequest::passwordsMatch(a.confirmation, a.password)) {
            throw EngineFailure("usage", kKeyfileCreation);
        }
        request = CredentialRequest::encodeKeyfile("", std::nullopt, a.password, a.keyfile,
                                                   BV_CIPHER_AES_XTS);
    } else {
        request = CredentialRequest::encodeRekey("", a.password, a.confirmation, a.systemKey,
                                                 a.algorithm);
    }

    std::vector<std::string> arguments;
    if (a.sourceDevice) {
        arguments = {"image", a.sourceDevice->path, enginePath(a.output),
                     std::to_string(a.algorithm), std::to_string(a.sourceDevice->identity)};
    } else {
        arguments = {"create", enginePath(a.output), std::to_string(a.sizeMiB * kMiB), a.filesystem,
                     a.label};
    }
    if (a.compression) {
        for (const std::string &word : a.compression->arguments()) {
            arguments.push_back(word);
        }
    }
    return PreparedEngineOperation(
        makeJob<ContainerInfo>(std::move(arguments), std::move(request), a.phase, a.progress));
}

ContainerInfo EngineClient::create(const CreationArguments &arguments,
                                   Cancellation *cancellation) const {
    return prepareCreate(arguments).run(cancellation);
}

PreparedEngineOperation EngineClient::prepareNetwork(const NetworkOperationArguments &a) const {
    a.source.validate();
    std::vector<std::string> arguments{std::string(rawValue(a.operation))};
    for (std::string &argument : a.source.arguments()) {
        arguments.push_back(std::move(argument));
    }
    if (a.operation == NetworkOperation::recover) {
        const std::optional<std::string> output = outputPath(a.output);
        if (!output) {
            throw EngineFailure("usage", kChooseLocalOutput);
        }
        arguments.push_back(*output);
    }
    for (std::string &argument : a.source.identityArgument()) {
        arguments.push_back(std::move(argument));
    }
    SecretBytes request = CredentialRequest::encodeNetwork(a.user, a.domain, a.networkPassword,
                                                           a.password, a.systemKey);
    return PreparedEngineOperation(
        makeJob<ContainerInfo>(std::move(arguments), std::move(request), a.phase, a.progress));
}

}  // namespace quorlin
