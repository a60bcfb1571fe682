// The kit's checks of credentials before they are encoded, and the encoding
// itself through the wire contract's writers, directly in locked, wiped memory.
#include "quorlin/credential_request.h"

#include <cstring>

#include "quorlin/engine_failure.h"
#include "xqm/credential_request.h"
#include "xqm/network_messages.h"

namespace quorlin {

// The public header keeps its own numbers so that the kit's users need nothing
// but the kit; they are the wire's.
static_assert(CredentialRequest::kAutomaticAlgorithm == BV_CIPHER_AUTOMATIC);
// validPassword() measures bytes, so this limit must be the wire's byte limit. Were the two to
// drift apart, the kit would refuse passwords the wire allows or pass longer ones on to the
// writers.
static_assert(CredentialRequest::kPasswordLimit == BV_PASSWORD_MAX);
// A credential field carries the keyfile as a bare pointer with no length, so encodeKeyfile()
// comparing sizes with this constant is what ties the caller's bytes to the size the wire expects.
static_assert(CredentialRequest::kKeyfileSize == BV_KEYFILE_SECRET_SIZE);
static_assert(CredentialRequest::kKeyfileAlgorithm == BV_CIPHER_AES_XTS);
static_assert(CredentialRequest::kNetworkPasswordLimit == BV_NETWORK_PASSWORD_MAX);

namespace {

// encodeNetwork() tests both the account and the domain against this one limit, which the
// assertion below allows only while the wire's two limits are equal.
constexpr std::size_t kNetworkNameLimit = BV_NETWORK_USER_MAX;
static_assert(BV_NETWORK_DOMAIN_MAX == kNetworkNameLimit);

const char kCredentialsMessage[] =
    "Use a password of at most 4096 UTF-8 bytes and a system key of 14 hexadecimal digits.";
const char kNewPasswordMessage[] =
    "Enter and confirm the same nonempty new password, up to 4096 UTF-8 bytes.";
const char kKeyfileMessage[] = "Use a nonempty password and a 32-byte keyfile in Brimvale Pro.";
const char kNetworkMessage[] =
    "Enter the SMB account and password, and the container password. Account and domain allow 255 "
    "UTF-8 bytes; SMB passwords allow 8192 bytes.";

// The view carries its own length, so a zero byte in the middle or at the end is found, where a C
// string would simply end there.
bool hasZeroByte(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Automatic is accepted beside whatever bv_data_cipher() accepts, and is encoded as it stands: no
// cipher is chosen in its place here.
bool dataAlgorithm(std::uint32_t algorithm) {
    return algorithm == BV_CIPHER_AUTOMATIC || bv_data_cipher(algorithm);
}

// The field borrows the bytes of `text`, which must stay alive until write() returns. The cast to
// 32 bits relies on the caller having checked the length first.
bv_credential_field textField(std::string_view text) {
    return {text.data(), static_cast<std::uint32_t>(text.size()), nullptr};
}

// Without a keyfile the field is wholly empty and `password` is dropped; encodeKeyfile() has by
// then required it to be empty. With one, only the pointer is passed on, so the keyfile's size
// must already be checked.
bv_credential_field keyfileField(std::string_view password,
                                 std::optional<std::span<const std::uint8_t>> keyfile) {
    if (!keyfile) {
        return {nullptr, 0, nullptr};
    }
    return {password.data(), static_cast<std::uint32_t>(password.size()), keyfile->data()};
}

// The request in a secret buffer of exactly its size.
SecretBytes write(const bv_credential_request_parts &parts) {
    SecretBytes block(bv_credential_request_size(&parts));
    bv_credential_request_write(&parts, block.data(), block.size());
    return block;
}

// Current password, system key and algorithm, as every password kind checks them.
void checkPasswordCredentials(std::string_view password, std::string_view systemKey,
                              std::uint32_t algorithm) {
    // validPassword() refuses an empty password, so the empty one is let through before it is
    // asked: creation has no current password, and prepareCreate() passes "" to encodeRekey().
    const bool passwordOk = password.empty() || CredentialRequest::validPassword(
                                                    password, CredentialRequest::kPasswordLimit);
    if (!passwordOk || !CredentialRequest::validSystemKey(systemKey) || !dataAlgorithm(algorithm)) {
        throw EngineFailure("credentials", kCredentialsMessage);
    }
}

}  // namespace

// Lengths are in bytes, so a two-byte UTF-8 character counts twice: at a limit of 4096, 4096 bytes
// pass and 4097 do not. A negative limit is ruled out before the cast, which would turn -1 into
// 2^64 - 1 and let every length pass.
bool CredentialRequest::validPassword(std::string_view password, std::int64_t limit) {
    return !password.empty() && limit >= 0 &&
           password.size() <= static_cast<std::uint64_t>(limit) && !hasZeroByte(password);
}

// Compares bytes without Unicode normalization, so an accented letter typed as one code point
// differs from the same letter built of two. Two empty texts match, which is why encodeRekey()
// also calls validPassword().
bool CredentialRequest::passwordsMatch(std::string_view a, std::string_view b) {
    return a == b;
}

// An empty key means that none is used and is valid. Any other must have the exact length and
// consist of hexadecimal digits of either case; separators and a "0x" prefix are refused.
bool CredentialRequest::validSystemKey(std::string_view systemKey) {
    if (systemKey.empty()) {
        return true;
    }
    if (systemKey.size() != BV_SYSTEM_KEY_LENGTH) {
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
    return write({BV_CREDENTIAL_PASSWORD, algorithm, textField(password), textField(systemKey),
                  textField({})});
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
    // The confirmation ends its work in the check above: only the new password is encoded.
    return write({BV_CREDENTIAL_REKEY, algorithm, textField(password), textField(systemKey),
                  textField(newPassword)});
}

// Four cases: a current keyfile alone makes a plain keyfile request; a current and a new one make
// a new-keyfile request; a new one alone, with an empty current password, makes the same kind with
// an empty first field, as prepareCreate() needs; neither is refused.
SecretBytes CredentialRequest::encodeKeyfile(
    std::string_view password, std::optional<std::span<const std::uint8_t>> keyfile,
    std::optional<std::string_view> newPassword,
    std::optional<std::span<const std::uint8_t>> newKeyfile, std::uint32_t algorithm) {
    // Always throws, and the code after each call depends on that: later lines read the optionals
    // and spans without testing them again.
    const auto fail = [] { throw EngineFailure("credentials", kKeyfileMessage); };
    if (keyfile) {
        if (keyfile->size() != kKeyfileSize || !validPassword(password, kPasswordLimit)) {
            fail();
        }
    } else if (!newKeyfile || !password.empty()) {
        fail();
    }
    if (newKeyfile) {
        // The order matters: `newPassword` is known to be set before it is dereferenced.
        if (newKeyfile->size() != kKeyfileSize || !newPassword ||
            !validPassword(*newPassword, kPasswordLimit)) {
            fail();
        }
    } else if (newPassword) {
        // Refusing a new password without a new keyfile leaves the two either both set or both
        // absent, so `withNew` below can stand for the pair.
        fail();
    }
    // Portable keyfiles work only with AES-256-XTS.
    if (algorithm != kAutomaticAlgorithm && algorithm != BV_CIPHER_AES_XTS) {
        fail();
    }
    // Keyfile requests carry no system key.
    const bool withNew = newPassword.has_value();
    return write({withNew ? BV_CREDENTIAL_NEW_KEYFILE : BV_CREDENTIAL_KEYFILE, algorithm,
                  keyfileField(password, keyfile), textField({}),
                  withNew ? keyfileField(*newPassword, newKeyfile) : textField({})});
}

SecretBytes CredentialRequest::encodeNetwork(std::string_view user, std::string_view domain,
                                             std::string_view networkPassword,
                                             std::string_view password,
                                             std::string_view systemKey) {
    // The inner request lives in its own secret buffer, zeroed when this
    // function returns or throws.
    const SecretBytes request = encode(password, systemKey, BV_CIPHER_AES_XTS);
    // encode() has already run, so a malformed system key or an overlong container password is
    // reported with its message, before the SMB account is looked at. An empty container password
    // passes encode() and is refused only by the check below.
    const bool userOk = !user.empty() && user.size() <= kNetworkNameLimit && !hasZeroByte(user);
    // Unlike the account, the domain may be empty.
    const bool domainOk = domain.size() <= kNetworkNameLimit && !hasZeroByte(domain);
    const bool networkPasswordOk = validPassword(networkPassword, kNetworkPasswordLimit);
    if (!userOk || !domainOk || !networkPasswordOk || !validPassword(password, kPasswordLimit)) {
        throw EngineFailure("credentials", kNetworkMessage);
    }
    const bv_network_account account{user.data(),
                                     static_cast<std::uint32_t>(user.size()),
                                     domain.data(),
                                     static_cast<std::uint32_t>(domain.size()),
                                     networkPassword.data(),
                                     static_cast<std::uint32_t>(networkPassword.size())};
    // This size covers the account part alone and is also the offset of the inner request: with
    // 100 bytes of account and 60 of request, the frame has 160 bytes and the request starts at
    // byte 100.
    const std::size_t frameSize = bv_network_frame_size(&account);
    SecretBytes frame(frameSize + request.size());
    bv_network_frame_write(&account, frame.data(), frameSize);
    std::memcpy(frame.data() + frameSize, request.data(), request.size());
    return frame;
}

}  // namespace quorlin
