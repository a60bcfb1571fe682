// JavaScriptCore from WebKitGTK stands in for the platform's JavaScriptCore
// framework: the same C interface, one fresh context group per call.
#include "platform/javascript.h"

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/errors.h"
#include "platform/secret_memory.h"
#include "platform/text.h"

struct bv_js_call {
    JSGlobalContextRef context = nullptr;
    JSValueRef result = nullptr;
    // The argument as the script received it, kept so that its characters
    // are overwritten before the context goes.
    JSValueRef argument = nullptr;
};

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

// UTF-16 code units in secret memory, wiped and unmapped on every path.
class SecretUnits {
  public:
    explicit SecretUnits(size_t capacity) noexcept
        : bytes_(capacity * sizeof(JSChar)),
          units_(static_cast<JSChar *>(bv_secret_map(bytes_ == 0 ? 1 : bytes_))) {
        if (units_ != nullptr) {
            bv_secret_lock(units_, bytes_ == 0 ? 1 : bytes_);
        }
    }
    ~SecretUnits() {
        if (units_ != nullptr) {
            std::memset(static_cast<void *>(units_), 0, bytes_);
            bv_secret_unmap(units_, bytes_ == 0 ? 1 : bytes_);
        }
    }
    SecretUnits(const SecretUnits &) = delete;
    SecretUnits &operator=(const SecretUnits &) = delete;
    JSChar *data() const noexcept { return units_; }

  private:
    size_t bytes_;
    JSChar *units_;
};

JSValueRef property(JSContextRef context, JSObjectRef object, const char *name) {
    JsString key(JSStringCreateWithUTF8CString(name));
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetProperty(context, object, key.get(), &exception);
    return exception != nullptr ? nullptr : value;
}

// A plain object (not an array, not null), as a dictionary would be.
JSObjectRef as_dictionary(JSContextRef context, JSValueRef value) {
    if (value == nullptr || !JSValueIsObject(context, value) || JSValueIsArray(context, value)) {
        return nullptr;
    }
    return JSValueToObject(context, value, nullptr);
}

// 0 with the string's UTF-8 bytes; -XQM_ENOENT for anything but a string.
int as_text(JSContextRef context, JSValueRef value, std::string *out) {
    if (value == nullptr || !JSValueIsString(context, value)) {
        return -XQM_ENOENT;
    }
    JsString text(JSValueToStringCopy(context, value, nullptr));
    if (text.get() == nullptr) {
        return -XQM_ENOENT;
    }
    out->assign(JSStringGetMaximumUTF8CStringSize(text.get()), '\0');
    const size_t written = JSStringGetUTF8CString(text.get(), out->data(), out->size());
    out->resize(written > 0 ? written - 1 : 0);
    return 0;
}

// Overwrites the characters of a JavaScriptCore string in place. The engine
// frees a string's memory unwiped when its heap goes, and it stays readable
// in the process until reused; strings are never changed after they are
// made, and the string is not used again.
void wipe(JSStringRef text) noexcept {
    const JSChar *characters = JSStringGetCharactersPtr(text);
    if (characters != nullptr) {
        std::memset(const_cast<JSChar *>(characters), 0, JSStringGetLength(text) * sizeof(JSChar));
    }
}

}  // namespace

