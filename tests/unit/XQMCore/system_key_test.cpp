// Tests of the process-wide system key: its text form, flags and built-in value.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/errors.h"
#include "xqm/legacy_cipher.h"
#include "xqm/system_key.h"

namespace {

using Gamma = std::array<uint8_t, XQM_SSE2_GAMMA_SIZE>;

const uint8_t kKeyBytes[7] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};

Gamma gamma_of(const uint8_t *key) {
    Gamma g{};
    crMakeGammaSSE2(key, 7, g.data());
    return g;
}

Gamma loaded_gamma() {
    Gamma g{};
    EXPECT_EQ(xqm_system_key_gamma(g.data()), 0);
    return g;
}

class SystemKey : public ::testing::Test {
  protected:
    void SetUp() override { xqm_clear_system_key(); }
    void TearDown() override { xqm_clear_system_key(); }
};

TEST_F(SystemKey, AcceptedTexts) {
    const char *accepted[] = {
        "0123456789abcd",     "0123456789ABCD",      "  0x0123456789abcd",   "\t0X0123456789AbCd",
        "0123456789abcd\r\n", "0x0123456789abcd \t", " \t 0123456789abcd\n",
    };
    for (const char *text : accepted) {
        xqm_clear_system_key();
        ASSERT_EQ(xqm_set_system_key_hex(text), 0) << '"' << text << '"';
        EXPECT_EQ(xqm_system_key_loaded(), 1);
        EXPECT_EQ(xqm_system_key_is_builtin(), 0);
        EXPECT_EQ(loaded_gamma(), gamma_of(kKeyBytes)) << '"' << text << '"';
    }
}

TEST_F(SystemKey, RefusedTextsLeaveTheKeyAsItWas) {
    const char *refused[] = {
        "0123456789abc",       // 13 digits
        "0123456789abcde",     // 15 digits
        "0x0x0123456789abcd",  // doubled prefix
        "0123456 789abcd",     // blank between the digits
        "0123456789abcg",      // not a digit
        "\n0123456789abcd",    // a line feed is not skipped in front
        "0123456789abcd\v",    // nor is a vertical tab behind
        "x0123456789abcd",     // prefix without its zero
        "",
        "0x",
    };
    ASSERT_EQ(xqm_set_system_key_hex("ffeeddccbbaa99"), 0);
    const Gamma before = loaded_gamma();
    for (const char *text : refused) {
        EXPECT_EQ(xqm_set_system_key_hex(text), -XQM_EINVAL) << '"' << text << '"';
        EXPECT_EQ(xqm_system_key_loaded(), 1);
        EXPECT_EQ(loaded_gamma(), before);
    }
    EXPECT_EQ(xqm_set_system_key_hex(nullptr), -XQM_EINVAL);
    // Refused while nothing is loaded: still nothing loaded.
    xqm_clear_system_key();
    EXPECT_EQ(xqm_set_system_key_hex("0123"), -XQM_EINVAL);
    EXPECT_EQ(xqm_system_key_loaded(), 0);
}

TEST_F(SystemKey, BuiltInKeyComesFromTheBuildSetting) {
    EXPECT_EQ(xqm_system_key_searched(), 0);
    ASSERT_EQ(xqm_use_builtin_system_key(), 0);
    EXPECT_EQ(xqm_system_key_loaded(), 1);
    EXPECT_EQ(xqm_system_key_is_builtin(), 1);
    EXPECT_EQ(xqm_system_key_searched(), 1);
    Gamma builtin{};
    xqm_builtin_system_key_gamma(builtin.data());
    EXPECT_EQ(loaded_gamma(), builtin);

    // The same value given as text is an ordinary, not a built-in, key.
    ASSERT_EQ(xqm_set_system_key_hex(BV_LEGACY_SYSTEM_KEY), 0);
    EXPECT_EQ(xqm_system_key_is_builtin(), 0);
    EXPECT_EQ(loaded_gamma(), builtin);

    ASSERT_EQ(xqm_set_system_key_hex("0123456789abcd"), 0);
    EXPECT_NE(loaded_gamma(), builtin);
    // The built-in gamma stays available as the second candidate.
    Gamma again{};
    xqm_builtin_system_key_gamma(again.data());
    EXPECT_EQ(again, builtin);
}

TEST_F(SystemKey, ClearingUnloadsEverything) {
    ASSERT_EQ(xqm_use_builtin_system_key(), 0);
    xqm_clear_system_key();
    EXPECT_EQ(xqm_system_key_loaded(), 0);
    EXPECT_EQ(xqm_system_key_is_builtin(), 0);
    EXPECT_EQ(xqm_system_key_searched(), 0);
    Gamma g;
    g.fill(0x11);
    EXPECT_EQ(xqm_system_key_gamma(g.data()), -XQM_ENOENT);
    EXPECT_EQ(g, Gamma{});
    EXPECT_EQ(xqm_system_key_gamma(nullptr), -XQM_EINVAL);
}

}  // namespace
