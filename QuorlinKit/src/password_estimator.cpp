// Password strength estimates from zxcvbn, evaluated in a fresh JavaScriptCore
// context per call (platform/javascript.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "kit_system.h"
#include "platform/javascript.h"
#include "quorlin/console_input.h"
#include "quorlin/password_tools.h"

namespace quorlin {

namespace {

// Reads a whole file as text; nothing when it cannot be opened or read.
std::optional<std::string> readText(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// Closes a JavaScriptCore call, and with it its context, on every path.
struct CallCloser {
    void operator()(bv_js_call *call) const noexcept { bv_js_call_close(call); }
};
using Call = std::unique_ptr<bv_js_call, CallCloser>;

// "zxcvbn.js" beside the running executable; an empty path (which never
// opens) when the executable cannot be found.
std::string scriptBesideExecutable() {
    std::string directory = detail::executableDirectory();
    return directory.empty() ? std::string() : directory + "/zxcvbn.js";
}

}  // namespace

PasswordEstimator &PasswordEstimator::shared() {
    // The one process-wide estimator, created on first use (thread-safe static).
    static PasswordEstimator instance(scriptBesideExecutable());
    return instance;
}

PasswordEstimator::PasswordEstimator(std::string scriptPath) : scriptPath_(std::move(scriptPath)) {}

bool PasswordEstimator::scriptLoaded() const {
    std::lock_guard lock(mutex_);
    return script_.has_value();
}

std::optional<PasswordStrength> PasswordEstimator::estimate(std::string_view password) noexcept {
    try {
        std::lock_guard lock(mutex_);
        return estimateLocked(password);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<PasswordStrength> PasswordEstimator::estimateLocked(std::string_view password) {
    if (password.empty() || password.size() > kMaxPasswordBytes ||
        password.find('\0') != std::string_view::npos || !isUtf8(password)) {
        return std::nullopt;
    }
    if (!script_) {
        // Nothing is cached on failure, so a script put in place later is found.
        script_ = readText(scriptPath_);
        if (!script_) {
            return std::nullopt;
        }
    }
    bv_js_call *opened = nullptr;
    if (bv_js_call_open(*script_, "zxcvbn", password, &opened) != 0) {
        return std::nullopt;
    }
    const Call call(opened);
    double score = 0;
    if (bv_js_call_number(call.get(), "score", &score) != 0 || !(score >= 0 && score <= 4) ||
        std::floor(score) != score) {
        return std::nullopt;
    }
    PasswordStrength strength;
    strength.score = static_cast<int>(score);
    std::string hint;
    strength.hint = bv_js_call_first_string(call.get(), "feedback", "suggestions", &hint) == 0
                        ? std::move(hint)
                        : std::string(kDefaultHint);
    return strength;
}

}  // namespace quorlin
