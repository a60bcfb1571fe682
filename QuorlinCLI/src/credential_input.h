// The secrets a command gathers: from terminal prompts, one password on
// standard input, or one JSON record on standard input, and the portable
// keyfiles asked for at the terminal. Every slot is locked, wiped memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quorlin/credential_request.h"
#include "quorlin/secret_bytes.h"

namespace quorlin::cli {

// Input limits in bytes.
inline constexpr std::size_t kPromptLimit = CredentialRequest::kPasswordLimit;
inline constexpr std::size_t kNetworkPasswordPromptLimit = CredentialRequest::kNetworkPasswordLimit;
// One password of at most 4096 bytes and its line feed.
inline constexpr std::size_t kPasswordInputLimit = CredentialRequest::kPasswordLimit + 1;
inline constexpr std::size_t kCredentialsInputLimit = 65536;

// The secret slots of one command; all start empty and are wiped when the
// command ends, however it ends.
struct CommandSecrets {
    SecretBytes password;
    SecretBytes newPassword;
    SecretBytes confirmation;
    // Network commands only.
    SecretBytes user;
    SecretBytes domain;
    SecretBytes networkPassword;
    SecretBytes systemKey;
    // The 32-byte payloads of the current and the new portable keyfile.
    std::optional<SecretBytes> keyfile;
    std::optional<SecretBytes> newKeyfile;
    // True once this command has written a new keyfile file.
    bool keyfileRetained = false;

    // The password slots become empty (after the kit has encoded them).
    void dropPasswords() noexcept;

    std::optional<std::span<const std::uint8_t>> keyfileBytes() const;
    std::optional<std::span<const std::uint8_t>> newKeyfileBytes() const;
};

// --password-stdin: one password; a single trailing line feed is removed.
SecretBytes readPasswordInput();

// --credentials-stdin records, each into the command's slots.
// {"newPassword", "confirmation"}: create and image.
void readNewPasswordRecord(CommandSecrets &secrets);
// {"password", "newPassword", "confirmation"}: the commands that make a new
// encrypted copy of an existing container or import one.
void readRekeyRecord(CommandSecrets &secrets);
// {"user", "domain"?, "networkPassword", "password", "systemKey"?}: network
// commands; a missing optional member is an empty text.
void readNetworkRecord(CommandSecrets &secrets);

// The decoders behind the three readers, for text already read.
void decodeNewPasswordRecord(std::span<const std::uint8_t> text, CommandSecrets &secrets);
void decodeRekeyRecord(std::span<const std::uint8_t> text, CommandSecrets &secrets);
void decodeNetworkRecord(std::span<const std::uint8_t> text, CommandSecrets &secrets);

// The keyfile of an existing container: "Keyfile path: " at the terminal,
// then the file's 32 bytes.
void readExistingKeyfile(CommandSecrets &secrets);
// A rekey or convert with a keyfile: checks the new credentials and the
// output cipher, then asks for a replacement keyfile path and creates the
// keyfile there unless the answer is empty. `newFile` is the copy's path.
void createReplacementKeyfile(CommandSecrets &secrets, std::uint32_t outputAlgorithm,
                              const std::string &newFile);
// A new keyfile container: checks the new password and the cipher, then asks
// for the new keyfile's path and creates the keyfile, whose payload becomes
// `newKeyfile`. `output` is the new container's path.
void createNewKeyfile(CommandSecrets &secrets, std::uint32_t algorithm, const std::string &output);

}  // namespace quorlin::cli
