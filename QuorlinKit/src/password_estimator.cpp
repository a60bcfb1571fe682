// Password strength estimates from zxcvbn, evaluated in a fresh JavaScriptCore context per call.
#include <JavaScriptCore/JavaScript.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "kit_system.h"
#include "quorlin/password_tools.h"

namespace quorlin {

namespace {

// Releases a JavaScriptCore string on every path.
class JsString {
  public:
    explicit JsString(JSStringRef ref) noexcept : ref_(ref) {}
    ~JsString() {
        if (ref_ != nullptr) {
            JSStringRelease(ref_);
        }
    }
    JsString(const JsString &) = delete;
    JsString &operator=(const JsString &) = delete;
    JSStringRef get() const noexcept { return ref_; }

  private:
    JSStringRef ref_;
};

// One global context in its own context group: releasing it tears down the
// whole virtual machine, so nothing of a password outlives the call in a
// shared heap.
class JsContext {
  public:
    JsContext() noexcept : ctx_(JSGlobalContextCreate(nullptr)) {}
    ~JsContext() {
        if (ctx_ != nullptr) {
            JSGarbageCollect(ctx_);
            JSGlobalContextRelease(ctx_);
        }
    }
    JsContext(const JsContext &) = delete;
    JsContext &operator=(const JsContext &) = delete;
    JSGlobalContextRef get() const noexcept { return ctx_; }

  private:
    JSGlobalContextRef ctx_;
};

// Decodes strict UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF) into UTF-16 code units in secret memory; empty on invalid input.
SecretBytes utf16FromUtf8(std::string_view text) {
    // At most one UTF-16 unit per input byte.
    SecretBytes units(text.size() * sizeof(JSChar));
    auto *out = reinterpret_cast<JSChar *>(units.data());
    std::size_t count = 0;
    std::size_t i = 0;
    auto fail = [&units]() {
        units.reset();
        return std::move(units);
    };
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0;
        std::size_t extra = 0;
        std::uint32_t min = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1Fu;
            extra = 1;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0Fu;
            extra = 2;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07u;
            extra = 3;
            min = 0x10000;
        } else {
            return fail();
        }
        if (text.size() - i - 1 < extra) {
            return fail();
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return fail();
            }
            cp = (cp << 6) | (next & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return fail();
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[count++] = static_cast<JSChar>(0xD800 + (cp >> 10));
            out[count++] = static_cast<JSChar>(0xDC00 + (cp & 0x3FF));
        } else {
            out[count++] = static_cast<JSChar>(cp);
        }
        i += extra + 1;
    }
    units.truncate(count * sizeof(JSChar));
    return units;
}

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

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char *name) {
    JsString key(JSStringCreateWithUTF8CString(name));
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetProperty(ctx, object, key.get(), &exception);
    return exception != nullptr ? nullptr : value;
}

// A plain object (not an array, not null), as a dictionary would be.
JSObjectRef asDictionary(JSContextRef ctx, JSValueRef value) {
    if (value == nullptr || !JSValueIsObject(ctx, value) || JSValueIsArray(ctx, value)) {
        return nullptr;
    }
    return JSValueToObject(ctx, value, nullptr);
}

std::optional<std::string> asText(JSContextRef ctx, JSValueRef value) {
    if (value == nullptr || !JSValueIsString(ctx, value)) {
        return std::nullopt;
    }
    JsString text(JSValueToStringCopy(ctx, value, nullptr));
    if (text.get() == nullptr) {
        return std::nullopt;
    }
    std::string out(JSStringGetMaximumUTF8CStringSize(text.get()), '\0');
    const std::size_t written = JSStringGetUTF8CString(text.get(), out.data(), out.size());
    out.resize(written > 0 ? written - 1 : 0);
    return out;
}

// The first of feedback.suggestions when it is a non-empty array of strings.
std::optional<std::string> firstSuggestion(JSContextRef ctx, JSObjectRef result) {
    JSObjectRef feedback = asDictionary(ctx, property(ctx, result, "feedback"));
    if (feedback == nullptr) {
        return std::nullopt;
    }
    JSValueRef suggestions = property(ctx, feedback, "suggestions");
    if (suggestions == nullptr || !JSValueIsArray(ctx, suggestions)) {
        return std::nullopt;
    }
    JSObjectRef array = JSValueToObject(ctx, suggestions, nullptr);
    JSValueRef lengthValue = property(ctx, array, "length");
    if (array == nullptr || lengthValue == nullptr) {
        return std::nullopt;
    }
    const double length = JSValueToNumber(ctx, lengthValue, nullptr);
    if (!(length >= 1)) {
        return std::nullopt;
    }
    std::optional<std::string> first;
    for (unsigned index = 0; index < static_cast<unsigned>(length); ++index) {
        JSValueRef exception = nullptr;
        JSValueRef element = JSObjectGetPropertyAtIndex(ctx, array, index, &exception);
        std::optional<std::string> text =
            exception == nullptr ? asText(ctx, element) : std::nullopt;
        // Every element must be a string, as for an array of strings.
        if (!text) {
            return std::nullopt;
        }
        if (index == 0) {
            first = std::move(text);
        }
    }
    return first;
}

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
        password.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    SecretBytes units = utf16FromUtf8(password);
    if (units.empty()) {
        return std::nullopt;
    }
    if (!script_) {
        // Nothing is cached on failure, so a script put in place later is found.
        script_ = readText(scriptPath_);
        if (!script_) {
            return std::nullopt;
        }
    }

    JsContext context;
    JSGlobalContextRef ctx = context.get();
    if (ctx == nullptr) {
        return std::nullopt;
    }
    JSValueRef exception = nullptr;
    {
        JsString source(JSStringCreateWithUTF8CString(script_->c_str()));
        JSEvaluateScript(ctx, source.get(), nullptr, nullptr, 1, &exception);
    }
    if (exception != nullptr) {
        return std::nullopt;
    }
    JSValueRef function = property(ctx, JSContextGetGlobalObject(ctx), "zxcvbn");
    if (function == nullptr || !JSValueIsObject(ctx, function)) {
        return std::nullopt;
    }
    JSObjectRef callable = JSValueToObject(ctx, function, nullptr);
    if (callable == nullptr || !JSObjectIsFunction(ctx, callable)) {
        return std::nullopt;
    }
    JSValueRef result = nullptr;
    {
        JsString text(JSStringCreateWithCharacters(reinterpret_cast<const JSChar *>(units.data()),
                                                   units.size() / sizeof(JSChar)));
        units.reset();
        JSValueRef argument = JSValueMakeString(ctx, text.get());
        result = JSObjectCallAsFunction(ctx, callable, nullptr, 1, &argument, &exception);
    }
    if (exception != nullptr) {
        return std::nullopt;
    }
    JSObjectRef dictionary = asDictionary(ctx, result);
    if (dictionary == nullptr) {
        return std::nullopt;
    }
    JSValueRef scoreValue = property(ctx, dictionary, "score");
    if (scoreValue == nullptr || !JSValueIsNumber(ctx, scoreValue)) {
        return std::nullopt;
    }
    const double score = JSValueToNumber(ctx, scoreValue, nullptr);
    if (!(score >= 0 && score <= 4) || std::floor(score) != score) {
        return std::nullopt;
    }
    PasswordStrength strength;
    strength.score = static_cast<int>(score);
    strength.hint = firstSuggestion(ctx, dictionary).value_or(std::string(kDefaultHint));
    return strength;
}

}  // namespace quorlin
