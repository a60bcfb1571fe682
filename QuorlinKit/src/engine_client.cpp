// The engine client: locating the engine, checking and encoding each
// operation, and the argument vectors of every verb it runs.
#include "quorlin/engine_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <utility>

#include "kit_files.h"
#include "kit_system.h"
#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/unique_fd.h"
#include "quorlin/console_input.h"
#include "quorlin/credential_request.h"
#include "xqm/creation_filesystems.h"
#include "xqm/event_lines.h"
#include "xqm/file_refusals.h"
#include "xqm/wire_limits.h"

namespace quorlin {

namespace {

const char *const kVeracryptCredentials =
    "Enter the VeraCrypt password. Import uses the standard AES profile.";
const char *const kChooseOutput = "Choose an output file.";
const char *const kCompressionNotApplicable =
    "Compression applies only to encrypted copies or replacement.";
const char *const kZeroDamagedNotApplicable = "Only an export can write damaged ranges as zeros.";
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
// The engine's refusal of an output that exists.
const char *const kDestinationExists = "The destination already exists. Choose a new filename.";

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

// How the engine's refusals of an output read for one verb.
struct OutputTexts {
    bool folderFirst;  // the verb looks at the folder before the name
    const char *existsCode;
    const char *folderCode;     // a folder refused as not private or not writable
    const char *folderMessage;  // a folder that is not private
};

// How the create verb refuses its output: the folder first, with its own code.
const OutputTexts kCreationOutputTexts{true, "destinationExists", "creation",
                                       kOutputFolderNotPrivate};

// The engine's first check of every path it is given, before it reads any
// credential: its arguments and results carry paths as text.
void requireTextPath(const std::string &path) {
    if (!isUtf8(path)) {
        throw EngineFailure("usage", kPathNotUtf8);
    }
}

// What the engine would refuse of the folder of `output` (an absolute path),
// as it judges an output's folder (xqm_private_directory): one that is not
// there (or not a folder), one that is not a directory of the effective user
// that neither its group nor others may write, and no ACL entry lets them (a
// folder the user cannot open is not one either), or one the user may not
// write into. Nothing is judged of a path without a file name or a check
// that fails: the engine names each.
enum class OutputFolder { accepted, missing, notPrivate, notWritable };

OutputFolder outputFolder(const std::string &output) {
    const std::size_t slash = output.rfind('/');
    if (slash == std::string::npos || slash + 1 == output.size()) {
        return OutputFolder::accepted;
    }
    const std::string folder = slash == 0 ? std::string("/") : output.substr(0, slash);
    const detail::UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
                return OutputFolder::missing;
            case EACCES:
            case EPERM:
                return OutputFolder::notPrivate;
            default:
                return OutputFolder::accepted;
        }
    }
    struct stat status {};
    if (fstat(directory.get(), &status) != 0) {
        return OutputFolder::accepted;
    }
    if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        xqm_platform_acl_writable(directory.get()) != 0) {
        return OutputFolder::notPrivate;
    }
    return xqm_platform_directory_writable(directory.get()) == -XQM_EROFS
               ? OutputFolder::notWritable
               : OutputFolder::accepted;
}

// A refusal of the file an operation writes.
EngineFailure outputRefusal(const char *code, const char *message) {
    return EngineFailure(code, message, {.destination = true});
}

// Refuses what outputFolder() finds wrong with the folder of `output` (an
// absolute path), with the verb's code and text for a folder that is not private.
void checkOutputFolder(const std::string &output, const OutputTexts &texts) {
    switch (outputFolder(output)) {
        case OutputFolder::missing:
            throw outputRefusal(texts.folderCode, kOutputFolderMissing);
        case OutputFolder::notPrivate:
            throw outputRefusal(texts.folderCode, texts.folderMessage);
        case OutputFolder::notWritable:
            throw outputRefusal(texts.folderCode, kOutputFolderNotWritable);
        case OutputFolder::accepted:
            break;
    }
}

