// The process-wide system key of the legacy formats and its built-in default.
#include "xqm/system_key.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/errors.h"
#include "xqm/legacy_cipher.h"
#include "xqm/secret.h"

// The built-in key comes from the build setting BV_LEGACY_SYSTEM_KEY (see
// XQMCore/CMakeLists.txt), handed to this file alone; no other source holds it.
#ifndef BV_LEGACY_SYSTEM_KEY
#error "BV_LEGACY_SYSTEM_KEY must be defined by the build"
#endif

namespace {

struct BuiltinKey {
    uint8_t bytes[XQM_SYSTEM_KEY_SIZE];
};

constexpr BuiltinKey parse_builtin(const char *text) {
    BuiltinKey key{};
    for (size_t i = 0; i < XQM_SYSTEM_KEY_SIZE; ++i) {
        key.bytes[i] = static_cast<uint8_t>(bv_hex_digit_value(text[2 * i]) << 4 |
                                            bv_hex_digit_value(text[2 * i + 1]));
    }
    return key;
}

constexpr bool builtin_text_valid(const char *text) {
    for (size_t i = 0; i < XQM_SYSTEM_KEY_HEX_LENGTH; ++i) {
        if (bv_hex_digit_value(text[i]) < 0) {
            return false;
        }
    }
    return text[XQM_SYSTEM_KEY_HEX_LENGTH] == '\0';
}

static_assert(builtin_text_valid(BV_LEGACY_SYSTEM_KEY),
              "BV_LEGACY_SYSTEM_KEY must be 14 hexadecimal digits");
constexpr BuiltinKey kBuiltinKey = parse_builtin(BV_LEGACY_SYSTEM_KEY);

struct SystemKeyState {
    uint8_t key[XQM_SYSTEM_KEY_SIZE];
    bool loaded;
    bool builtin;
    bool searched;
};

// The process-wide system key (one per process, as the legacy formats
// require): set once per engine or worker run before a container is opened,
// cleared when the run's container work ends. It lives in secret memory that
// is mapped on first use and kept for the life of the process. The container
// core has no threads of its own; one thread drives it.
SystemKeyState *g_system_key = nullptr;

SystemKeyState *state() {
    if (g_system_key == nullptr) {
        g_system_key = static_cast<SystemKeyState *>(xqm_secret_alloc(sizeof(SystemKeyState)));
    }
    return g_system_key;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

void xqm_clear_system_key() {
    if (g_system_key != nullptr) {
        secure_memzero(g_system_key, sizeof *g_system_key);
    }
}

int xqm_set_system_key_hex(const char *text) {
    if (text == nullptr) {
        return -XQM_EINVAL;
    }
    const char *begin = text;
    while (is_blank(*begin)) {
        ++begin;
    }
    if (begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        begin += 2;
    }
    size_t length = std::strlen(begin);
    while (length > 0 && (is_blank(begin[length - 1]) || begin[length - 1] == '\n' ||
                          begin[length - 1] == '\r')) {
        --length;
    }
    if (length != XQM_SYSTEM_KEY_HEX_LENGTH) {
        return -XQM_EINVAL;
    }
    uint8_t scratch[XQM_SYSTEM_KEY_SIZE];
    for (size_t i = 0; i < XQM_SYSTEM_KEY_SIZE; ++i) {
        const int high = bv_hex_digit_value(begin[2 * i]);
        const int low = bv_hex_digit_value(begin[2 * i + 1]);
        if (high < 0 || low < 0) {
            secure_memzero(scratch, sizeof scratch);
            return -XQM_EINVAL;
        }
        scratch[i] = static_cast<uint8_t>(high << 4 | low);
    }
    SystemKeyState *key = state();
    if (key == nullptr) {
        secure_memzero(scratch, sizeof scratch);
        return -XQM_ENOMEM;
    }
    std::memcpy(key->key, scratch, sizeof key->key);
    secure_memzero(scratch, sizeof scratch);
    key->loaded = true;
    key->builtin = false;
    return 0;
}

int xqm_use_builtin_system_key() {
    SystemKeyState *key = state();
    if (key == nullptr) {
        return -XQM_ENOMEM;
    }
    std::memcpy(key->key, kBuiltinKey.bytes, sizeof key->key);
    key->loaded = true;
    key->builtin = true;
    key->searched = true;
    return 0;
}

int xqm_system_key_loaded() {
    return g_system_key != nullptr && g_system_key->loaded ? 1 : 0;
}

int xqm_system_key_is_builtin() {
    return g_system_key != nullptr && g_system_key->loaded && g_system_key->builtin ? 1 : 0;
}

int xqm_system_key_searched() {
    return g_system_key != nullptr && g_system_key->searched ? 1 : 0;
}

int xqm_system_key_gamma(uint8_t *gamma_out) {
    if (gamma_out == nullptr) {
        return -XQM_EINVAL;
    }
    if (xqm_system_key_loaded() == 0) {
        secure_memzero(gamma_out, XQM_SSE2_GAMMA_SIZE);
        return -XQM_ENOENT;
    }
    crMakeGammaSSE2(g_system_key->key, sizeof g_system_key->key, gamma_out);
    return 0;
}

void xqm_builtin_system_key_gamma(uint8_t *gamma_out) {
    crMakeGammaSSE2(kBuiltinKey.bytes, sizeof kBuiltinKey.bytes, gamma_out);
}
