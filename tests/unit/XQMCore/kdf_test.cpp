// Password rules, the portable-keyfile payload, argument checks of the
// derivation routes, HMAC tags, tag comparison and random bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "xqm/kdf.h"
#include "xqm/mac.h"
#include "xqm/random.h"

namespace {

// Builds a string from byte values. Taking ints avoids narrowing errors for values above 0x7f, and
// push_back keeps zero bytes that a plain C string literal would cut off.
std::string raw(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

TEST(StrictUtf8, Table) {
    // The rows sit in pairs on both sides of each limit. ED 9F BF decodes to U+D7FF, the last
    // value before the surrogates, and ED A0 80 to U+D800, the first of them. The allowed range of
    // the second byte thus depends on the lead byte, and checking for 80 to BF alone would let the
    // bad rows pass.
    const struct {
        std::string bytes;
        int valid;
    } cases[] = {
        {"", 1},
        {"plain ascii", 1},
        {raw({0x00}), 1},                    // zero bytes are the caller's business
        {raw({0xc2, 0x80}), 1},              // U+0080
        {raw({0xdf, 0xbf}), 1},              // U+07FF
        {raw({0xe0, 0xa0, 0x80}), 1},        // U+0800
        {raw({0xed, 0x9f, 0xbf}), 1},        // U+D7FF
        {raw({0xee, 0x80, 0x80}), 1},        // U+E000
        {raw({0xef, 0xbf, 0xbf}), 1},        // U+FFFF
        {raw({0xf0, 0x90, 0x80, 0x80}), 1},  // U+10000
        {raw({0xf4, 0x8f, 0xbf, 0xbf}), 1},  // U+10FFFF
        {"gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac \xf0\x9f\x94\x91", 1},
        {raw({0xc0, 0x80}), 0},              // overlong NUL
        {raw({0xc1, 0xbf}), 0},              // overlong
        {raw({0xe0, 0x9f, 0xbf}), 0},        // overlong 3-byte
        {raw({0xf0, 0x8f, 0xbf, 0xbf}), 0},  // overlong 4-byte
        {raw({0xed, 0xa0, 0x80}), 0},        // surrogate U+D800
        {raw({0xed, 0xbf, 0xbf}), 0},        // surrogate U+DFFF
        {raw({0xf4, 0x90, 0x80, 0x80}), 0},  // above U+10FFFF
        {raw({0xf5, 0x80, 0x80, 0x80}), 0},  // lead byte F5
        {raw({0xff}), 0},
        {raw({0x80}), 0},              // lone continuation
        {raw({0xc3}), 0},              // truncated at the end
        {raw({0xe2, 0x82}), 0},        // truncated at the end
        {raw({0xf0, 0x9f, 0x94}), 0},  // truncated at the end
        {raw({0xc3, 0x41}), 0},        // continuation missing
        {raw({0xe2, 0x82, 0xc0}), 0},  // bad continuation
        {"ok" + raw({0xed, 0xa0, 0x80}) + "ok", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xqm_valid_utf8(c.bytes.data(), c.bytes.size()), c.valid)
            << testing::PrintToString(c.bytes);
    }
    // A null pointer with length 0 counts as the empty string, and so as valid.
    EXPECT_EQ(xqm_valid_utf8(nullptr, 0), 1);
}

// Builds a keyfile payload: a version byte, the password length as four little-endian bytes, the
// password, then 32 secret bytes counting up from secret_byte. length_delta falsifies the length
// field alone; the password bytes themselves stay as given.
std::vector<uint8_t> payload(uint8_t version, const std::string &password, int length_delta = 0,
                             uint8_t secret_byte = 0x42) {
    std::vector<uint8_t> p;
    p.push_back(version);
    // The sum is formed in signed 64 bits so that a negative delta works: 8 bytes with -1 are
    // recorded as 7.
    uint32_t l = static_cast<uint32_t>(static_cast<int64_t>(password.size()) + length_delta);
    for (int i = 0; i < 4; ++i) {
        p.push_back(static_cast<uint8_t>(l >> (8 * i)));
    }
    p.insert(p.end(), password.begin(), password.end());
    for (uint8_t i = 0; i < 32; ++i) {
        p.push_back(static_cast<uint8_t>(secret_byte + i));
    }
    return p;
}

TEST(KeyfilePayload, DecodesTheShortestPayload) {
    std::vector<uint8_t> p = payload(1, "x");
    // 1 + 4 + 1 + 32 bytes: the smallest payload, since the password needs at least one byte.
    ASSERT_EQ(p.size(), 38u);
    // Filled with a nonzero byte so that the string comparison below succeeds only if the decoder
    // writes the terminating zero itself.
    std::vector<char> password(XQM_PASSWORD_MAX + 1, '\x7f');
    uint8_t secret[32];
    ASSERT_EQ(xqm_keyfile_decode(p.data(), p.size(), password.data(), secret), 0);
    EXPECT_STREQ(password.data(), "x");
    for (uint8_t i = 0; i < 32; ++i) {
        EXPECT_EQ(secret[i], 0x42 + i);
    }
}

TEST(KeyfilePayload, DecodesTheLongestPayload) {
    std::string longest(XQM_PASSWORD_MAX, 'p');
    // Three one-byte characters give way to one three-byte character, so the length stays at the
    // maximum. The limit counts bytes, not characters.
    longest.replace(100, 3, "\xe2\x82\xac");
    std::vector<uint8_t> p = payload(1, longest);
    // 1 + 4 + 4096 + 32. The password buffer needs one byte more than the maximum for its
    // terminator.
    ASSERT_EQ(p.size(), 4133u);
    std::vector<char> password(XQM_PASSWORD_MAX + 1);
    uint8_t secret[32];
    ASSERT_EQ(xqm_keyfile_decode(p.data(), p.size(), password.data(), secret), 0);
    EXPECT_EQ(std::string(password.data()), longest);
}

TEST(KeyfilePayload, RefusesMalformedPayloads) {
    std::vector<uint8_t> too_short = payload(1, "x");
    // Takes away the last secret byte, leaving one byte less than the shortest payload.
    too_short.pop_back();                                                // 37 bytes
    // The length field agrees with the 4097 password bytes, so it is the size limit that this
    // payload breaks.
    std::vector<uint8_t> too_long = payload(1, std::string(4097, 'p'));  // 4134 bytes
    // Each row departs from a valid payload in one respect, and all give the same error. A field
    // one too high claims 9 bytes where 8 are present, so it no longer fits the total of 45. The
    // zero byte is refused because the decoded password is a C string and would end early; its row
    // passes the length 9 explicitly to keep that byte.
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"37 bytes", too_short},
        {"4134 bytes", too_long},
        {"version 0", payload(0, "password")},
        {"version 2", payload(2, "password")},
        {"length field one more", payload(1, "password", +1)},
        {"length field one less", payload(1, "password", -1)},
        {"length field huge", payload(1, "password", 0x10000)},
        {"zero byte in password", payload(1, std::string("pass\0word", 9))},
        {"overlong form", payload(1, "a" + raw({0xc0, 0x80}))},
        {"surrogate", payload(1, raw({0xed, 0xa0, 0x80}))},
        {"above U+10FFFF", payload(1, raw({0xf4, 0x90, 0x80, 0x80}))},
        {"truncated sequence", payload(1, "abc" + raw({0xe2, 0x82}))},
    };
    std::vector<char> password(XQM_PASSWORD_MAX + 1);
    uint8_t secret[32];
    for (const auto &c : cases) {
        EXPECT_EQ(xqm_keyfile_decode(c.bytes.data(), c.bytes.size(), password.data(), secret),
                  -XQM_EINVAL)
            << c.what;
    }
    std::vector<uint8_t> good = payload(1, "x");
    // 38 is a valid size, so the null pointer itself is what gets refused.
    EXPECT_EQ(xqm_keyfile_decode(nullptr, 38, password.data(), secret), -XQM_EINVAL);
    EXPECT_EQ(xqm_keyfile_decode(good.data(), good.size(), nullptr, secret), -XQM_EINVAL);
    EXPECT_EQ(xqm_keyfile_decode(good.data(), good.size(), password.data(), nullptr), -XQM_EINVAL);
}

