// Orderings and cuts of the platform's text services, with cases from the
// Unicode standard's canonical equivalence and grapheme cluster rules.
#include <gtest/gtest.h>

#include <string>

#include "platform/text_order.h"

namespace {

int signOf(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

TEST(TextOrder, CanonicalComparison) {
    struct Case {
        const char *a;
        const char *b;
        int expected;
    };
    const Case cases[] = {
        {"/a", "/b", -1},
        {"/b", "/a", 1},
        {"/a", "/a", 0},
        {"", "", 0},
        {"/a", "/ab", -1},
        // U+00E9 and "e" + U+0301 are canonically equivalent.
        {"caf\xC3\xA9", "cafe\xCC\x81", 0},
        {"\xC3\xA9"
         "1",
         "e\xCC\x81"
         "2",
         -1},
        // The Angstrom sign U+212B is canonically U+00C5.
        {"\xE2\x84\xAB", "\xC3\x85", 0},
        // By scalar value: U+00E9 after "z".
        {"z", "\xC3\xA9", -1},
        // No numeric reading here.
        {"disk10", "disk9", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(signOf(bv_text_compare_canonical(c.a, c.b)), c.expected) << c.a << " " << c.b;
    }
    // Ill-formed text falls back to its bytes.
    EXPECT_LT(bv_text_compare_canonical("\xFF"
                                        "a",
                                        "\xFF"
                                        "b"),
              0);
}

TEST(TextOrder, NumericComparison) {
    struct Case {
        const char *a;
        const char *b;
        int expected;
    };
    const Case cases[] = {
        {"disk9", "disk10", -1},
        {"disk10", "disk9", 1},
        {"Entry 2: failed", "Entry 10: failed", -1},
        {"a007", "a7", 0},
        {"a7b", "a7c", -1},
        {"9", "10", -1},
        {"x", "1", 1},
        {"\xC3\xA9"
         "2",
         "e\xCC\x81"
         "10",
         -1},
        {"12345678901234567890123", "12345678901234567890124", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(signOf(bv_text_compare_numeric(c.a, c.b)), c.expected) << c.a << " " << c.b;
    }
}

TEST(TextOrder, GraphemePrefix) {
    struct Case {
        std::string text;
        size_t clusters;
        size_t bytes;
    };
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D E
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const Case cases[] = {
        {"abc", 2, 2},
        {"abc", 3, 3},
        {"abc", 10, 3},
        {"abc", 0, 0},
        {"", 5, 0},
        {"e\xCC\x81"
         "e\xCC\x81",
         1, 3},
        {"\r\nx", 1, 2},
        {flag + flag, 1, 8},
        {family + "x", 1, family.size()},
        {"\xEA\xB0\x80\xE1\x86\xA8z", 1, 6},  // a Hangul syllable and a trailing jamo
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bv_text_grapheme_prefix(c.text, c.clusters), c.bytes) << c.text;
    }
}

}  // namespace
