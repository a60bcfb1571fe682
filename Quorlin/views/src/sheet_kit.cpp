/*
 * Implements the services that sheets need by passing each request on to the engine, the portable
 * key file functions, the strength estimator or the password generator. The class adds little
 * logic of its own: it holds the engine and an optional estimator, and results go straight back to
 * the caller.
 */
#include "quorlin_views/sheet_kit.h"

#include "quorlin/portable_keyfile.h"

namespace quorlin::views {

SheetKit::~SheetKit() = default;

EngineSheetKit::EngineSheetKit(std::optional<std::filesystem::path> engine,
                               PasswordEstimator *estimator)
    : engine_(std::move(engine)), estimator_(estimator) {}

CreationOptions EngineSheetKit::creationOptions(Cancellation *cancellation) {
    return engine_.creationOptions(cancellation);
}

std::vector<ImagingDevice> EngineSheetKit::imagingDevices(Cancellation *cancellation) {
    return engine_.imagingDevices(cancellation);
}

// Tests the credentials by running the engine's verify operation on the file. The container
// information that run() returns is the result, so there is no separate yes or no answer.
ContainerInfo EngineSheetKit::checkPassword(const std::string &file, std::string_view password,
                                            std::string_view systemKey, std::uint32_t algorithm,
                                            Cancellation *cancellation) {
    EngineOperationArguments arguments;
    arguments.operation = EngineOperation::verify;
    arguments.file = file;
    arguments.password = password;
    arguments.systemKey = systemKey;
    arguments.algorithm = algorithm;
    arguments.outputAlgorithm = CredentialRequest::kKeyfileAlgorithm;
    return engine_.run(arguments, cancellation);
}

SecretBytes EngineSheetKit::readKeyfile(const std::string &path) {
    return PortableKeyfile::read(path);
}

SecretBytes EngineSheetKit::createKeyfile(const std::string &path,
                                          const std::string &distinctFrom) {
    return PortableKeyfile::create(path, distinctFrom);
}

std::optional<PasswordStrength> EngineSheetKit::estimate(std::string_view password) {
    // Without an estimator given at construction, the shared one is used. One that was given is
    // not owned here and must outlive the kit.
    return (estimator_ != nullptr ? *estimator_ : PasswordEstimator::shared()).estimate(password);
}

SecretBytes EngineSheetKit::generatePassword(std::int64_t length, std::int64_t limit,
                                             bool symbols) {
    return PasswordGenerator::generate(length, limit, symbols);
}

}  // namespace quorlin::views
