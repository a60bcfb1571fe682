// Tests of the salted trailer: layout rules, creation, unlock and a frozen trailer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/kdf_internal.h"
#include "platform/errors.h"
#include "testsupport/kdf_cost.h"
#include "xqm/kdf.h"
#include "xqm/mac.h"
#include "xqm/salted.h"

namespace {

using Trailer = std::array<uint8_t, XQM_SALTED_TRAILER_SIZE>;
using Key = std::array<uint8_t, XQM_SALTED_DATA_KEY_SIZE>;

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

std::vector<uint8_t> unhex(const std::string &text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string hex(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// A trailer laid out field by field as the format describes it; tag left zero.
Trailer layout(const char *magic, uint32_t version, uint32_t cipher, uint64_t payload) {
    Trailer t{};
    std::memcpy(t.data(), magic, 8);
    put32(&t[8], version);
    put32(&t[12], 4096);
    put32(&t[16], 512);
    put32(&t[20], 600000);
    put64(&t[24], payload);
    for (size_t i = 0; i < 32; ++i) {
        t[32 + i] = static_cast<uint8_t>(0xa0 + i);
    }
    if (std::strcmp(magic, "QXQMKDF") == 0) {
        put32(&t[64], cipher);
    }
    return t;
}

// Tests that make their own trailers derive at a low cost (LowKdfCost): the
// format fixes 600000 iterations, which is far too slow for every case here.
// The frozen trailers below keep the real cost.
constexpr uint32_t kCheap = testsupport::kLowKdfCost.pbkdf2_iterations;

const char kKdf[8] = "QXQMKDF";
const char kXts[8] = "QXQMXTS";

// ---- layout ----------------------------------------------------------------

TEST(SaltedTrailer, MagicAndAlgorithm) {
    EXPECT_EQ(xqm_salted_header_matches(reinterpret_cast<const uint8_t *>(kKdf)), 1);
    EXPECT_EQ(xqm_salted_header_matches(reinterpret_cast<const uint8_t *>(kXts)), 1);
    const uint8_t near_misses[][8] = {{'Q', 'X', 'Q', 'M', 'K', 'D', 'F', ' '},
                                      {'Q', 'X', 'Q', 'M', 'K', 'D', 'G', 0},
                                      {'q', 'X', 'Q', 'M', 'X', 'T', 'S', 0},
                                      {}};
    for (const auto &bytes : near_misses) {
        EXPECT_EQ(xqm_salted_header_matches(bytes), 0);
    }
    EXPECT_EQ(xqm_salted_header_algorithm(layout(kKdf, 3, 1, 512).data()), 1u);
    EXPECT_EQ(xqm_salted_header_algorithm(layout(kKdf, 3, 8, 512).data()), 8u);
    EXPECT_EQ(xqm_salted_header_algorithm(layout(kXts, 1, 0, 512).data()), 9u);
}

TEST(SaltedTrailer, ValidLayoutsPass) {
    struct Case {
        const char *magic;
        uint32_t version, cipher;
        uint64_t payload;
    };
    for (const Case c : {Case{kKdf, 3, 9, 512}, Case{kKdf, 3, 1, 1 << 20}, Case{kKdf, 2, 8, 4096},
                         Case{kXts, 1, 0, 512}, Case{kKdf, 3, 9, XQM_SALTED_MAX_PAYLOAD - 511}}) {
        Trailer t = layout(c.magic, c.version, c.cipher, c.payload);
        t[4064] = 0xff;  // the tag is not the check's business
        EXPECT_EQ(xqm_salted_header_check(t.data(), c.payload + 4096), 0)
            << c.magic << " v" << c.version;
    }
    // A file of exactly 4608 bytes holds a one-sector image.
    EXPECT_EQ(xqm_salted_header_check(layout(kKdf, 3, 9, 512).data(), 4608), 0);
}

TEST(SaltedTrailer, BrokenRulesAreRefused) {
    struct Case {
        const char *what;
        Trailer trailer;
        uint64_t file_size;
    };
    auto with = [](Trailer t, size_t offset, uint8_t value) {
        t[offset] = value;
        return t;
    };
    auto with32 = [](Trailer t, size_t offset, uint32_t value) {
        put32(&t[offset], value);
        return t;
    };
    const Trailer kdf = layout(kKdf, 3, 9, 512);
    const Trailer xts = layout(kXts, 1, 0, 512);
    const Case cases[] = {
        {"unknown magic", with(kdf, 4, 'X'), 4608},
        {"XTS magic with version 2", with32(xts, 8, 2), 4608},
        {"KDF magic with version 1", with32(kdf, 8, 1), 4608},
        {"KDF magic with version 4", with32(kdf, 8, 4), 4608},
        {"block size", with32(kdf, 12, 8192), 4608},
        {"sector size", with32(kdf, 16, 4096), 4608},
        {"iterations", with32(kdf, 20, 599999), 4608},
        {"cipher 10", with32(kdf, 64, 10), 4608},
        {"cipher 7", with32(kdf, 64, 7), 4608},
        {"cipher 0", with32(kdf, 64, 0), 4608},
        {"XTS fill at 64", with(xts, 64, 1), 4608},
        {"KDF fill at 68", with(kdf, 68, 1), 4608},
        {"fill at 4063", with(kdf, 4063, 0x80), 4608},
        {"payload 0", layout(kKdf, 3, 9, 0), 4096},
        {"payload not whole sectors", layout(kKdf, 3, 9, 1000), 5096},
        {"payload above 2^63 - 4097", layout(kKdf, 3, 9, XQM_SALTED_MAX_PAYLOAD + 1),
         XQM_SALTED_MAX_PAYLOAD + 4097},
        {"one byte appended", kdf, 4609},
        {"file shorter than the payload", kdf, 4607},
        {"file shorter than a trailer", kdf, 100},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xqm_salted_header_check(c.trailer.data(), c.file_size), -XQM_EINVAL) << c.what;
    }
    EXPECT_EQ(xqm_salted_header_check(nullptr, 4608), -XQM_EINVAL);
}

// ---- create and unlock ------------------------------------------------------

TEST(SaltedTrailer, CreateRefusesBadArgumentsBeforeDeriving) {
    Trailer t;
    Key key;
    struct Case {
        const char *what;
        uint64_t payload;
        uint32_t cipher;
        const char *password;
        int result;
    };
    const std::string too_long(4097, 'p');
    const Case cases[] = {
        {"cipher 10", 512, 10, "pw", -XQM_EINVAL},
        {"cipher 255", 512, 255, "pw", -XQM_EINVAL},
        {"payload 0", 0, 9, "pw", -XQM_EINVAL},
        {"payload 511", 511, 9, "pw", -XQM_EINVAL},
        {"payload too large", XQM_SALTED_MAX_PAYLOAD + 1, 9, "pw", -XQM_EINVAL},
        {"payload wraps", UINT64_MAX - 511, 9, "pw", -XQM_EINVAL},
        {"empty password", 512, 9, "", -XQM_E2BIG},
        {"4097-byte password", 512, 9, too_long.c_str(), -XQM_E2BIG},
    };
    for (const Case &c : cases) {
        t.fill(0x55);
        key.fill(0x55);
        EXPECT_EQ(xqm_salted_header_create(t.data(), c.payload, c.cipher, c.password, key.data()),
                  c.result)
            << c.what;
        EXPECT_EQ(t, Trailer{}) << c.what;
        EXPECT_EQ(key, Key{}) << c.what;
    }
    EXPECT_EQ(xqm_salted_unlock(layout(kKdf, 3, 9, 512).data(), "", key.data()), -XQM_E2BIG);
    EXPECT_EQ(xqm_salted_unlock(layout(kKdf, 3, 9, 512).data(), too_long.c_str(), key.data()),
              -XQM_E2BIG);
}

TEST(SaltedTrailer, CreatedTrailerUnlocksOnlyWithItsPasswordAndUntouched) {
    const testsupport::LowKdfCost low_cost;
    Trailer t;
    Key created;
    const uint64_t payload = 3 * 512;
    ASSERT_EQ(xqm_salted_header_create(t.data(), payload, 1, "hunter2", created.data()), 0);
    // The fields as the format lays them out.
    const Trailer expected_fields = [&] {
        Trailer e = layout(kKdf, 3, 1, payload);
        std::memcpy(&e[32], &t[32], 32);      // the random salt
        std::memcpy(&e[4064], &t[4064], 32);  // the tag
        return e;
    }();
    EXPECT_EQ(t, expected_fields);
    EXPECT_EQ(xqm_salted_header_check(t.data(), payload + 4096), 0);
    EXPECT_NE(created, Key{});

    Key unlocked;
    ASSERT_EQ(xqm_salted_unlock(t.data(), "hunter2", unlocked.data()), 0);
    EXPECT_EQ(unlocked, created);

    unlocked.fill(0x33);
    EXPECT_EQ(xqm_salted_unlock(t.data(), "hunter3", unlocked.data()), -XQM_EACCES);
    EXPECT_EQ(unlocked, Key{});

    // Any changed byte before the tag, or the tag itself, fails the tag check.
    for (size_t offset : {24u, 32u, 100u, 4063u, 4064u, 4095u}) {
        Trailer changed = t;
        changed[offset] ^= 0x01;
        EXPECT_EQ(xqm_salted_unlock(changed.data(), "hunter2", unlocked.data()), -XQM_EACCES)
            << offset;
    }
    Trailer other;
    Key other_key;
    ASSERT_EQ(xqm_salted_header_create(other.data(), payload, 1, "hunter2", other_key.data()), 0);
    EXPECT_NE(std::memcmp(&other[32], &t[32], 32), 0) << "salts repeat";
    EXPECT_NE(other_key, created);
}

// The tag rule written out from the format's description: key material from
// the version's route, tag = HMAC-SHA256 under bytes 64..95 over bytes 0..4063.
TEST(SaltedTrailer, EveryVersionUnlocksByTheFormatsOwnTagRule) {
    const testsupport::LowKdfCost low_cost;
    struct Case {
        const char *magic;
        uint32_t version, cipher;
    };
    for (const Case c : {Case{kXts, 1, 0}, Case{kKdf, 2, 8}, Case{kKdf, 3, 9}}) {
        Trailer t = layout(c.magic, c.version, c.cipher, 512);
        uint8_t material[96];
        const int derived = c.version == 3
                                ? xqm_derive_pbkdf2("swordfish", &t[32], kCheap, material, nullptr)
                                : xqm_derive_direct("swordfish", &t[32], kCheap, material);
        ASSERT_EQ(derived, 0);
        ASSERT_EQ(xqm_mac(material + 64, t.data(), 4064, nullptr, 0, &t[4064]), 0);
        ASSERT_EQ(xqm_salted_header_check(t.data(), 4608), 0);
        Key key;
        ASSERT_EQ(xqm_salted_unlock(t.data(), "swordfish", key.data()), 0)
            << c.magic << " v" << c.version;
        EXPECT_EQ(0, std::memcmp(key.data(), material, 64));
    }
}

// Trailers frozen as first written, at the format's real cost: the tag in
// the trailer and the data key the password unlocks. They freeze the layout,
// both key derivation routes and the tag rule; a change to any of them must
// fail here, because containers already written would no longer open.
// Computed once from the format's tag rule (derivation route, then HMAC over
// bytes 0..4063 under bytes 64..95), as the test above does at low cost.
TEST(SaltedTrailer, FrozenTrailersStillUnlock) {
    struct Case {
        const char *magic;
        uint32_t version, cipher;
        const char *tag;
        const char *key;
    };
    const Case cases[] = {
        {kKdf, 3, 9, "9613297c7fb95dbdf937c7660b66d10279a7e04001cd95d2eb07a5128ade3206",
         "515b064f520e43753dfd2a57a83d5aff30d554c3cbae75c5786a3152c41ffaf2"
         "72f9e6660263ee862ced60ad302aac05999f9bb764d2047600fe2491ca9fd591"},
        {kXts, 1, 0, "9e95954d6ee9a0b62e32d680bd981141d99d83eca3a09dd727f2dedce49356bd",
         "7558addf56bbf5fee7c47e881561068b3a3f60125f55ae084aab324aed7c31e9"
         "f2a3348545c8cdef4919072e3347bd2ffa775eef7cf065cbdcf85a16ca6e1d75"},
    };
    for (const Case &c : cases) {
        Trailer t = layout(c.magic, c.version, c.cipher, 1 << 20);  // salt a0 a1 ... bf
        const auto tag = unhex(c.tag);
        ASSERT_EQ(tag.size(), 32u) << c.magic;
        std::memcpy(&t[4064], tag.data(), 32);
        ASSERT_EQ(xqm_salted_header_check(t.data(), (1 << 20) + 4096), 0);
        Key key;
        ASSERT_EQ(xqm_salted_unlock(t.data(), "correct horse battery staple", key.data()), 0)
            << c.magic;
        EXPECT_EQ(hex(key.data(), key.size()), c.key) << c.magic;
    }
}

}  // namespace
