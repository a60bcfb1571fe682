// The derivation routes: their structure at low cost against compositions of
// independent references (OpenSSL's PKCS5_PBKDF2_HMAC, HMAC and HKDF,
// libargon2's argon2id_hash_raw), and each public route once at its production
// cost against an answer computed outside this code base (Python's
// hashlib.pbkdf2_hmac and the cryptography package's HKDF over the same inputs,
// libargon2's argon2id_hash_raw for the Argon2id key).
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/kdf_internal.h"
#include "platform/errors.h"
#include "testsupport/hex.h"
#include "xqm/kdf.h"

namespace {

using testsupport::to_hex;

// The internal routes take the cost as an argument, so their structure can be checked quickly. The
// public routes at the end have no such argument.
constexpr uint32_t kCheapIterations = 1000;

// Reference PBKDF2 with a fixed 32-byte salt. It uses EXPECT because gtest's ASSERT macros cannot
// be used in a function that returns a value; on failure the test goes on with the buffer as it
// is.
std::vector<uint8_t> pbkdf2_sha256(const void *password, size_t length, const uint8_t *salt,
                                   uint32_t iterations, size_t out_length) {
    std::vector<uint8_t> out(out_length);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(static_cast<const char *>(password), static_cast<int>(length), salt,
                                32, static_cast<int>(iterations), EVP_sha256(),
                                static_cast<int>(out_length), out.data()),
              1);
    return out;
}

// Reference HKDF-SHA256, extract and expand in one call. The parameter array holds pointers, not
// copies, so the key, salt, info and digest name must stay alive until EVP_KDF_derive returns. The
// casts are there because the constructors take non-const pointers.
std::vector<uint8_t> hkdf(const std::vector<uint8_t> &ikm, const uint8_t *salt,
                          const std::string &info, size_t length) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    // A writable array, since the constructor takes a char pointer; the length 0 passed with it
    // makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<uint8_t> out(length);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// Both key blocks come from the same input key and salt, and the info string keeps them apart.
// With equal strings, the 64 boot bytes would repeat the first 64 storage bytes. Changing one byte
// of a label changes every key derived under it.
const std::string kStorageInfo = "Brimvale storage keys v1";
const std::string kNetworkInfo = "Brimvale network boot keys v1";

// Supplies the fixed salt and keyfile secret. The production answers below were computed over
// these same bytes, so a change here invalidates those constants.
class Routes : public testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 32; ++i) {
            salt_[i] = static_cast<uint8_t>(0xa0 + i);
            // The product is cut to eight bits: for i = 20, 260 becomes 4.
            secret_[i] = static_cast<uint8_t>(i * 13);
        }
    }
    uint8_t salt_[32];
    uint8_t secret_[32];
};

TEST_F(Routes, Pbkdf2RouteIsPbkdf2ThenHkdf) {
    const char *password = "correct horse battery staple";
    std::vector<uint8_t> ikm =
        pbkdf2_sha256(password, std::strlen(password), salt_, kCheapIterations, 32);
    // Derives twice, without and with a boot buffer. A null boot pointer is accepted, and asking
    // for boot keys must leave the storage keys unchanged.
    uint8_t keys[96], storage[96], boot[64];
    ASSERT_EQ(xqm_derive_pbkdf2(password, salt_, kCheapIterations, keys, nullptr), 0);
    ASSERT_EQ(xqm_derive_pbkdf2(password, salt_, kCheapIterations, storage, boot), 0);
    EXPECT_EQ(to_hex(keys, 96), to_hex(hkdf(ikm, salt_, kStorageInfo, 96)));
    EXPECT_EQ(to_hex(storage, 96), to_hex(keys, 96));
    EXPECT_EQ(to_hex(boot, 64), to_hex(hkdf(ikm, salt_, kNetworkInfo, 64)));
}

// The PBKDF2 route has no UTF-8 rule, and takes exactly 4096 bytes.
TEST_F(Routes, Pbkdf2RouteTakesAnyBytesUpTo4096) {
    // The literal is split because a hex escape takes in all hex digits that follow: joined, \x80
    // and "cd" would read as one oversized escape. The 13 bytes hold an overlong form, a surrogate
    // and a value above U+10FFFF, but no zero byte, so c_str() passes them whole.
    const std::string invalid =
        "ab\xc0\x80"
        "cd\xed\xa0\x80"
        "\xf4\x90\x80\x80";
    uint8_t keys[96];
    ASSERT_EQ(xqm_derive_pbkdf2(invalid.c_str(), salt_, kCheapIterations, keys, nullptr), 0);
    EXPECT_EQ(
        to_hex(keys, 96),
        to_hex(hkdf(pbkdf2_sha256(invalid.data(), invalid.size(), salt_, kCheapIterations, 32),
                    salt_, kStorageInfo, 96)));
    // Exactly the maximum passes on both the PBKDF2 and the direct route; one byte more gives
    // -XQM_E2BIG on the former.
    const std::string longest(XQM_PASSWORD_MAX, 'L');
    EXPECT_EQ(xqm_derive_pbkdf2(longest.c_str(), salt_, kCheapIterations, keys, nullptr), 0);
    EXPECT_EQ(xqm_derive_direct(longest.c_str(), salt_, kCheapIterations, keys), 0);
    const std::string too_long(XQM_PASSWORD_MAX + 1, 'L');
    EXPECT_EQ(xqm_derive_pbkdf2(too_long.c_str(), salt_, kCheapIterations, keys, nullptr),
              -XQM_E2BIG);
}

