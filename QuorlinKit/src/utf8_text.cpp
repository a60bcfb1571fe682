// Lossy UTF-8 decoding and encoding for texts that come from other programs
// and from the system (diagnostics, tool output, mount-table names).
#include "utf8_text.h"

namespace quorlin::detail {

// Decodes UTF-8, one U+FFFD for each maximal ill-formed subpart (the Unicode
// Standard's recommended practice, chapter 3, "U+FFFD Substitution of Maximal
// Subparts").
std::vector<char32_t> decodeUtf8(std::string_view text) {
    std::vector<char32_t> out;
    // One byte yields at most one scalar, so the input length is enough room and the vector does
    // not grow in the loop.
    out.reserve(text.size());
    const auto *b = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = b[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t need = 0;
        char32_t value = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of scalars below
        // 0x80. For C3 A9 the lead gives 3, and the loop computes (3 << 6) | 0x29, which is
        // U+00E9.
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            value = lead & 0x0F;
            // The range of the second byte is narrowed here: below A0 after E0 the value would be
            // overlong (under U+0800), and above 9F after ED it would be a surrogate.
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            value = lead & 0x07;
            // F0 needs 90 or more to reach U+10000, and F4 needs 8F or less to stay within
            // U+10FFFF.
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= n || b[j] < low || b[j] > high) {
                complete = false;
                break;
            }
            value = (value << 6) | (b[j] & 0x3F);
            // The narrowed limits apply to the second byte alone; later bytes may be any
            // continuation byte.
            low = 0x80;
            high = 0xBF;
        }
        if (complete) {
            out.push_back(value);
        } else {
            out.push_back(0xFFFD);
        }
        // After a failure j stands on the byte that did not fit, which is read again as a lead: E2
        // 82 41 gives one U+FFFD and then "A".
        i = j;
    }
    return out;
}

// Expects a scalar such as decodeUtf8 yields; surrogates and values above U+10FFFF are not checked
// for. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// White space and line breaks as trimmed from both ends of diagnostic text:
// the Unicode space separators, the line and paragraph separators, tab, the
// line-feed-to-carriage-return range and NEXT LINE.
bool isTrimmedSpace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string lossyUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char32_t c : decodeUtf8(bytes)) {
        appendUtf8(out, c);
    }
    return out;
}

// Trims scalars, not bytes, so a multi-byte space such as U+3000 goes as a whole. Input that is
// all white space gives an empty string, since last stops at first.
std::string trimmedLossyUtf8(std::string_view bytes) {
    const std::vector<char32_t> scalars = decodeUtf8(bytes);
    std::size_t first = 0;
    std::size_t last = scalars.size();
    while (first < last && isTrimmedSpace(scalars[first])) {
        ++first;
    }
    while (last > first && isTrimmedSpace(scalars[last - 1])) {
        --last;
    }
    std::string out;
    out.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
        appendUtf8(out, scalars[i]);
    }
    return out;
}

}  // namespace quorlin::detail