// Refusals happen before any derivation, so these are quick; every refusal
// wipes the outputs.
TEST(DerivationRoutes, RefusedPasswordsWipeTheOutputs) {
    const uint8_t salt[32] = {1};
    const uint8_t keyfile[32] = {2};
    const std::string empty;
    const std::string too_long(XQM_PASSWORD_MAX + 1, 'a');
    const std::string overlong = "ab" + raw({0xc0, 0x80});
    const std::string surrogate = raw({0xed, 0xa0, 0x80});
    const std::string above = raw({0xf4, 0x90, 0x80, 0x80});
    const std::string truncated = "pass" + raw({0xe2, 0x82});

    enum Route { kLegacy, kKeys, kNetwork, kArgon2id, kKeyfile };
    // The codes differ by route. Empty and overlong passwords give -XQM_E2BIG except on the
    // keyfile route, which answers -XQM_EINVAL to every bad password. Ill-formed UTF-8 is tried on
    // the Argon2id and keyfile routes, the two in this table that refuse it.
    const struct {
        Route route;
        const std::string *password;
        int expected;
    } cases[] = {
        {kLegacy, &empty, -XQM_E2BIG},       {kLegacy, &too_long, -XQM_E2BIG},
        {kKeys, &empty, -XQM_E2BIG},         {kKeys, &too_long, -XQM_E2BIG},
        {kNetwork, &empty, -XQM_E2BIG},      {kNetwork, &too_long, -XQM_E2BIG},
        {kArgon2id, &empty, -XQM_E2BIG},     {kArgon2id, &too_long, -XQM_E2BIG},
        {kArgon2id, &overlong, -XQM_EINVAL}, {kArgon2id, &surrogate, -XQM_EINVAL},
        {kArgon2id, &above, -XQM_EINVAL},    {kArgon2id, &truncated, -XQM_EINVAL},
        {kKeyfile, &empty, -XQM_EINVAL},     {kKeyfile, &too_long, -XQM_EINVAL},
        {kKeyfile, &overlong, -XQM_EINVAL},  {kKeyfile, &surrogate, -XQM_EINVAL},
        {kKeyfile, &above, -XQM_EINVAL},     {kKeyfile, &truncated, -XQM_EINVAL},
    };
    for (const auto &c : cases) {
        uint8_t out96[96], out64[64];
        // Starting from a nonzero pattern means that zeros found afterwards were written by the
        // route, not left over from before.
        std::memset(out96, 0xaa, sizeof out96);
        std::memset(out64, 0xaa, sizeof out64);
        const char *pw = c.password->c_str();
        int rc = 0;
        switch (c.route) {
            case kLegacy:
                rc = xqm_derive_legacy_keys(pw, salt, out96);
                // This route has no second output. The buffer is cleared by hand so that the
                // shared check after the switch holds for every route.
                std::memset(out64, 0, sizeof out64);
                break;
            case kKeys:
                rc = xqm_derive_keys(pw, salt, out96);
                std::memset(out64, 0, sizeof out64);
                break;
            case kNetwork:
                rc = xqm_derive_network_keys(pw, salt, out96, out64);
                break;
            case kArgon2id:
                rc = xqm_derive_argon2id_keys(pw, salt, out96, out64);
                break;
            case kKeyfile:
                rc = xqm_derive_keyfile_keys(pw, keyfile, salt, out96, out64);
                break;
        }
        EXPECT_EQ(rc, c.expected) << "route " << c.route << ", length " << c.password->size();
        // A caller that overlooks the error code then holds zeros instead of stale or partial key
        // bytes.
        EXPECT_EQ(std::vector<uint8_t>(out96, out96 + 96), std::vector<uint8_t>(96, 0));
        EXPECT_EQ(std::vector<uint8_t>(out64, out64 + 64), std::vector<uint8_t>(64, 0));
    }
}

