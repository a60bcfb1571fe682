// Strict UTF-8 decoding shared by the key derivation and the password forms:
// no overlong form, no surrogate, nothing above U+10FFFF.
#pragma once

#include <cstddef>

// Decodes one strict UTF-8 sequence at text[i]: the code point, or -1 for a
// malformed, overlong, surrogate or out-of-range sequence. Advances i.
inline long xqm_utf8_next(const unsigned char *text, size_t length, size_t &i) {
    const unsigned lead = text[i];
    size_t extra;
    unsigned long value;
    unsigned long minimum;
    if (lead < 0x80) {
        ++i;
        return static_cast<long>(lead);
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return -1;
    }
    if (length - i <= extra) {
        return -1;
    }
    for (size_t k = 1; k <= extra; ++k) {
        const unsigned c = text[i + k];
        if (c < 0x80 || c > 0xBF) {
            return -1;
        }
        value = (value << 6) | (c & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return -1;
    }
    i += extra + 1;
    return static_cast<long>(value);
}
