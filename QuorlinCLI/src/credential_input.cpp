// Credential input: reading standard input within its limit, the terminal
// prompt, the three standard-input records, portable keyfile prompts, and the
// notice added to failures after a new keyfile was written.
#include "credential_input.h"

#include <array>
#include <string_view>

#include "quorlin/cancellation.h"
#include "quorlin/console_input.h"
#include "quorlin/credential_request.h"
#include "quorlin/engine_failure.h"
#include "quorlin/portable_keyfile.h"
#include "quorlin/secret_json.h"
#include "quorlin_command.h"

namespace quorlin::cli {

namespace {

const char *const kNoTerminal =
    "Could not read a password. Use --credentials-stdin for create or rekey, or "
    "--password-stdin for other credential operations without a terminal.";
const char *const kBadPassword = "Password input exceeds the limit or is not UTF-8.";
const char *const kBadNewPasswordRecord =
    "Expected a JSON object with newPassword and confirmation strings, up to 64 KiB.";
const char *const kBadRekeyRecord =
    "Expected a JSON object with password, newPassword, and confirmation strings, up to 64 KiB.";
const char *const kBadNetworkRecord =
    "Expected credential JSON with user, networkPassword and password; domain and systemKey "
    "are optional.";
const char *const kKeyfileCreation = "Use AES and a confirmed password for keyfile creation.";
const char *const kChooseKeyfile = "Choose a new local keyfile path.";
const char *const kPasswordAndKeyfile = "Enter both a password and a keyfile path.";
const char *const kKeyfileCopy =
    "Use AES and a confirmed new password for a portable keyfile copy.";
// Starts with a newline because keyfileFailure appends it directly to another message.
const char *const kKeyfileKept =
    "\nThe keyfile remains where you saved it. Choose a new keyfile location if you retry.";

// One record member: required members must be present as a text, optional
// ones may be missing or null (then empty); every text must be UTF-8.
SecretBytes takeMember(detail::SecretJsonObject &record, const std::string &key, bool required,
                       const char *failure) {
    auto found = record.secrets.find(key);
    if (found == record.secrets.end()) {
        if (required) {
            throw EngineFailure("credentials", failure);
        }
        return SecretBytes();
    }
    // The value is moved out before the erase, which destroys the entry and invalidates the
    // iterator. A member can therefore be taken only once from a record.
    SecretBytes value = std::move(found->second);
    record.secrets.erase(found);
    if (!isUtf8(value.view())) {
        throw EngineFailure("credentials", failure);
    }
    return value;
}

// Decodes the record's JSON object and hands its members to `take`; any
// failure of either becomes the record's own message. Every member not taken
// is wiped on the way out.
template <class Take>
void decodeRecord(std::span<const std::uint8_t> text, std::span<const std::string_view> keys,
                  const char *failure, Take take) {
    try {
        detail::SecretJsonObject record = detail::parseSecretObject(text, keys);
        take(record);
    } catch (const EngineFailure &error) {
        // A failure that already carries the record's message, as takeMember throws it, passes
        // unchanged. Any other EngineFailure, such as one from the parser with different wording,
        // is replaced by that message.
        if (error.code() == "credentials" && error.message() == failure) {
            throw;
        }
        // Callers thus see one code and one message per record kind, whatever was wrong with the
        // input.
        throw EngineFailure("credentials", failure);
    } catch (const std::bad_alloc &) {
        // bad_alloc derives from std::exception, so this handler must stand before the next one,
        // or running out of memory would be reported as a malformed record.
        throw;
    } catch (const std::exception &) {
        throw EngineFailure("credentials", failure);
    }
}

// For answers that are not secret: the result is an ordinary std::string, which does not wipe its
// memory. The callers here use it for keyfile paths only.
std::string promptText(const char *text) {
    SecretBytes answer = QuorlinCommand::prompt(text, kPromptLimit);
    return std::string(answer.view());
}

}  // namespace

// Leaves the encoding unchecked: readPasswordInput tests the whole text, and the record readers
// rely on takeMember to test each member.
SecretBytes QuorlinCommand::readInput(std::size_t limit) {
    return readStandardInput(limit);
}

SecretBytes QuorlinCommand::prompt(const char *text, std::size_t limit) {
    std::optional<SecretBytes> answer = readTerminalLine(text, limit);
    if (!answer) {
        throw EngineFailure("credentials", kNoTerminal);
    }
    // The limit counts bytes, not characters, and an answer of exactly that size is accepted. An
    // empty answer passes too, so callers that need text must check for it.
    if (answer->size() > limit || !isUtf8(answer->view())) {
        answer->wipe();
        throw EngineFailure("credentials", kBadPassword);
    }
    return std::move(*answer);
}

// Adds the keyfile notice to a failure when a new keyfile was written. Without one, or with a null
// pointer, the argument comes back untouched and the exception keeps its type.
std::exception_ptr QuorlinCommand::keyfileFailure(std::exception_ptr error, bool retained) {
    if (!retained || !error) {
        return error;
    }
    std::string code;
    std::string message;
    try {
        // Rethrowing is how the type behind an exception_ptr is found; the handlers below copy
        // code and message into the strings outside the try block.
        std::rethrow_exception(error);
    } catch (const OperationCancelled &) {
        code = "cancelled";
        message = "Operation cancelled.";
    } catch (const EngineFailure &failure) {
        code = failure.code();
        message = failure.message();
    } catch (const std::exception &other) {
        code = "keyfile";
        message = other.what();
    } catch (...) {
        code = "keyfile";
        message = "The operation failed.";
    }
    return std::make_exception_ptr(EngineFailure(code, message + kKeyfileKept));
}

// Call this once the operation has been prepared, since views taken from these four fields must
// not be used afterwards. The keyfiles and keyfileRetained are kept: runCreation still reads that
// flag if the engine run fails.
void CommandSecrets::dropPasswords() noexcept {
    password.reset();
    newPassword.reset();
    confirmation.reset();
    networkPassword.reset();
}

// nullopt means that no keyfile was given. The span owns nothing, so this object must keep its
// keyfile while the span is in use.
std::optional<std::span<const std::uint8_t>> CommandSecrets::keyfileBytes() const {
    if (!keyfile) {
        return std::nullopt;
    }
    return keyfile->bytes();
}

std::optional<std::span<const std::uint8_t>> CommandSecrets::newKeyfileBytes() const {
    if (!newKeyfile) {
        return std::nullopt;
    }
    return newKeyfile->bytes();
}

SecretBytes readPasswordInput() {
    SecretBytes input = QuorlinCommand::readInput(kPasswordInputLimit);
    if (!isUtf8(input.view())) {
        input.wipe();
        throw EngineFailure("credentials", kBadPassword);
    }
    // Removes one line end, as added by echo, and no more: "abc\n\n" becomes "abc\n", and a
    // carriage return before the newline stays. The empty test keeps size() - 1 from wrapping
    // around.
    if (!input.empty() && input.data()[input.size() - 1] == '\n') {
        input.truncate(input.size() - 1);
    }
    return input;
}

// Checks presence and encoding only; the two passwords are not compared here. A failure at
// confirmation leaves newPassword already filled in secrets.
void decodeNewPasswordRecord(std::span<const std::uint8_t> text, CommandSecrets &secrets) {
    static constexpr std::array<std::string_view, 2> kKeys{"newPassword", "confirmation"};
    decodeRecord(text, kKeys, kBadNewPasswordRecord, [&](detail::SecretJsonObject &record) {
        secrets.newPassword = takeMember(record, "newPassword", true, kBadNewPasswordRecord);
        secrets.confirmation = takeMember(record, "confirmation", true, kBadNewPasswordRecord);
    });
}

void decodeRekeyRecord(std::span<const std::uint8_t> text, CommandSecrets &secrets) {
    static constexpr std::array<std::string_view, 3> kKeys{"password", "newPassword",
                                                           "confirmation"};
    decodeRecord(text, kKeys, kBadRekeyRecord, [&](detail::SecretJsonObject &record) {
        secrets.password = takeMember(record, "password", true, kBadRekeyRecord);
        secrets.newPassword = takeMember(record, "newPassword", true, kBadRekeyRecord);
        secrets.confirmation = takeMember(record, "confirmation", true, kBadRekeyRecord);
    });
}

void decodeNetworkRecord(std::span<const std::uint8_t> text, CommandSecrets &secrets) {
    static constexpr std::array<std::string_view, 5> kKeys{"user", "domain", "networkPassword",
                                                           "password", "systemKey"};
    decodeRecord(text, kKeys, kBadNetworkRecord, [&](detail::SecretJsonObject &record) {
        secrets.user = takeMember(record, "user", true, kBadNetworkRecord);
        // A missing domain or systemKey becomes an empty value, so later code cannot tell it from
        // one given as an empty string.
        secrets.domain = takeMember(record, "domain", false, kBadNetworkRecord);
        secrets.networkPassword = takeMember(record, "networkPassword", true, kBadNetworkRecord);
        secrets.password = takeMember(record, "password", true, kBadNetworkRecord);
        secrets.systemKey = takeMember(record, "systemKey", false, kBadNetworkRecord);
    });
}

// The input is wiped when it goes out of scope, decoded or not.
void readNewPasswordRecord(CommandSecrets &secrets) {
    // The temporary returned by readInput lives until the end of this full statement, which keeps
    // the span valid during decoding. Storing only the span in a variable first would leave it
    // dangling.
    decodeNewPasswordRecord(QuorlinCommand::readInput(kCredentialsInputLimit).bytes(), secrets);
}

void readRekeyRecord(CommandSecrets &secrets) {
    decodeRekeyRecord(QuorlinCommand::readInput(kCredentialsInputLimit).bytes(), secrets);
}

void readNetworkRecord(CommandSecrets &secrets) {
    decodeNetworkRecord(QuorlinCommand::readInput(kCredentialsInputLimit).bytes(), secrets);
}

void readContainerPassword(bool fromInput, CommandSecrets &secrets) {
    secrets.password = fromInput ? readPasswordInput()
                                 : QuorlinCommand::prompt(
                                       "Password (empty for an unencrypted image): ", kPromptLimit);
}

// The record can supply a system key, but the prompts never ask for one, so systemKey keeps its
// initial value on the terminal path.
void readNetworkCredentials(bool fromInput, CommandSecrets &secrets) {
    if (fromInput) {
        readNetworkRecord(secrets);
        return;
    }
    secrets.user = QuorlinCommand::prompt("SMB account: ", kPromptLimit);
    secrets.domain = QuorlinCommand::prompt("SMB domain (optional): ", kPromptLimit);
    secrets.networkPassword = QuorlinCommand::prompt("SMB password: ", kNetworkPasswordPromptLimit);
    secrets.password = QuorlinCommand::prompt("Container password: ", kPromptLimit);
}

// Needs secrets.password to be filled first, as mount does through readContainerPassword. The
// password is judged only after the path prompt, so an unusable password and an empty path share
// one message.
void readExistingKeyfile(CommandSecrets &secrets) {
    const std::string path = promptText("Keyfile path: ");
    if (!CredentialRequest::validPassword(secrets.password.view(),
                                          CredentialRequest::kPasswordLimit) ||
        path.empty()) {
        throw EngineFailure("keyfile", kPasswordAndKeyfile);
    }
    secrets.keyfile = PortableKeyfile::read(path);
}

void createReplacementKeyfile(CommandSecrets &secrets, std::uint32_t outputAlgorithm,
                              const std::string &newFile) {
    // Everything is checked before the prompt, so a refused request neither asks for a path nor
    // writes a keyfile.
    if (!CredentialRequest::validPassword(secrets.newPassword.view(),
                                          CredentialRequest::kPasswordLimit) ||
        !CredentialRequest::passwordsMatch(secrets.newPassword.view(),
                                           secrets.confirmation.view()) ||
        outputAlgorithm != CredentialRequest::kKeyfileAlgorithm) {
        throw EngineFailure("usage", kKeyfileCopy);
    }
    const std::string path =
        promptText("Replacement keyfile path (empty to keep the current keyfile): ");
    // An empty path is a valid choice here, unlike in createNewKeyfile: newKeyfile and
    // keyfileRetained stay as they were.
    if (path.empty()) {
        return;
    }
    secrets.newKeyfile = PortableKeyfile::create(path, newFile);
    // Set only after create has returned. If create throws, the flag is unchanged and
    // keyfileFailure does not claim on its account that a keyfile was kept.
    secrets.keyfileRetained = true;
}

// Must run while newPassword and confirmation are still held, so before dropPasswords. The
// algorithm, the password and its confirmation are all checked before a file is created.
void createNewKeyfile(CommandSecrets &secrets, std::uint32_t algorithm, const std::string &output) {
    if (algorithm != CredentialRequest::kKeyfileAlgorithm ||
        !CredentialRequest::validPassword(secrets.newPassword.view(),
                                          CredentialRequest::kPasswordLimit) ||
        !CredentialRequest::passwordsMatch(secrets.newPassword.view(),
                                           secrets.confirmation.view())) {
        throw EngineFailure("usage", kKeyfileCreation);
    }
    const std::string path = promptText("New keyfile path: ");
    if (path.empty()) {
        throw EngineFailure("keyfile", kChooseKeyfile);
    }
    secrets.newKeyfile = PortableKeyfile::create(path, output);
    secrets.keyfileRetained = true;
}

}  // namespace quorlin::cli
