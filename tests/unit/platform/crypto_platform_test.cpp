// The platform's cryptographic stand-ins: AES-256 ECB and XTS cryptors,
// SHA-2 digests, HMAC-SHA256, constant-time comparison and the random
// generator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/random.h"
#include "testsupport/hex.h"

namespace {

using testsupport::from_hex;
using testsupport::to_hex;

// FIPS-197 appendix C.3 (AES-256).
TEST(PlatformAesEcb, Fips197AppendixC3) {
    std::vector<uint8_t> key =
        from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::vector<uint8_t> block = from_hex("00112233445566778899aabbccddeeff");
    bv_aes_ecb *enc = nullptr, *dec = nullptr;
    ASSERT_EQ(bv_aes_ecb_create(key.data(), 1, &enc), 0);
    ASSERT_EQ(bv_aes_ecb_create(key.data(), 0, &dec), 0);
    ASSERT_EQ(bv_aes_ecb_run(enc, block.data(), block.data(), 16), 0);
    EXPECT_EQ(to_hex(block), "8ea2b7ca516745bfeafc49904b496089");
    ASSERT_EQ(bv_aes_ecb_run(dec, block.data(), block.data(), 16), 0);
    EXPECT_EQ(to_hex(block), "00112233445566778899aabbccddeeff");
    // No padding: only whole blocks, and nothing is held back between calls.
    uint8_t two[32] = {};
    EXPECT_EQ(bv_aes_ecb_run(enc, two, two, 15), -XQM_EINVAL);
    EXPECT_EQ(bv_aes_ecb_run(enc, two, two, 32), 0);
    EXPECT_EQ(std::memcmp(two, two + 16, 16), 0);
    bv_aes_ecb_free(enc);
    bv_aes_ecb_free(dec);
    bv_aes_ecb_free(nullptr);
}

TEST(PlatformAesXts, RefusesEqualKeyHalvesAndShortUnits) {
    uint8_t key[64] = {};
    bv_aes_xts *xts = reinterpret_cast<bv_aes_xts *>(&key);
    EXPECT_EQ(bv_aes_xts_create(key, 1, &xts), -XQM_EINVAL);
    EXPECT_EQ(xts, nullptr);
    key[63] = 1;
    ASSERT_EQ(bv_aes_xts_create(key, 1, &xts), 0);
    uint8_t tweak[16] = {}, data[32] = {};
    EXPECT_EQ(bv_aes_xts_run(xts, tweak, data, data, 8), -XQM_EINVAL);
    EXPECT_EQ(bv_aes_xts_run(xts, tweak, data, data, 24), -XQM_EINVAL);
    EXPECT_EQ(bv_aes_xts_run(xts, tweak, data, data, 32), 0);
    bv_aes_xts_free(xts);
}

// FIPS 180-2 appendix B.1 and C.1: the message "abc".
TEST(PlatformDigests, Fips180Abc) {
    uint8_t d256[32], d512[64];
    ASSERT_EQ(bv_sha256("abc", 3, d256), 0);
    EXPECT_EQ(to_hex(d256, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_EQ(bv_sha512("abc", 3, d512), 0);
    EXPECT_EQ(to_hex(d512, 64),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    EXPECT_EQ(bv_sha256(nullptr, 0, d256), 0);
    EXPECT_EQ(to_hex(d256, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(bv_sha256(nullptr, 1, d256), -XQM_EINVAL);
}

// RFC 4231 test cases 1, 2 and 6 (a key shorter than a block, a text key,
// a key longer than a block): the one-shot tag and the tag of a prepared key,
// whose message comes in two parts, cut anywhere, used for several tags.
TEST(PlatformHmac, Rfc4231PreparedAndOneShot) {
    const struct {
        std::string key_hex;
        std::string message;
        const char *tag;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4a656665", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {[] {
             std::string hex;
             for (int i = 0; i < 131; ++i)
                 hex += "aa";
             return hex;
         }(),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const std::vector<uint8_t> key = from_hex(c.key_hex);
        bv_hmac_sha256_key *prepared = nullptr;
        ASSERT_EQ(bv_hmac_sha256_key_create(key.data(), key.size(), &prepared), 0);
        for (int round = 0; round < 2; ++round) {
            for (size_t cut : {size_t(0), size_t(3), c.message.size()}) {
                const bv_bytes parts[] = {{c.message.data(), cut},
                                          {c.message.data() + cut, c.message.size() - cut}};
                uint8_t tag[32];
                ASSERT_EQ(bv_hmac_sha256_keyed(prepared, parts, 2, tag), 0);
                EXPECT_EQ(to_hex(tag, 32), c.tag) << cut;
                ASSERT_EQ(bv_hmac_sha256(key.data(), key.size(), parts, 2, tag), 0);
                EXPECT_EQ(to_hex(tag, 32), c.tag) << cut;
            }
        }
        bv_hmac_sha256_key_free(prepared);
    }
    uint8_t tag[32];
    bv_hmac_sha256_key *prepared = nullptr;
    EXPECT_EQ(bv_hmac_sha256_key_create(nullptr, 0, &prepared), -XQM_EINVAL);
    EXPECT_EQ(bv_hmac_sha256_keyed(nullptr, nullptr, 0, tag), -XQM_EINVAL);
    bv_hmac_sha256_key_free(nullptr);
}

TEST(PlatformCompare, ConstantTimeEqualityAndCleanse) {
    uint8_t a[20], b[20];
    std::memset(a, 7, sizeof a);
    std::memset(b, 7, sizeof b);
    EXPECT_EQ(bv_equal_constant_time(a, b, sizeof a), 1);
    b[19] = 8;
    EXPECT_EQ(bv_equal_constant_time(a, b, sizeof a), 0);
    bv_cleanse(a, sizeof a);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 20), std::vector<uint8_t>(20, 0));
}

// getrandom hands out at most 32 MiB - 1 per call: a larger request takes the
// loop over short reads.
TEST(PlatformRandom, FillsLargeBuffersCompletely) {
    const size_t length = (size_t{40} << 20) + 3;
    std::vector<uint8_t> buffer(length, 0);
    ASSERT_EQ(bv_random_bytes(buffer.data(), length), 0);
    // The last 4 KiB being all zero would have a chance of 2^-32768.
    EXPECT_NE(std::vector<uint8_t>(buffer.end() - 4096, buffer.end()),
              std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(bv_random_bytes(nullptr, 0), 0);
    EXPECT_EQ(bv_random_bytes(nullptr, 1), -XQM_EINVAL);
}

}  // namespace