// `folderAccepted`, when given, judges the accepted folder (its path) before
// an existing output is named.
void checkOutputWith(const std::filesystem::path &output, const OutputTexts &texts,
                     const std::function<void(const std::string &)> &folderAccepted = nullptr) {
    const std::string path = enginePath(output);
    if (path.empty()) {
        return;
    }
    requireTextPath(path);
    struct stat status {};
    const bool exists = lstat(path.c_str(), &status) == 0;
    if (exists && !texts.folderFirst) {
        throw outputRefusal(texts.existsCode, kDestinationExists);
    }
    checkOutputFolder(path, texts);
    if (folderAccepted) {
        const std::size_t slash = path.rfind('/');
        folderAccepted(slash == 0 ? std::string("/") : path.substr(0, slash));
    }
    if (exists) {
        throw outputRefusal(texts.existsCode, kDestinationExists);
    }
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
    auto job = makeJob<ReplacementRecovery>({"recover-replacement", enginePath(file)},
                                            SecretBytes(), {}, {});
    // The engine is given the absolute path: a file that is not there is
    // named here as the caller gave it, as checkSource() names a container.
    struct stat status {};
    if (stat(file.c_str(), &status) != 0 && bv_last_error() == XQM_ENOENT) {
        throw EngineFailure("io", bv_missing_file_text(file.string()));
    }
    return job->run(cancellation);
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
    if (a.zeroDamaged) {
        if (operation != EngineOperation::exportImage) {
            throw EngineFailure("usage", kZeroDamagedNotApplicable);
        }
        arguments.push_back(BV_ZERO_DAMAGED_ARGUMENT);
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
    requireTextPath(enginePath(file));
    struct stat status {};
    if (operation == EngineOperation::importVeracrypt) {
        if (stat(file.c_str(), &status) != 0) {
            throw EngineFailure("io", bv_last_error() == XQM_ENOENT
                                          ? bv_missing_file_text(file.string())
                                          : std::string(kImportUnfinished));
        }
        if (!S_ISREG(status.st_mode)) {
            throw EngineFailure("storage", kImportSource);
        }
        return;
    }
    // The engine opens the container by its resolved path.
    char resolved[PATH_MAX];
    if (realpath(file.c_str(), resolved) == nullptr || stat(resolved, &status) != 0) {
        const int error = bv_last_error();
        throw EngineFailure("io", error == XQM_ENOENT ? bv_missing_file_text(file.string())
                                                      : std::string(bv_strerror(error)));
    }
    if (!S_ISREG(status.st_mode)) {
        throw EngineFailure("unsupported", kRegularContainer);
    }
    // The engine opens it for reading before it reads any credential.
    if (faccessat(AT_FDCWD, resolved, R_OK, AT_EACCESS) != 0) {
        throw EngineFailure("io", bv_strerror(bv_last_error()));
    }
    if (operation == EngineOperation::replace) {
        // The replacement is written beside the resolved container, whose
        // path its result reports: that folder is its output's.
        requireTextPath(resolved);
        checkOutputFolder(resolved, {false, "destinationExists", "io", kOutputFolderNotPrivate});
    }
}

void EngineClient::checkOutput(EngineOperation operation, const std::filesystem::path &output) {
    switch (operation) {
        case EngineOperation::exportImage:
        case EngineOperation::rekey:
        case EngineOperation::convert:
        case EngineOperation::prepareNetwork:
            checkOutputWith(output, {false, "destinationExists", "io", kOutputFolderNotPrivate});
            return;
        case EngineOperation::repair:
            checkOutputWith(output, {false, "repair", "repair", kOutputFolderNotPrivate});
            return;
        case EngineOperation::importVeracrypt:
            checkOutputWith(output, {true, "destinationExists", "storage", kImportSource});
            return;
        case EngineOperation::inspect:
        case EngineOperation::verify:
        case EngineOperation::replace:
        case EngineOperation::verifyFull:
            return;
    }
}

void EngineClient::checkOutput(NetworkOperation operation, const std::filesystem::path &output) {
    if (operation == NetworkOperation::recover) {
        checkOutputWith(output,
                        {false, "destinationExists", "recoveryCopy", kOutputFolderNotPrivate});
    }
}

bool EngineClient::refusesOutput(const EngineFailure &failure) {
    return failure.code() == "destinationExists" || failure.details().destination;
}

void EngineClient::checkCreation(std::uint64_t sizeMiB, std::string_view filesystem,
                                 std::string_view label) {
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
    if (!bv_creation_label_valid(*row, label)) {
        throw EngineFailure("creation", kCreationRequestInvalid);
    }
}

void EngineClient::checkCreationOutput(const std::filesystem::path &output) {
    checkOutputWith(output, kCreationOutputTexts);
}

void EngineClient::checkCreationTarget(const std::filesystem::path &output, std::uint64_t sizeMiB,
                                       bool chunked) {
    checkOutputWith(output, kCreationOutputTexts, [&](const std::string &folder) {
        // A size checkCreation() refuses has no byte count to judge; a folder
        // whose figures cannot be read is left to the engine, which names
        // what fails.
        if (sizeMiB >= kSizeLimitMiB) {
            return;
        }
        const std::uint64_t size = sizeMiB * kMiB;
        std::uint64_t fileSizeLimit = 0;
        const bv_unique_fd at(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at && bv_filesystem_file_size_limit(at.get(), &fileSizeLimit) == 0 &&
            !bv_creation_size_fits(size, fileSizeLimit)) {
            throw EngineFailure("fileSize", kCreationFileTooLarge);
        }
        struct statvfs space {};
        if (statvfs(folder.c_str(), &space) == 0 &&
            !bv_creation_space_enough(space.f_bavail, space.f_frsize, size, chunked)) {
            throw EngineFailure("creation", kCreationSpaceShort);
        }
    });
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
