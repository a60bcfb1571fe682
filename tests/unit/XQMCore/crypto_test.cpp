// Cipher table, AES-256-XTS data units and the XChaCha20 sector cipher: names,
// argument checks, round trips and the equality of the two XTS paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/crypto_internal.h"
#include "platform/errors.h"
#include "xqm/crypto.h"

namespace {

// The generator is seeded explicitly and its output sequence is fixed by the C++ standard, so a
// given seed and length give the same bytes on every run. Each byte is the low 8 bits of one draw.
// Callers use different seeds to keep keys, plain data and nonces apart.
std::vector<uint8_t> pseudo_random(size_t length, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(length);
    for (auto &b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

TEST(CipherTable, DisplayNames) {
    const struct {
        uint32_t id;
        const char *name;
    } cases[] = {
        {0, "GOST28147"},   {1, "SSE1"},       {2, "IDEA"},
        {3, "Blowfish"},    {4, "DES"},        {5, "3DES"},
        {6, "Arcfour"},     {7, "SSE2"},       {8, "XOR"},
        {9, "AES-256-XTS"}, {10, "XChaCha20"}, {11, "Unknown"},
        {254, "Unknown"},   {255, "Unknown"},  {UINT32_MAX, "Unknown"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(xqm_crypto_get_algo_name(c.id), c.name) << c.id;
    }
}

TEST(CipherTable, OnlySse1XorAesAndXChaChaProtectContainers) {
    // The range runs past 255 so that an id cut to one byte would show: 257 would then pass as 1,
    // and 265 as 9.
    for (uint32_t id = 0; id < 300; ++id) {
        bool expected = id == 1 || id == 8 || id == 9 || id == 10;
        EXPECT_EQ(xqm_cipher_supported(id), expected ? 1 : 0) << id;
    }
    EXPECT_EQ(xqm_cipher_supported(UINT32_MAX), 0);
    EXPECT_EQ(xqm_cipher_supported(32 + 9), 0);  // no shift wrap-around
}

TEST(CipherTable, LegacyKeyLengths) {
    EXPECT_EQ(xqm_algo_lengths[XQM_CIPHER_SSE1], 32u);
    EXPECT_EQ(xqm_algo_lengths[XQM_CIPHER_XOR], 16u);
}

// Each test gets its own cryptor, made from a 64-byte key whose two 32-byte halves differ.
class AesXts : public testing::Test {
  protected:
    void SetUp() override {
        key_ = pseudo_random(64, 1);
        ASSERT_EQ(xqm_aes_create(key_.data(), &aes_), 0);
        ASSERT_NE(aes_, nullptr);
    }
    void TearDown() override { EXPECT_EQ(xqm_aes_free(aes_), 0); }

    std::vector<uint8_t> key_;
    // Starts as null because TearDown also runs when SetUp fails; xqm_aes_free takes null and
    // returns 0.
    xqm_aes *aes_ = nullptr;
};

// The refused lengths separate the two rules: 8, 24 and 520 are not multiples of 16, while 528 is
// one (33 blocks) and fails only for exceeding 512. An empty unit is refused too. Both XTS paths
// must agree on each length.
TEST_F(AesXts, UnitLengthMustBeAMultipleOf16UpTo512) {
    std::vector<uint8_t> data(1024, 0x5a);
    const struct {
        size_t length;
        int expected;
    } cases[] = {
        {0, -XQM_EINVAL},   {8, -XQM_EINVAL}, {24, -XQM_EINVAL}, {520, -XQM_EINVAL},
        {528, -XQM_EINVAL}, {16, 0},          {32, 0},           {496, 0},
        {512, 0},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> copy = data;
        EXPECT_EQ(xqm_aes_transform_blocks(aes_, copy.data(), c.length, 7, 1), c.expected)
            << c.length;
        EXPECT_EQ(xqm_aes_transform_blocks_ecb(aes_, copy.data(), c.length, 7, 1), c.expected)
            << c.length;
        // Only refused lengths are compared with the input. For an accepted length the buffer has
        // by now been encrypted twice, once by each path.
        if (c.expected != 0) {
            EXPECT_EQ(copy, data) << "refused unit changed the data, length " << c.length;
        }
    }
}

TEST_F(AesXts, RefusesMissingArgumentsAndUnknownDirections) {
    uint8_t sector[512] = {};
    EXPECT_EQ(xqm_aes_transform_blocks(nullptr, sector, 512, 0, 1), -XQM_EINVAL);
    EXPECT_EQ(xqm_aes_transform_blocks(aes_, nullptr, 512, 0, 1), -XQM_EINVAL);
    EXPECT_EQ(xqm_aes_transform(nullptr, sector, 0, 0), -XQM_EINVAL);
    EXPECT_EQ(xqm_aes_transform(aes_, nullptr, 0, 0), -XQM_EINVAL);
    // Direction is strictly 1 to encrypt or 0 to decrypt; another nonzero value must not count as
    // encryption.
    EXPECT_EQ(xqm_aes_transform(aes_, sector, 0, 2), -XQM_EINVAL);
    EXPECT_EQ(xqm_aes_transform(aes_, sector, 0, -1), -XQM_EINVAL);
}

TEST_F(AesXts, EncryptThenDecryptRestoresAndUnitsDiffer) {
    const std::vector<uint8_t> plain = pseudo_random(512, 2);
    for (uint64_t unit : {UINT64_C(0), UINT64_C(1), UINT64_C(0x123456789), UINT64_MAX}) {
        std::vector<uint8_t> data = plain;
        ASSERT_EQ(xqm_aes_transform(aes_, data.data(), unit, 1), 0);
        EXPECT_NE(data, plain);
        std::vector<uint8_t> other = plain;
        // Flipping the lowest bit gives a neighbouring unit without overflow: 0 pairs with 1, and
        // UINT64_MAX with UINT64_MAX - 1. Equal plain data under the two numbers must encrypt
        // differently.
        ASSERT_EQ(xqm_aes_transform(aes_, other.data(), unit ^ 1, 1), 0);
        EXPECT_NE(data, other) << "units " << unit << " and " << (unit ^ 1);
        ASSERT_EQ(xqm_aes_transform(aes_, data.data(), unit, 0), 0);
        EXPECT_EQ(data, plain);
    }
}

// The library's XTS mode and the construction on ECB cryptors must give the
// same bytes for every unit length, unit number and direction.
TEST(AesXtsPaths, LibraryModeEqualsEcbConstruction) {
    for (uint32_t seed = 10; seed < 14; ++seed) {
        std::vector<uint8_t> key = pseudo_random(64, seed);
        xqm_aes *aes = nullptr;
        ASSERT_EQ(xqm_aes_create(key.data(), &aes), 0);
        // Checked first, because the comparison below means something only if
        // xqm_aes_transform_blocks can take the library's mode for this key.
        ASSERT_EQ(xqm_aes_has_native_xts(aes), 1);
        std::mt19937_64 units(seed);
        for (size_t length = 16; length <= 512; length += 16) {
            uint64_t unit = units();
            for (int direction : {0, 1}) {
                // Lengths stay below 1000, so each pair of key seed and length gets its own data
                // seed, such as 10016 for seed 10 and length 16. With direction 0 the random bytes
                // simply stand as ciphertext.
                std::vector<uint8_t> a = pseudo_random(length, seed * 1000 + length);
                std::vector<uint8_t> b = a;
                ASSERT_EQ(xqm_aes_transform_blocks(aes, a.data(), length, unit, direction), 0);
                ASSERT_EQ(xqm_aes_transform_blocks_ecb(aes, b.data(), length, unit, direction), 0);
                EXPECT_EQ(a, b) << "length " << length << " direction " << direction;
            }
        }
        xqm_aes_free(aes);
    }
}

// One AES-256 block through the library directly, for the reference below.
void aes_block(const uint8_t key[32], const uint8_t in[16], uint8_t out[16], int encrypt) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ASSERT_NE(ctx, nullptr);
    int n = 0;
    ASSERT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt), 1);
    // Without padding, a 16-byte update yields exactly one 16-byte block, so no final call is
    // needed. The caller below passes the same buffer as input and output.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_CipherUpdate(ctx, out, &n, in, 16), 1);
    EVP_CIPHER_CTX_free(ctx);
}

// Keys with equal halves are refused by the library's XTS mode; the ECB
// construction serves them and matches a block-by-block XTS reference.
TEST(AesXtsPaths, EqualKeyHalvesUseTheEcbConstruction) {
    std::vector<uint8_t> half = pseudo_random(32, 20);
    std::vector<uint8_t> key = half;
    key.insert(key.end(), half.begin(), half.end());
    xqm_aes *aes = nullptr;
    ASSERT_EQ(xqm_aes_create(key.data(), &aes), 0);
    EXPECT_EQ(xqm_aes_has_native_xts(aes), 0);

    const uint64_t unit = 0x0123456789abcdefULL;
    const std::vector<uint8_t> plain = pseudo_random(512, 21);
    std::vector<uint8_t> data = plain;
    ASSERT_EQ(xqm_aes_transform(aes, data.data(), unit, 1), 0);

    // Reference: T = E(key2, unit as 128-bit little-endian), C = E(key1, P ^ T) ^ T,
    // T doubled in GF(2^128) after each block.
    uint8_t t_in[16] = {};
    // The lowest byte goes first: t_in[0] is 0xef, t_in[1] is 0xcd and t_in[7] is 0x01. The upper
    // eight bytes stay zero.
    for (int i = 0; i < 8; ++i) {
        t_in[i] = static_cast<uint8_t>(unit >> (8 * i));
    }
    uint8_t t[16];
    aes_block(key.data() + 32, t_in, t, 1);
    std::vector<uint8_t> expected(512);
    for (size_t off = 0; off < 512; off += 16) {
        uint8_t block[16];
        for (int i = 0; i < 16; ++i) {
            block[i] = plain[off + i] ^ t[i];
        }
        aes_block(key.data(), block, block, 1);
        for (int i = 0; i < 16; ++i) {
            expected[off + i] = block[i] ^ t[i];
        }
        // The top bit of the 128-bit value is saved before the loop shifts it out of t[15].
        int carry = t[15] >> 7;
        // Runs from the high byte down so that t[i - 1] still holds its old value when its top bit
        // moves into t[i]. With t[0] at 0x80, t[1] gains a 1 in its lowest bit.
        for (int i = 15; i > 0; --i) {
            t[i] = static_cast<uint8_t>((t[i] << 1) | (t[i - 1] >> 7));
        }
        // A bit shifted out at the top is folded back as 0x87, the reduction by x^128 + x^7 + x^2
        // + x + 1. If only the top bit of t[15] was set, the new tweak is 0x87 followed by fifteen
        // zero bytes.
        t[0] = static_cast<uint8_t>((t[0] << 1) ^ (carry ? 0x87 : 0));
    }
    EXPECT_EQ(data, expected);
    ASSERT_EQ(xqm_aes_transform(aes, data.data(), unit, 0), 0);
    EXPECT_EQ(data, plain);
    xqm_aes_free(aes);
}

TEST(AesXtsLifecycle, CreateAndFreeArguments) {
    // Its own address merely serves as a non-null starting value, so that the reset by a failed
    // create is visible.
    xqm_aes *aes = reinterpret_cast<xqm_aes *>(&aes);  // must be reset to NULL
    EXPECT_EQ(xqm_aes_create(nullptr, &aes), -XQM_EINVAL);
    EXPECT_EQ(aes, nullptr);
    uint8_t key[64] = {};
    EXPECT_EQ(xqm_aes_create(key, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_aes_free(nullptr), 0);
}

// The cipher state lives in a 32-byte slot that the caller owns, so there is nothing to free. The
// key vector is gone once SetUp returns; the tests rely on the slot alone.
class ChaChaSector : public testing::Test {
  protected:
    void SetUp() override {
        std::vector<uint8_t> key = pseudo_random(32, 30);
        ASSERT_EQ(xqm_chacha_init(slot_.data(), key.data()), 0);
        nonce_ = pseudo_random(24, 31);
    }
    std::array<uint8_t, 32> slot_{};
    std::vector<uint8_t> nonce_;
};

// The sector call has no direction: it XORs a key stream into the data, so repeating it with the
// same sector number and nonce cancels it out.
TEST_F(ChaChaSector, TwiceRestoresTheSector) {
    const std::vector<uint8_t> plain = pseudo_random(512, 32);
    std::vector<uint8_t> data = plain;
    ASSERT_EQ(xqm_chacha_sector(slot_.data(), data.data(), 77, nonce_.data()), 0);
    EXPECT_NE(data, plain);
    ASSERT_EQ(xqm_chacha_sector(slot_.data(), data.data(), 77, nonce_.data()), 0);
    EXPECT_EQ(data, plain);
}

TEST_F(ChaChaSector, SectorNumbersGiveDifferentKeyStreams) {
    // Encrypting zeros leaves the bare key stream in the buffer, so comparing the buffers compares
    // the streams of sectors 0 and 1.
    std::vector<uint8_t> zero(512, 0), one(512, 0);
    ASSERT_EQ(xqm_chacha_sector(slot_.data(), zero.data(), 0, nonce_.data()), 0);
    ASSERT_EQ(xqm_chacha_sector(slot_.data(), one.data(), 1, nonce_.data()), 0);
    EXPECT_NE(zero, one);
}

TEST_F(ChaChaSector, MissingArgumentsLeaveTheSectorUnchanged) {
    const std::vector<uint8_t> plain = pseudo_random(512, 33);
    std::vector<uint8_t> data = plain;
    EXPECT_EQ(xqm_chacha_sector(slot_.data(), data.data(), 0, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_chacha_sector(nullptr, data.data(), 0, nonce_.data()), -XQM_EINVAL);
    EXPECT_EQ(xqm_chacha_sector(slot_.data(), nullptr, 0, nonce_.data()), -XQM_EINVAL);
    // One comparison after the refused calls is enough, since a change made by either call that
    // was given this buffer would still be there.
    EXPECT_EQ(data, plain);
    uint8_t key[32] = {};
    EXPECT_EQ(xqm_chacha_init(nullptr, key), -XQM_EINVAL);
    EXPECT_EQ(xqm_chacha_init(slot_.data(), nullptr), -XQM_EINVAL);
}

}  // namespace