// No HKDF step here: the 96 bytes are three 32-byte PBKDF2 blocks. The first of them equals the
// input key that the PBKDF2 route would expand for the same password, salt and cost.
TEST_F(Routes, DirectRouteIsPbkdf2Into96Bytes) {
    const char *password = "legacy";
    uint8_t out[96];
    ASSERT_EQ(xqm_derive_direct(password, salt_, kCheapIterations, out), 0);
    EXPECT_EQ(to_hex(out, 96),
              to_hex(pbkdf2_sha256(password, std::strlen(password), salt_, kCheapIterations, 96)));
}

TEST_F(Routes, KeyfileRouteHashesTheSecretFirst) {
    const std::string password =
        "pa\xc3\x9f"
        "wort";
    // The secret is the HMAC key, and the message is the label followed directly by the password,
    // with no terminator or length between them.
    std::string message = "Brimvale portable keyfile v1" + password;
    uint8_t k[32];
    unsigned int k_length = 0;
    ASSERT_NE(HMAC(EVP_sha256(), secret_, 32, reinterpret_cast<const uint8_t *>(message.data()),
                   message.size(), k, &k_length),
              nullptr);
    // The 32-byte tag takes the password's place in PBKDF2. It is binary and may contain zero
    // bytes, so its length is passed explicitly.
    std::vector<uint8_t> ikm = pbkdf2_sha256(k, 32, salt_, kCheapIterations, 32);
    uint8_t storage[96], boot[64];
    ASSERT_EQ(xqm_derive_keyfile(password.c_str(), secret_, salt_, kCheapIterations, storage, boot),
              0);
    EXPECT_EQ(to_hex(storage, 96), to_hex(hkdf(ikm, salt_, kStorageInfo, 96)));
    EXPECT_EQ(to_hex(boot, 64), to_hex(hkdf(ikm, salt_, kNetworkInfo, 64)));
}

TEST_F(Routes, Argon2idRouteIsArgon2idThenHkdf) {
    const std::string password = "\xe6\x9c\xa8\xe6\x9e\x97 password";
    std::vector<uint8_t> ikm(32);
    // Lanes and threads are one parameter here; threads do not change the tag.
    ASSERT_EQ(argon2id_hash_raw(1, 256, 4, password.data(), password.size(), salt_, 32, ikm.data(),
                                ikm.size()),
              ARGON2_OK);
    uint8_t storage[96], boot[64];
    ASSERT_EQ(xqm_derive_argon2id(password.c_str(), salt_, 1, 256, storage, boot), 0);
    EXPECT_EQ(to_hex(storage, 96), to_hex(hkdf(ikm, salt_, kStorageInfo, 96)));
    EXPECT_EQ(to_hex(boot, 64), to_hex(hkdf(ikm, salt_, kNetworkInfo, 64)));
}

// This key is the raw PBKDF2-HMAC-SHA512 output, a single 64-byte block with no HKDF after it. The
// salt is 64 bytes, twice that of the other routes.
TEST_F(Routes, VeraCryptKeyIsPbkdf2Sha512) {
    uint8_t salt[64];
    for (int i = 0; i < 64; ++i) {
        salt[i] = static_cast<uint8_t>(255 - i);
    }
    const std::string password(128, 'V');  // the longest accepted
    uint8_t expected[64], out[64];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 64,
                                static_cast<int>(kCheapIterations), EVP_sha512(), 64, expected),
              1);
    // The password goes in with an explicit length, unlike the routes above that take a C string.
    ASSERT_EQ(xqm_veracrypt_key(password.data(), password.size(), salt, kCheapIterations, out), 0);
    EXPECT_EQ(to_hex(out, 64), to_hex(expected, 64));
}

