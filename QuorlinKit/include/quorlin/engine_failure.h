// The one error type of the client kit, the app, the tool and the service.
#pragma once

#include <exception>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorlin {

// A short lowerCamelCase code that callers may test ("credentials", "usage",
// "cancelled", ...) and one user-facing message. The message alone is what a
// user is shown; there is no separate reason or recovery text.
class EngineFailure : public std::exception {
  public:
    EngineFailure(std::string code, std::string message)
        : code_(std::move(code)), message_(std::move(message)) {}

    const std::string &code() const noexcept { return code_; }
    const std::string &message() const noexcept { return message_; }
    const std::string &description() const noexcept { return message_; }
    const char *what() const noexcept override { return message_.c_str(); }

    bool operator==(const EngineFailure &other) const {
        return code_ == other.code_ && message_ == other.message_;
    }

    // {"code":CODE,"message":MESSAGE}; both keys required on decode.
    static EngineFailure fromJson(const nlohmann::json &value);
    nlohmann::json toJson() const;

  private:
    std::string code_;
    std::string message_;
};

}  // namespace quorlin