// Each call leaves out one pointer and keeps the rest valid, so the error can be traced to that
// argument. The boot buffer is required on the public network and Argon2id routes, while the
// internal PBKDF2 route accepts null for it.
TEST(DerivationRoutes, MissingArguments) {
    const uint8_t salt[32] = {};
    uint8_t out96[96], out64[64];
    EXPECT_EQ(xqm_derive_keys(nullptr, salt, out96), -XQM_EINVAL);
    EXPECT_EQ(xqm_derive_keys("pw", nullptr, out96), -XQM_EINVAL);
    EXPECT_EQ(xqm_derive_network_keys("pw", salt, out96, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_derive_argon2id_keys("pw", salt, out96, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_derive_keyfile_keys("pw", nullptr, salt, out96, out64), -XQM_EINVAL);
    EXPECT_EQ(xqm_derive_legacy_keys("pw", salt, nullptr), -XQM_EINVAL);
}

TEST(VeraCryptHeaderKey, PasswordLengthLimits) {
    const uint8_t salt[64] = {};
    uint8_t out[64];
    std::string long_password(129, 'v');
    std::memset(out, 0xaa, sizeof out);
    // The pointer is valid and the length is 0, so the length is what decides. This call is also
    // the one whose wipe is checked, as the buffer still holds the pattern.
    EXPECT_EQ(xqm_veracrypt_header_key("x", 0, salt, out), -XQM_EINVAL);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 64), std::vector<uint8_t>(64, 0));
    // One byte above the 128 that the route tests use as the longest accepted password.
    EXPECT_EQ(xqm_veracrypt_header_key(long_password.data(), 129, salt, out), -XQM_EINVAL);
    EXPECT_EQ(xqm_veracrypt_header_key(nullptr, 5, salt, out), -XQM_EINVAL);
}

