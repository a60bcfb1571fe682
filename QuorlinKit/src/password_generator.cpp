// Random passwords from letters, digits and optionally symbols, without modulo bias.
#include <string_view>

#include "kit_system.h"
#include "password_generator_internal.h"
#include "quorlin/engine_failure.h"
#include "quorlin/password_tools.h"

namespace quorlin {

namespace {

// 62 letters and digits, then 28 symbols: every character is one UTF-8 byte.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "!#$%&()*+,-./:;<=>?@[]^_{|}~";
constexpr std::size_t kPlainAlphabet = 62;
static_assert(kAlphabet.size() == 90);

// Wipes the batch buffer on every way out of the generator.
struct BatchWiper {
    SecretBytes &batch;
    ~BatchWiper() { batch.wipe(); }
};

}  // namespace

namespace detail {

SecretBytes generatePassword(std::int64_t length, std::int64_t limit, bool symbols,
                             const RandomSource &source, SecretBytes &batch) {
    if (length < 1 || length > PasswordGenerator::kMaxLength || length > limit) {
        throw EngineFailure("passwordLength",
                            "Choose a length within this cipher's password limit.");
    }
    const std::size_t alphabet = symbols ? kAlphabet.size() : kPlainAlphabet;
    // The largest multiple of the alphabet size that fits a byte: bytes at or
    // above it are discarded so that every character is equally likely
    // (248 for 62 characters, 180 for 90).
    const std::size_t bound = alphabet * (256 / alphabet);

    BatchWiper wiper{batch};
    SecretBytes password(static_cast<std::size_t>(length));
    std::size_t filled = 0;
    while (filled < password.size()) {
        if (!source(batch.bytes())) {
            throw EngineFailure("random",
                                "Linux could not generate secure random bytes. Try again.");
        }
        for (std::uint8_t byte : batch.bytes()) {
            if (byte < bound) {
                password.data()[filled++] = static_cast<std::uint8_t>(kAlphabet[byte % alphabet]);
                if (filled == password.size()) {
                    break;
                }
            }
        }
    }
    return password;
}

}  // namespace detail

SecretBytes PasswordGenerator::generate(std::int64_t length, std::int64_t limit, bool symbols) {
    SecretBytes batch(detail::kGeneratorBatch);
    return detail::generatePassword(length, limit, symbols, detail::secureRandom, batch);
}

std::optional<std::string_view> PasswordStrength::label() const {
    switch (score) {
        case 0:
        case 1:
            return "Weak";
        case 2:
            return "Fair";
        case 3:
            return "Strong";
        case 4:
            return "Very strong";
        default:
            return std::nullopt;
    }
}

}  // namespace quorlin
