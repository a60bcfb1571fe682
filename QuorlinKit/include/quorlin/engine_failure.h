// The one error type of the client kit, the app, the tool and the service.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorlin {

// A stretch of an image, in bytes.
struct ImageRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    // {"offset":N,"length":N}; both keys required on decode.
    static ImageRange fromJson(const nlohmann::json &value);
    nlohmann::json toJson() const;
    bool operator==(const ImageRange &) const = default;
};

// A short lowerCamelCase code that callers may test ("credentials", "usage",
// "cancelled", ...) and one user-facing message. The message alone is what a
// user is shown; there is no separate reason or recovery text.
class EngineFailure : public std::exception {
  public:
    // What some failures say beyond their code and message.
    struct Details {
        // The failure is the file the operation writes (its folder, its room,
        // its writes, its publishing, or a new container that does not
        // verify), not the container it reads.
        bool destination = false;
        // An export that wrote damaged data as zeros (code "damaged"): those
        // ranges of the image it published.
        std::vector<ImageRange> damagedRanges;

        bool operator==(const Details &) const = default;
    };

    EngineFailure(std::string code, std::string message)
        : code_(std::move(code)), message_(std::move(message)) {}
    EngineFailure(std::string code, std::string message, Details details)
        : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {}

    const std::string &code() const noexcept { return code_; }
    const std::string &message() const noexcept { return message_; }
    const std::string &description() const noexcept { return message_; }
    const char *what() const noexcept override { return message_.c_str(); }
    const Details &details() const noexcept { return details_; }

    bool operator==(const EngineFailure &other) const {
        return code_ == other.code_ && message_ == other.message_ && details_ == other.details_;
    }

    // {"code":CODE,"message":MESSAGE}, with "damagedRanges":[...] only where
    // there are any; code and message required on decode. Whether the
    // failure is the destination's is the engine's word to this process
    // alone: documents and replies do not carry it.
    static EngineFailure fromJson(const nlohmann::json &value);
    nlohmann::json toJson() const;

  private:
    std::string code_;
    std::string message_;
    Details details_;
};

}  // namespace quorlin