TEST(MessageTag, EqualsHmacOverTheConcatenation) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const std::string message = "header bytes|index node|chunk reference";
    uint8_t whole[32];
    const bv_bytes one[] = {{message.data(), message.size()}};
    ASSERT_EQ(bv_hmac_sha256(key, 32, one, 1, whole), 0);
    // Tries every split of the 39-byte message, including an empty first or second part. The tag
    // covers the joined bytes and not where the split lies: "ab" with "c" gives the same tag as
    // "a" with "bc". Callers that need the boundary protected must put it into the data.
    for (size_t cut = 0; cut <= message.size(); ++cut) {
        uint8_t tag[32];
        ASSERT_EQ(
            xqm_mac(key, message.data(), cut, message.data() + cut, message.size() - cut, tag), 0);
        EXPECT_EQ(std::memcmp(tag, whole, 32), 0) << cut;
    }
    uint8_t empty_a[32], empty_b[32];
    // A null part is accepted as long as its length is 0, and equals an empty string. With a
    // nonzero length it is refused, as checked below.
    ASSERT_EQ(xqm_mac(key, nullptr, 0, nullptr, 0, empty_a), 0);
    ASSERT_EQ(xqm_mac(key, "", 0, "", 0, empty_b), 0);
    EXPECT_EQ(std::memcmp(empty_a, empty_b, 32), 0);
    EXPECT_NE(std::memcmp(empty_a, whole, 32), 0);
    EXPECT_EQ(xqm_mac(nullptr, "a", 1, nullptr, 0, empty_a), -XQM_EINVAL);
    EXPECT_EQ(xqm_mac(key, nullptr, 1, nullptr, 0, empty_a), -XQM_EINVAL);
    EXPECT_EQ(xqm_mac(key, "a", 1, nullptr, 0, nullptr), -XQM_EINVAL);
}