int bv_js_call_open(std::string_view script, const char *function, std::string_view argument,
                    bv_js_call **out) noexcept {
    *out = nullptr;
    try {
        // At most one UTF-16 unit per input byte.
        SecretUnits units(argument.size());
        if (units.data() == nullptr) {
            return -XQM_ENOMEM;
        }
        size_t count = 0;
        for (size_t at = 0; at < argument.size();) {
            size_t length = 1;
            const int32_t scalar = bv_text_scalar_at(argument, at, &length);
            if (scalar < 0) {
                return -XQM_EINVAL;
            }
            if (scalar >= 0x10000) {
                const uint32_t above = static_cast<uint32_t>(scalar) - 0x10000;
                units.data()[count++] = static_cast<JSChar>(0xD800 + (above >> 10));
                units.data()[count++] = static_cast<JSChar>(0xDC00 + (above & 0x3FF));
            } else {
                units.data()[count++] = static_cast<JSChar>(scalar);
            }
            at += length;
        }

        auto *call = new (std::nothrow) bv_js_call;
        if (call == nullptr) {
            return -XQM_ENOMEM;
        }
        call->context = JSGlobalContextCreate(nullptr);
        if (call->context == nullptr) {
            bv_js_call_close(call);
            return -XQM_ENOMEM;
        }
        JSGlobalContextRef context = call->context;
        JSValueRef exception = nullptr;
        {
            const std::string source(script);
            JsString text(JSStringCreateWithUTF8CString(source.c_str()));
            JSEvaluateScript(context, text.get(), nullptr, nullptr, 1, &exception);
        }
        JSValueRef value = exception == nullptr
                               ? property(context, JSContextGetGlobalObject(context), function)
                               : nullptr;
        JSObjectRef callable = value != nullptr && JSValueIsObject(context, value)
                                   ? JSValueToObject(context, value, nullptr)
                                   : nullptr;
        if (callable == nullptr || !JSObjectIsFunction(context, callable)) {
            bv_js_call_close(call);
            return -XQM_ENOEXEC;
        }
        {
            // The engine's string copies the units, and the script's value
            // copies that string; the first is wiped here, the second when
            // the call is closed.
            JsString text(JSStringCreateWithCharacters(units.data(), count));
            JSValueRef parameter = JSValueMakeString(context, text.get());
            wipe(text.get());
            JSValueProtect(context, parameter);
            call->argument = parameter;
            call->result =
                JSObjectCallAsFunction(context, callable, nullptr, 1, &parameter, &exception);
        }
        if (exception != nullptr) {
            bv_js_call_close(call);
            return -XQM_ENOEXEC;
        }
        *out = call;
        return 0;
    } catch (const std::bad_alloc &) {
        return -XQM_ENOMEM;
    }
}

int bv_js_call_number(const bv_js_call *call, const char *name, double *out) noexcept {
    JSObjectRef dictionary = as_dictionary(call->context, call->result);
    if (dictionary == nullptr) {
        return -XQM_ENOENT;
    }
    JSValueRef value = property(call->context, dictionary, name);
    if (value == nullptr || !JSValueIsNumber(call->context, value)) {
        return -XQM_ENOENT;
    }
    *out = JSValueToNumber(call->context, value, nullptr);
    return 0;
}

int bv_js_call_first_string(const bv_js_call *call, const char *object, const char *array,
                            std::string *out) noexcept {
    try {
        JSContextRef context = call->context;
        JSObjectRef dictionary = as_dictionary(context, call->result);
        JSObjectRef inner = dictionary != nullptr
                                ? as_dictionary(context, property(context, dictionary, object))
                                : nullptr;
        if (inner == nullptr) {
            return -XQM_ENOENT;
        }
        JSValueRef elements = property(context, inner, array);
        if (elements == nullptr || !JSValueIsArray(context, elements)) {
            return -XQM_ENOENT;
        }
        JSObjectRef list = JSValueToObject(context, elements, nullptr);
        JSValueRef length_value = list != nullptr ? property(context, list, "length") : nullptr;
        if (length_value == nullptr) {
            return -XQM_ENOENT;
        }
        const double length = JSValueToNumber(context, length_value, nullptr);
        if (!(length >= 1)) {
            return -XQM_ENOENT;
        }
        std::string first;
        for (unsigned index = 0; index < static_cast<unsigned>(length); ++index) {
            JSValueRef exception = nullptr;
            JSValueRef element = JSObjectGetPropertyAtIndex(context, list, index, &exception);
            std::string text;
            // Every element must be a string, as for an array of strings.
            if (exception != nullptr || as_text(context, element, &text) != 0) {
                return -XQM_ENOENT;
            }
            if (index == 0) {
                first = std::move(text);
            }
        }
        *out = std::move(first);
        return 0;
    } catch (const std::bad_alloc &) {
        return -XQM_ENOMEM;
    }
}

void bv_js_call_close(bv_js_call *call) noexcept {
    if (call == nullptr) {
        return;
    }
    if (call->context != nullptr) {
        if (call->argument != nullptr) {
            // The argument's own characters: the string made from the value
            // shares them.
            JsString text(JSValueToStringCopy(call->context, call->argument, nullptr));
            if (text.get() != nullptr) {
                wipe(text.get());
            }
            JSValueUnprotect(call->context, call->argument);
        }
        JSGarbageCollect(call->context);
        JSGlobalContextRelease(call->context);
    }
    delete call;
}
