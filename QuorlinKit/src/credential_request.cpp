// Credential request and network credential frame encoders, all built
// directly in locked, wiped memory.
#include "quorlin/credential_request.h"

#include <cstring>

#include "quorlin/engine_failure.h"

namespace quorlin {

namespace {

constexpr std::uint32_t kNetworkCipher = 9;  // AES-256-XTS
constexpr std::size_t kSystemKeyLength = 14;
constexpr std::size_t kNetworkNameLimit = 255;
constexpr std::size_t kNetworkPasswordLimit = 8192;

const char kCredentialsMessage[] =
    "Use a password of at most 4096 UTF-8 bytes and a system key of 14 hexadecimal digits.";
const char kNewPasswordMessage[] =
    "Enter and confirm the same nonempty new password, up to 4096 UTF-8 bytes.";
const char kKeyfileMessage[] = "Use a nonempty password and a 32-byte keyfile in Brimvale Pro.";
const char kNetworkMessage[] =
    "Enter the SMB account and password, and the container password. Account and domain allow 255 "
    "UTF-8 bytes; SMB passwords allow 8192 bytes.";

bool hasZeroByte(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool dataAlgorithm(std::uint32_t algorithm) {
    return algorithm == CredentialRequest::kAutomaticAlgorithm || algorithm == 1 ||
           algorithm == 8 || algorithm == 9 || algorithm == 10;
}

// Sequential little-endian writer into a block sized exactly beforehand.
class BlockWriter {
  public:
    explicit BlockWriter(SecretBytes &block) : block_(block) {}

    void u32(std::uint64_t value) {
        const auto v = static_cast<std::uint32_t>(value);
        const std::uint8_t bytes[4] = {
            static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        raw(bytes, 4);
    }
    void byte(std::uint8_t value) { raw(&value, 1); }
    void text(std::string_view value) { raw(value.data(), value.size()); }
    void bytes(std::span<const std::uint8_t> value) { raw(value.data(), value.size()); }
    std::size_t offset() const { return offset_; }

  private:
    void raw(const void *data, std::size_t length) {
        if (length != 0) {
            std::memcpy(block_.data() + offset_, data, length);
            offset_ += length;
        }
    }
    SecretBytes &block_;
    std::size_t offset_ = 0;
};

// Current password, system key and algorithm, as every password kind checks them.
void checkPasswordCredentials(std::string_view password, std::string_view systemKey,
                              std::uint32_t algorithm) {
    const bool passwordOk = password.empty() || CredentialRequest::validPassword(
                                                    password, CredentialRequest::kPasswordLimit);
    if (!passwordOk || !CredentialRequest::validSystemKey(systemKey) || !dataAlgorithm(algorithm)) {
        throw EngineFailure("credentials", kCredentialsMessage);
    }
}

// Keyfile payload: byte 1, the password's length, the password, the 32 keyfile bytes.
std::size_t keyfilePayloadLength(std::string_view password) {
    return 1 + 4 + password.size() + 32;
}

void writeKeyfilePayload(BlockWriter &w, std::string_view password,
                         std::span<const std::uint8_t> keyfile) {
    w.byte(1);
    w.u32(password.size());
    w.text(password);
    w.bytes(keyfile);
}

}  // namespace

bool CredentialRequest::validPassword(std::string_view password, std::int64_t limit) {
    return !password.empty() && limit >= 0 &&
           password.size() <= static_cast<std::uint64_t>(limit) && !hasZeroByte(password);
}

bool CredentialRequest::passwordsMatch(std::string_view a, std::string_view b) {
    return a == b;
}

bool CredentialRequest::validSystemKey(std::string_view systemKey) {
    if (systemKey.empty()) {
        return true;
    }
    if (systemKey.size() != kSystemKeyLength) {
        return false;
    }
    for (char c : systemKey) {
        if (!isHexDigit(c)) {
            return false;
        }
    }
    return true;
}

SecretBytes CredentialRequest::encode(std::string_view password, std::string_view systemKey,
                                      std::uint32_t algorithm) {
    checkPasswordCredentials(password, systemKey, algorithm);
    SecretBytes block(16 + password.size() + systemKey.size());
    BlockWriter w(block);
    w.u32(1);
    w.u32(algorithm);
    w.u32(password.size());
    w.u32(systemKey.size());
    w.text(password);
    w.text(systemKey);
    return block;
}

SecretBytes CredentialRequest::encodeRekey(std::string_view password, std::string_view newPassword,
                                           std::string_view confirmation,
                                           std::string_view systemKey, std::uint32_t algorithm) {
    // The new password is checked first, so a request whose new and current
    // credentials are both wrong reports the new password.
    if (!validPassword(newPassword, kPasswordLimit) || !passwordsMatch(newPassword, confirmation)) {
        throw EngineFailure("newPassword", kNewPasswordMessage);
    }
    checkPasswordCredentials(password, systemKey, algorithm);
    SecretBytes block(20 + password.size() + systemKey.size() + newPassword.size());
    BlockWriter w(block);
    w.u32(2);
    w.u32(algorithm);
    w.u32(password.size());
    w.u32(systemKey.size());
    w.u32(newPassword.size());
    w.text(password);
    w.text(systemKey);
    w.text(newPassword);
    return block;
}

SecretBytes CredentialRequest::encodeKeyfile(
    std::string_view password, std::optional<std::span<const std::uint8_t>> keyfile,
    std::optional<std::string_view> newPassword,
    std::optional<std::span<const std::uint8_t>> newKeyfile, std::uint32_t algorithm) {
    const auto fail = [] { throw EngineFailure("credentials", kKeyfileMessage); };
    if (keyfile) {
        if (keyfile->size() != kKeyfileSize || !validPassword(password, kPasswordLimit)) {
            fail();
        }
    } else if (!newKeyfile || !password.empty()) {
        fail();
    }
    if (newKeyfile) {
        if (newKeyfile->size() != kKeyfileSize || !newPassword ||
            !validPassword(*newPassword, kPasswordLimit)) {
            fail();
        }
    } else if (newPassword) {
        fail();
    }
    // Portable keyfiles work only with AES-256-XTS.
    if (algorithm != kAutomaticAlgorithm && algorithm != 9) {
        fail();
    }

    const bool withNew = newPassword.has_value();
    const std::size_t current = keyfile ? keyfilePayloadLength(password) : 0;
    const std::size_t next = withNew ? keyfilePayloadLength(*newPassword) : 0;
    SecretBytes block((withNew ? 20 : 16) + current + next);
    BlockWriter w(block);
    w.u32(withNew ? 4 : 3);
    w.u32(algorithm);
    w.u32(current);
    w.u32(0);  // keyfile requests carry no system key
    if (withNew) {
        w.u32(next);
    }
    if (keyfile) {
        writeKeyfilePayload(w, password, *keyfile);
    }
    if (withNew) {
        writeKeyfilePayload(w, *newPassword, *newKeyfile);
    }
    return block;
}

SecretBytes CredentialRequest::encodeNetwork(std::string_view user, std::string_view domain,
                                             std::string_view networkPassword,
                                             std::string_view password,
                                             std::string_view systemKey) {
    // The inner request lives in its own secret buffer, zeroed when this
    // function returns or throws.
    const SecretBytes request = encode(password, systemKey, kNetworkCipher);
    const bool userOk = !user.empty() && user.size() <= kNetworkNameLimit && !hasZeroByte(user);
    const bool domainOk = domain.size() <= kNetworkNameLimit && !hasZeroByte(domain);
    const bool networkPasswordOk = validPassword(networkPassword, kNetworkPasswordLimit);
    if (!userOk || !domainOk || !networkPasswordOk || !validPassword(password, kPasswordLimit)) {
        throw EngineFailure("credentials", kNetworkMessage);
    }
    SecretBytes frame(16 + user.size() + domain.size() + networkPassword.size() + request.size());
    BlockWriter w(frame);
    w.text("BVN1");
    w.u32(user.size());
    w.u32(domain.size());
    w.u32(networkPassword.size());
    w.text(user);
    w.text(domain);
    w.text(networkPassword);
    w.bytes(request.bytes());
    return frame;
}

}  // namespace quorlin