TEST(MessageTag, PreparedKeyGivesTheSameTags) {
    uint8_t key[32], other[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(i * 7 + 3);
        other[i] = static_cast<uint8_t>(i * 5 + 1);
    }
    xqm_mac_key *prepared = nullptr;
    ASSERT_EQ(xqm_mac_key_create(key, &prepared), 0);
    // Tags of several messages in turn, each equal to a tag from the raw key:
    // nothing of one message carries into the next.
    const std::string messages[] = {"", "index node", std::string(5000, 'c'), "index node"};
    for (const std::string &message : messages) {
        // Splits at the start, the middle and the end. The cast gives all three values the one
        // type that the braced list needs. For the empty message all three are 0.
        for (size_t cut : {size_t(0), message.size() / 2, message.size()}) {
            uint8_t expected[32], tag[32];
            ASSERT_EQ(xqm_mac(key, message.data(), cut, message.data() + cut, message.size() - cut,
                              expected),
                      0);
            ASSERT_EQ(xqm_mac_keyed(prepared, message.data(), cut, message.data() + cut,
                                    message.size() - cut, tag),
                      0);
            EXPECT_EQ(std::memcmp(tag, expected, 32), 0) << message.size() << " " << cut;
            // Reuses the buffer for a tag under another key. It must differ, which rules out a
            // prepared key that ignores its key bytes.
            ASSERT_EQ(xqm_mac(other, message.data(), message.size(), nullptr, 0, expected), 0);
            EXPECT_NE(std::memcmp(tag, expected, 32), 0);
        }
    }
    uint8_t tag[32];
    EXPECT_EQ(xqm_mac_keyed(nullptr, "a", 1, nullptr, 0, tag), -XQM_EINVAL);
    EXPECT_EQ(xqm_mac_keyed(prepared, nullptr, 1, nullptr, 0, tag), -XQM_EINVAL);
    EXPECT_EQ(xqm_mac_keyed(prepared, "a", 1, nullptr, 0, nullptr), -XQM_EINVAL);
    xqm_mac_key_free(prepared);
    // Freeing null is allowed, so cleanup code need not test the pointer first.
    xqm_mac_key_free(nullptr);
    // The pointer still holds the address freed above. A failed create must reset it to null, so
    // that a later free of it does no harm.
    EXPECT_EQ(xqm_mac_key_create(nullptr, &prepared), -XQM_EINVAL);
    EXPECT_EQ(prepared, nullptr);
}

// The result is 1 for equal and 0 for different, the reverse of memcmp. The differences tried are
// single bits at the two ends, the lowest bit of the last byte and the highest of the first, so a
// comparison that stops short or masks bits would be caught.
TEST(MessageTag, ConstantTimeComparison) {
    uint8_t a[32], b[32];
    for (int i = 0; i < 32; ++i) {
        a[i] = b[i] = static_cast<uint8_t>(0x30 + i);
    }
    EXPECT_EQ(xqm_tag_equal(a, b), 1);
    b[31] ^= 1;
    EXPECT_EQ(xqm_tag_equal(a, b), 0);
    // Undoes the first change, leaving the one in byte 0 as the sole difference.
    b[31] ^= 1;
    b[0] ^= 0x80;
    EXPECT_EQ(xqm_tag_equal(a, b), 0);
    // A null tag compares as different instead of giving a negative error code, which a caller
    // testing for nonzero would take for a match.
    EXPECT_EQ(xqm_tag_equal(a, nullptr), 0);
    EXPECT_EQ(xqm_tag_equal(nullptr, b), 0);
}

TEST(RandomBytes, FillsAndRefusesHugeLengths) {
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(xqm_random_bytes(a, sizeof a), 0);
    ASSERT_EQ(xqm_random_bytes(b, sizeof b), 0);
    // Two independent 64-byte draws agree with probability 2^-512, so a failure here means the
    // generator repeated itself or wrote nothing.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::vector<uint8_t>(a, a + 64), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(xqm_random_bytes(a, 0), 0);
    // 2^31 is one more than a 32-bit signed int can hold. The refusal has to come before anything
    // is written, since the buffer is just 64 bytes long.
    EXPECT_EQ(xqm_random_bytes(a, size_t{1} << 31), -XQM_EINVAL);
    EXPECT_EQ(xqm_random_bytes(nullptr, 16), -XQM_EINVAL);
    // A length of 1 MiB is well within the limit and must succeed in one call.
    std::vector<uint8_t> big(1 << 20);
    EXPECT_EQ(xqm_random_bytes(big.data(), big.size()), 0);
}

}  // namespace
