// The label rule of the create verb's filesystems.
#include "xqm/creation_filesystems.h"

namespace {

constexpr size_t kIllFormed = SIZE_MAX;

// The UTF-16 code units of a well-formed UTF-8 text (a scalar above U+FFFF
// takes two), or kIllFormed: an overlong form, a surrogate, a scalar above
// U+10FFFF or a cut sequence is no UTF-8 (the well-formed byte sequences of
// the Unicode Standard, chapter 3, table 3-7).
size_t utf16_units(std::string_view text) {
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t continuation = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            continuation = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return kIllFormed;
        }
        if (text.size() - i - 1 < continuation) {
            return kIllFormed;
        }
        for (size_t k = 1; k <= continuation; ++k) {
            const unsigned char byte = static_cast<unsigned char>(text[i + k]);
            if (byte < low || byte > high) {
                return kIllFormed;
            }
            low = 0x80;
            high = 0xBF;
        }
        units += continuation == 3 ? 2 : 1;
        i += continuation + 1;
    }
    return units;
}

bool label_character(const bv_creation_filesystem &filesystem, unsigned char c) {
    if (filesystem.label_upper_case_only) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ';
    }
    return c >= 0x20 && c != '/' && c != ':' && c != 0x7F;
}

}  // namespace

bool bv_creation_label_valid(const bv_creation_filesystem &filesystem, std::string_view label) {
    if (label.empty() || label.size() > filesystem.label_bytes || label.front() == ' ' ||
        label.back() == ' ') {
        return false;
    }
    for (const char c : label) {
        if (!label_character(filesystem, static_cast<unsigned char>(c))) {
            return false;
        }
    }
    if (filesystem.label_utf16_units == 0) {
        return true;
    }
    const size_t units = utf16_units(label);
    return units != kIllFormed && units <= filesystem.label_utf16_units;
}
