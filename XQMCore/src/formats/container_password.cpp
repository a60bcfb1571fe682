// Password forms of the legacy formats: the password as given, and the same
// text in the Windows-1251 and CP866 code pages, in which older versions of
// the program took Cyrillic passwords.
#include "xqm/container.h"
#include "xqm/secret.h"

#include "platform/text.h"

#include <cstring>
#include <initializer_list>
#include <string_view>

// The list lives in one secret allocation: this header, then three buffers of
// stride bytes each (the password's length plus its terminator).
struct xqm_password_form_list {
    uint64_t stride;
    uint64_t lengths[3];
    uint64_t count;
};
static_assert(sizeof(xqm_password_form_list) == 40);

namespace {

// Unicode code points of bytes 0x80..0xFF; 0 marks a byte with no character
// (Windows-1251 leaves 0x98 unassigned). From the Unicode consortium's
// mapping tables for code pages 1251 and 866.
constexpr uint16_t kWindows1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

constexpr uint16_t kCp866[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B,
    0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433,
    0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B,
    0x044C, 0x044D, 0x044E, 0x044F, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

// Writes the code page form of a strict UTF-8 password into out (at least
// length + 1 bytes): its length, or -1 when the password is not strict UTF-8
// or holds a character the code page lacks.
long encode_in(const uint16_t table[128], const unsigned char *text, size_t length, char *out) {
    const std::string_view view(reinterpret_cast<const char *>(text), length);
    size_t i = 0;
    size_t n = 0;
    while (i < length) {
        size_t step = 0;
        const long cp = bv_text_scalar_at(view, i, &step);
        if (cp < 0) {
            return -1;
        }
        i += step;
        if (cp < 0x80) {
            out[n++] = static_cast<char>(cp);
            continue;
        }
        int byte = -1;
        for (int b = 0; b < 128; ++b) {
            if (table[b] != 0 && table[b] == cp) {
                byte = 0x80 + b;
                break;
            }
        }
        if (byte < 0) {
            return -1;
        }
        out[n++] = static_cast<char>(byte);
    }
    out[n] = '\0';
    return static_cast<long>(n);
}

char *form_buffer(xqm_password_form_list *forms, size_t index) {
    return reinterpret_cast<char *>(forms + 1) + index * forms->stride;
}

}  // namespace

xqm_password_form_list *xqm_password_forms(const char *password) {
    if (password == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(password);
    const size_t size = 3 * (length + 1) + sizeof(xqm_password_form_list);
    auto *forms = static_cast<xqm_password_form_list *>(xqm_secret_alloc(size));
    if (forms == nullptr) {
        return nullptr;
    }
    forms->stride = length + 1;
    std::memcpy(form_buffer(forms, 0), password, length + 1);
    forms->lengths[0] = length;
    forms->count = 1;

    const auto *text = reinterpret_cast<const unsigned char *>(password);
    bool ascii = true;
    for (size_t i = 0; i < length; ++i) {
        ascii = ascii && text[i] < 0x80;
    }
    if (ascii) {
        return forms;
    }
    for (const uint16_t *table : {kWindows1251, kCp866}) {
        char *out = form_buffer(forms, forms->count);
        const long n = encode_in(table, text, length, out);
        if (n < 0) {
            secure_memzero(out, forms->stride);
            continue;
        }
        bool duplicate = false;
        for (size_t k = 0; k < forms->count; ++k) {
            duplicate = duplicate || (forms->lengths[k] == static_cast<uint64_t>(n) &&
                                      std::memcmp(form_buffer(forms, k), out, n) == 0);
        }
        if (duplicate) {
            secure_memzero(out, forms->stride);
            continue;
        }
        forms->lengths[forms->count++] = static_cast<uint64_t>(n);
    }
    return forms;
}

size_t xqm_password_form_count(const xqm_password_form_list *forms) {
    return forms != nullptr ? forms->count : 0;
}

const char *xqm_password_form(const xqm_password_form_list *forms, size_t index, size_t *length) {
    if (forms == nullptr || index >= forms->count) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = forms->lengths[index];
    }
    return reinterpret_cast<const char *>(forms + 1) + index * forms->stride;
}

void xqm_free_password_forms(xqm_password_form_list *forms) {
    if (forms != nullptr) {
        xqm_secret_free(forms, 3 * forms->stride + sizeof(xqm_password_form_list));
    }
}
