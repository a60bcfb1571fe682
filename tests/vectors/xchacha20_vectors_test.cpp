// HChaCha20 and XChaCha20 against draft-irtf-cfrg-xchacha-03: the HChaCha20
// test vector of section 2.2.1 and the XChaCha20 vector of appendix A.3.2,
// which starts at block counter 1 as the sector cipher does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "testsupport/hex.h"
#include "xqm/crypto.h"

namespace {

using testsupport::from_hex;
using testsupport::to_hex;

TEST(XChaCha20Draft03, HChaCha20Section221) {
    std::vector<uint8_t> key =
        from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::vector<uint8_t> nonce = from_hex("000000090000004a0000000031415927");
    uint8_t subkey[32];
    ASSERT_EQ(bv_hchacha20(key.data(), nonce.data(), subkey), 0);
    EXPECT_EQ(to_hex(subkey, sizeof subkey),
              "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

constexpr const char *kA32Plaintext =
    "The dhole (pronounced \"dole\") is also known as the Asiatic wild dog, red dog, and "
    "whistling dog. It is about the size of a German shepherd but looks more like a long-legged "
    "fox. This highly elusive and skilled jumper is classified with wolves, coyotes, jackals, "
    "and foxes in the taxonomic family Canidae.";
constexpr const char *kA32Key = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
constexpr const char *kA32Nonce = "404142434445464748494a4b4c4d4e4f5051525354555658";
constexpr const char *kA32Ciphertext =
    "7d0a2e6b7f7c65a236542630294e063b7ab9b555a5d5149aa21e4ae1e4fbce87"
    "ecc8e08a8b5e350abe622b2ffa617b202cfad72032a3037e76ffdcdc4376ee05"
    "3a190d7e46ca1de04144850381b9cb29f051915386b8a710b8ac4d027b8b050f"
    "7cba5854e028d564e453b8a968824173fc16488b8970cac828f11ae53cabd201"
    "12f87107df24ee6183d2274fe4c8b1485534ef2c5fbc1ec24bfc3663efaa08bc"
    "047d29d25043532db8391a8a3d776bf4372a6955827ccb0cdd4af403a7ce4c63"
    "d595c75a43e045f0cce1f29c8b93bd65afc5974922f214a40b7c402cdb91ae73"
    "c0b63615cdad0480680f16515a7ace9d39236464328a37743ffc28f4ddb324f4"
    "d0f5bbdc270c65b1749a6efff1fbaa09536175ccd29fb9e6057b307320d31683"
    "8a9c71f70b5b5907a66f7ea49aadc409";

TEST(XChaCha20Draft03, AppendixA32StreamFromBlockOne) {
    std::vector<uint8_t> key = from_hex(kA32Key);
    std::vector<uint8_t> nonce = from_hex(kA32Nonce);
    std::string text = kA32Plaintext;
    std::vector<uint8_t> data(text.begin(), text.end());
    ASSERT_EQ(bv_xchacha20_xor(key.data(), nonce.data(), 1, data.data(), data.data(), data.size()),
              0);
    EXPECT_EQ(to_hex(data), kA32Ciphertext);
}

// Sector 0 leaves the nonce as it is, so the first 304 bytes of the sector
// transform are the A.3.2 ciphertext of the same plaintext.
TEST(XChaCha20Draft03, SectorZeroIsTheDraftStream) {
    std::vector<uint8_t> key = from_hex(kA32Key);
    std::vector<uint8_t> nonce = from_hex(kA32Nonce);
    uint8_t slot[32];
    ASSERT_EQ(xqm_chacha_init(slot, key.data()), 0);
    uint8_t sector[512] = {};
    std::memcpy(sector, kA32Plaintext, std::strlen(kA32Plaintext));
    ASSERT_EQ(xqm_chacha_sector(slot, sector, 0, nonce.data()), 0);
    EXPECT_EQ(to_hex(sector, std::strlen(kA32Plaintext)), kA32Ciphertext);
}

// A sector number is XORed into nonce bytes 16..23 (little-endian): sector
// 0x0102 under the draft's nonce equals sector 0 under the nonce with bytes 16
// and 17 changed accordingly.
TEST(XChaCha20Draft03, SectorNumberEntersTheLastNonceBytes) {
    std::vector<uint8_t> key = from_hex(kA32Key);
    std::vector<uint8_t> nonce = from_hex(kA32Nonce);
    std::vector<uint8_t> moved = nonce;
    moved[16] ^= 0x02;
    moved[17] ^= 0x01;
    uint8_t slot[32];
    ASSERT_EQ(xqm_chacha_init(slot, key.data()), 0);
    uint8_t a[512] = {};
    uint8_t b[512] = {};
    ASSERT_EQ(xqm_chacha_sector(slot, a, 0x0102, nonce.data()), 0);
    ASSERT_EQ(xqm_chacha_sector(slot, b, 0, moved.data()), 0);
    EXPECT_EQ(to_hex(a, sizeof a), to_hex(b, sizeof b));
}

}  // namespace