// Production costs: one run of each public route.
TEST_F(Routes, ProductionCostNetworkKeys) {
    uint8_t storage[96], boot[64];
    // Password and salt are those of the low-cost PBKDF2 test. If that one passes and this one
    // fails, look first at the cost or at how the public function calls the internal route.
    ASSERT_EQ(xqm_derive_network_keys("correct horse battery staple", salt_, storage, boot), 0);
    EXPECT_EQ(to_hex(storage, 96),
              "515b064f520e43753dfd2a57a83d5aff30d554c3cbae75c5786a3152c41ffaf2"
              "72f9e6660263ee862ced60ad302aac05999f9bb764d2047600fe2491ca9fd591"
              "b6e75ae740698da5f849595ec5c8660f53d4bb7d134104ffd9f27d222c46b9cc");
    // The boot block is compared too, so a change to either info string shows up here even if the
    // route and kNetworkInfo were edited together.
    EXPECT_EQ(to_hex(boot, 64),
              "24f30b80806e961430668c36be406bce77c8c59a5c8fa81a6f1fcfa6b4acb999"
              "6fffcc209f058d8c91949e5522352d74f325dc37f2f5f1d9afb690d93062b377");
}

TEST_F(Routes, ProductionCostDirectKeys) {
    uint8_t out[96];
    // Same inputs as the direct-route test above. Data protected under these 96 bytes depends on
    // the exact cost, so a mismatch means the keys have changed.
    ASSERT_EQ(xqm_derive_legacy_keys("legacy", salt_, out), 0);
    EXPECT_EQ(to_hex(out, 96),
              "d3e0343ce69f1afcb22ec17956359ae3a3bea763f130429f721d6430e77461b7"
              "314123b5c7331013ba087bdabb162699ed7bdedd652cbe9031fd9ff14460d8b2"
              "8d22081ae1c5f08f2e0a1354d2178da415e872b80f3a5401ca04b1ec1c78f570");
}

TEST_F(Routes, ProductionCostKeyfileKeys) {
    uint8_t storage[96], boot[64];
    // Uses the fixture's secret as well as its salt, in that order. Both are 32-byte arrays, so
    // the compiler would not notice them swapped, but the answer would differ.
    ASSERT_EQ(xqm_derive_keyfile_keys("pa\xc3\x9f"
                                      "wort",
                                      secret_, salt_, storage, boot),
              0);
    EXPECT_EQ(to_hex(storage, 96),
              "249e006d59e2fdc6a7e8098ca40e7e1a0d7d0a4ac4bdaac160a7ff20d709f6a1"
              "25ac13ccb183ce7517e1cd9ba5d50411b04a2b185fb33f0ee8929dd1decef300"
              "0341d93339eef2c6019bef20b0e08bba755313434e060266e279594179938bf2");
    EXPECT_EQ(to_hex(boot, 64),
              "9b7cf9b5ccb990dec1ac863363db6661af1761eaaac7015b2d5feb1c7f3ca969"
              "4f5fb1c06ac6f7969f261b7f8e429b18e4ad015158defde54493a87538609ef6");
}

TEST_F(Routes, ProductionCostArgon2idKeys) {
    uint8_t storage[96], boot[64];
    // This answer fixes passes, memory and lanes together: changing one of the three changes the
    // Argon2id tag and with it both outputs.
    ASSERT_EQ(xqm_derive_argon2id_keys("\xe6\x9c\xa8\xe6\x9e\x97 password", salt_, storage, boot),
              0);
    EXPECT_EQ(to_hex(storage, 96),
              "ef9fcc4393af3532d2d6b470e1bbd4c69faac6dd52859d5b4de0b901ca72b791"
              "f16b7e2b5876e1a629ab08df2bd0a424bf33b19053d28680f2ae8c7adc87173e"
              "8eca37c35c8b495a7fa29d2728644af256173f15b88e26a5b6ea05b8d9de1482");
    EXPECT_EQ(to_hex(boot, 64),
              "806c477484798ee76ff834bb0dd5ecdc6dc192d9b871b2c7417948bba34b4cd6"
              "7091a551eb2fe2379c4e1d4dece06cc41b31690f143450074bf20df081b390c2");
}

// Needs no fixture, because this salt is 64 bytes long. Salt and password repeat those of
// VeraCryptKeyIsPbkdf2Sha512, which leaves the cost as the difference between the two tests.
TEST(VeraCryptHeaderKeyRoute, ProductionCost) {
    uint8_t salt[64];
    for (int i = 0; i < 64; ++i) {
        salt[i] = static_cast<uint8_t>(255 - i);
    }
    const std::string password(128, 'V');
    uint8_t out[64];
    ASSERT_EQ(xqm_veracrypt_header_key(password.data(), password.size(), salt, out), 0);
    EXPECT_EQ(to_hex(out, 64),
              "2ce0de6b9db1850ca5202744e382401bf777ef8f0367e02f82c9844771be56fb"
              "4f870be68dc2f762bc2af096e3cef8a64392eeb57cd8888a6753bcb72650b1a5");
}

}  // namespace
