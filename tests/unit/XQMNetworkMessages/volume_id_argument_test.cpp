// The identity argument that the service writes and the engine and the
// workers read: exactly the prefix and 32 lower-case hexadecimal digits.
#include "xqm/volume_id_argument.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each pair of digits gives a different byte, so bytes decoded in the wrong order would not match.
const std::string kDigits = "00112233445566778899aabbccddeeff";

TEST(VolumeIdArgument, OnlyThePrefixAndThirtyTwoLowerCaseDigitsDecode) {
    // An argument can be meant as an identity and still be invalid, which lets a caller tell a
    // malformed identity from an unrelated word. The bad ones differ from the good one in a single
    // respect: letter case, 31 digits, 33 digits, or a "g" among them. With a space in place of
    // "=" the prefix itself is missing.
    const struct {
        std::string argument;
        bool meant;  // starts with the prefix
        bool valid;
    } cases[] = {
        {"--volume-id=" + kDigits, true, true},
        {"--volume-id=00112233445566778899AABBCCDDEEFF", true, false},
        {"--volume-id=" + kDigits.substr(1), true, false},
        {"--volume-id=" + kDigits + "0", true, false},
        {"--volume-id=" + std::string(kDigits).replace(5, 1, "g"), true, false},
        {"--volume-id=", true, false},
        {"--volume-id " + kDigits, false, false},
        {kDigits, false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        uint8_t out[16] = {};
        EXPECT_EQ(xqm_is_volume_id_argument(c.argument.c_str()), c.meant);
        EXPECT_EQ(xqm_parse_volume_id_argument(c.argument.c_str(), out), c.valid);
        // The output is compared just for arguments that decode; nothing is asked of it after a
        // refusal.
        if (c.valid) {
            const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
            EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
        }
    }
}

}  // namespace
