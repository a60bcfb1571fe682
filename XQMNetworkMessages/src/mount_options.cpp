// The mount options word: its encoder and its reader, both driven by the
// table of fields.
#include "xqm/mount_options.h"

#include <iterator>
#include <string_view>

namespace {

// Writes a set of mount options as one word and reads it back. The word is a fixed prefix followed
// by name=value items joined by "&". Both directions work from kMountOptionFields, whose rows
// point at either a flag or a text member, so neither names a single option itself. Flags travel
// as 0 or 1 and texts percent-escaped. A word without the prefix is taken whole as a volume name.
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Upper case only, as escape writes it: accepting "%2f" beside "%2F" would give one value two
// spellings.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void escape(std::string_view value, std::string *out) {
    for (const char c : value) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could index kHexDigits
        // with a negative number instead of giving "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (unreserved(byte)) {
            out->push_back(c);
        } else {
            out->push_back('%');
            out->push_back(kHexDigits[byte >> 4]);
            out->push_back(kHexDigits[byte & 0xf]);
        }
    }
}

// The value of an escaped text; false for a bad escape, an escaped NUL or a
// byte that the encoder escapes. Exactly one spelling reads as each value.
bool unescape(std::string_view text, std::string *out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (unreserved(byte)) {
            out->push_back(text[i]);
            continue;
        }
        // The count includes the "%" itself, so fewer than 3 bytes left means a digit is missing,
        // as in "%4".
        if (byte != '%' || text.size() - i < 3) {
            return false;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        const auto decoded = static_cast<unsigned char>(high << 4 | low);
        // "%41" is refused here because escape writes "A" plainly.
        if (decoded == 0 || unreserved(decoded)) {
            return false;
        }
        out->push_back(static_cast<char>(decoded));
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
    }
    return true;
}

const bv_mount_option_field *field_named(std::string_view name) {
    for (const bv_mount_option_field &field : kMountOptionFields) {
        if (name == field.name) {
            return &field;
        }
    }
    return nullptr;
}

}  // namespace

std::string bv_mount_options_encode(const bv_mount_options &options) {
    std::string word = kMountOptionsPrefix;
    bool first = true;
    for (const bv_mount_option_field &field : kMountOptionFields) {
        if (!first) {
            word.push_back('&');
        }
        first = false;
        word += field.name;
        word.push_back('=');
        if (field.flag != nullptr) {
            word.push_back(options.*field.flag ? '1' : '0');
        } else {
            escape(options.*field.text, &word);
        }
    }
    return word;
}

bool bv_mount_options_decode(const char *word, bv_mount_options *out) {
    *out = bv_mount_options{};
    const std::string_view prefix = kMountOptionsPrefix;
    const std::string_view text = word;
    if (text.substr(0, prefix.size()) != prefix) {
        out->volume_name = text;
        return true;
    }
    // Nothing after the prefix is valid: the loop does not run and the defaults stay.
    std::string_view rest = text.substr(prefix.size());
    bool seen[std::size(kMountOptionFields)] = {};
    std::string value;
    while (!rest.empty()) {
        const size_t end = rest.find('&');
        const std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Without this test the loop would end on the empty rest and accept the word.
        if (end != std::string_view::npos && rest.empty()) {
            return false;  // a trailing "&"
        }
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            return false;
        }
        const bv_mount_option_field *field = field_named(item.substr(0, equals));
        if (field == nullptr) {
            return false;
        }
        // The field's distance from the table's start is its row number, which indexes seen. Items
        // may come in any order, but a repeated name is refused, and a field left out keeps its
        // default.
        bool &was_seen = seen[field - kMountOptionFields];
        if (was_seen) {
            return false;
        }
        was_seen = true;
        const std::string_view encoded = item.substr(equals + 1);
        if (field->flag != nullptr) {
            if (encoded != "0" && encoded != "1") {
                return false;
            }
            out->*field->flag = encoded == "1";
        } else {
            if (!unescape(encoded, &value)) {
                return false;
            }
            out->*field->text = value;
        }
    }
    return true;
}
