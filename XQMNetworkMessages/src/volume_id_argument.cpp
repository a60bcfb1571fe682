// The identity argument of the network verbs and workers.
#include "xqm/volume_id_argument.h"

#include <cstring>

namespace {

// Converts a 16-byte volume identity to and from an argument made of a fixed prefix and 32
// lower-case hex digits. The parser checks the prefix and hands the rest to the digit reader,
// which also accepts bare digits.
constexpr size_t kPrefixLength = sizeof kVolumeIdArgumentPrefix - 1;
constexpr size_t kDigits = 32;
constexpr char kHex[] = "0123456789abcdef";

int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

bool xqm_is_volume_id_argument(const char *argument) noexcept {
    return std::strncmp(argument, kVolumeIdArgumentPrefix, kPrefixLength) == 0;
}

bool xqm_parse_volume_id_argument(const char *argument, uint8_t out[16]) noexcept {
    return xqm_is_volume_id_argument(argument) &&
           xqm_parse_volume_id_digits(argument + kPrefixLength, out);
}

bool xqm_parse_volume_id_digits(const char *digits, uint8_t out[16]) noexcept {
    // The exact length keeps the pair reads below inside the string.
    if (std::strlen(digits) != kDigits) {
        return false;
    }
    // Decoding goes through a local array, so out stays untouched when a later digit is bad.
    uint8_t decoded[16];
    for (size_t i = 0; i < kDigits; i += 2) {
        int high = hex_digit(digits[i]);
        int low = hex_digit(digits[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        decoded[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    std::memcpy(out, decoded, sizeof decoded);
    return true;
}

void xqm_format_volume_id_argument(const uint8_t id[16], char out[kVolumeIdArgumentSize]) noexcept {
    std::memcpy(out, kVolumeIdArgumentPrefix, kPrefixLength);
    char *digits = out + kPrefixLength;
    for (size_t i = 0; i < 16; ++i) {
        // High half first: 0x4f becomes "4f".
        digits[2 * i] = kHex[id[i] >> 4];
        digits[2 * i + 1] = kHex[id[i] & 0x0f];
    }
    digits[kDigits] = '\0';
}
