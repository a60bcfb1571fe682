// The password editor's tools: random password generation and zxcvbn strength
// estimates.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorlin/secret_bytes.h"

namespace quorlin {

// A strength rating: zxcvbn's score (0 to 4) and one suggestion for the user.
struct PasswordStrength {
    int score = 0;
    std::string hint;

    // "Weak", "Weak", "Fair", "Strong", "Very strong" for scores 0 to 4;
    // nothing for any other score (which no estimate produces).
    std::optional<std::string_view> label() const;

    bool operator==(const PasswordStrength &) const = default;
};

namespace PasswordGenerator {

// The longest password that is ever generated, in characters (= bytes).
inline constexpr std::int64_t kMaxLength = 128;

// A random password of `length` characters from the 62 letters and digits, or
// from those and 28 symbols, every character equally likely. `limit` is the
// cipher's password limit in bytes. Throws EngineFailure "passwordLength" when
// the length is outside 1 to 128 or above the limit, and "random" when the
// system's random source fails. The password is returned in secret memory.
SecretBytes generate(std::int64_t length, std::int64_t limit, bool symbols);

}  // namespace PasswordGenerator

// Rates passwords with zxcvbn running in JavaScriptCore. The script is read
// once per estimator and evaluated in a fresh context for every password, so
// no password survives in a long-lived script context. Calls are serialised.
class PasswordEstimator {
  public:
    // Longest password that is estimated, in UTF-8 bytes.
    static constexpr std::size_t kMaxPasswordBytes = 128;
    // Hint when zxcvbn has no suggestion.
    static constexpr std::string_view kDefaultHint = "Use a unique password for this container.";

    // The process's estimator, created on first use; it loads "zxcvbn.js" from
    // the directory of the running executable (symbolic links resolved).
    static PasswordEstimator &shared();

    // An estimator that loads its script from `scriptPath`.
    explicit PasswordEstimator(std::string scriptPath);
    PasswordEstimator(const PasswordEstimator &) = delete;
    PasswordEstimator &operator=(const PasswordEstimator &) = delete;

    // zxcvbn's score and first suggestion, or nothing: for an empty password,
    // one over 128 bytes, one containing a zero byte or invalid UTF-8, when the
    // script cannot be loaded, or when it fails or answers out of shape.
    // Never throws.
    std::optional<PasswordStrength> estimate(std::string_view password) noexcept;

    // True once the script has been read (it is then kept for later calls).
    bool scriptLoaded() const;

  private:
    std::optional<PasswordStrength> estimateLocked(std::string_view password);

    mutable std::mutex mutex_;
    std::string scriptPath_;
    std::optional<std::string> script_;
};

}  // namespace quorlin
