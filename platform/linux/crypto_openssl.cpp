// AES, SHA-2, HMAC and PBKDF2 through OpenSSL 3's libcrypto, standing in for
// CommonCrypto.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <new>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/secret_memory.h"

struct bv_aes_ecb {
    EVP_CIPHER_CTX *context;
};

struct bv_aes_xts {
    EVP_CIPHER_CTX *context;
};

namespace {

// The HMAC implementation, fetched once: fetching by name costs a property
// lookup that would otherwise be paid for every tag.
EVP_MAC *hmac_algorithm() noexcept {
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// ECB needs padding turned off (whole blocks in, the same blocks out at once);
// XTS has none, and a context told so pays for it again at every new tweak.
int cipher_context(const EVP_CIPHER *cipher, const uint8_t *key, int encrypt,
                   EVP_CIPHER_CTX **out) noexcept {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        return -XQM_ENOMEM;
    }
    const bool block_mode = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_ECB_MODE;
    if (EVP_CipherInit_ex2(context, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        (block_mode && EVP_CIPHER_CTX_set_padding(context, 0) != 1)) {
        EVP_CIPHER_CTX_free(context);
        return -XQM_EIO;
    }
    *out = context;
    return 0;
}

// A new cryptor (bv_aes_ecb or bv_aes_xts) holding a copy of `cryptor`'s
// context: its key schedule and direction.
template <typename Cryptor>
int copy_cryptor(const Cryptor *cryptor, Cryptor **out) noexcept {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    if (cryptor == nullptr) {
        return -XQM_EINVAL;
    }
    auto *copy = new (std::nothrow) Cryptor{nullptr};
    if (copy == nullptr) {
        return -XQM_ENOMEM;
    }
    copy->context = EVP_CIPHER_CTX_new();
    if (copy->context == nullptr) {
        delete copy;
        return -XQM_ENOMEM;
    }
    if (EVP_CIPHER_CTX_copy(copy->context, cryptor->context) != 1) {
        EVP_CIPHER_CTX_free(copy->context);
        delete copy;
        return -XQM_EIO;
    }
    *out = copy;
    return 0;
}

// The SHA-2 functions PBKDF2 runs on: a state that is copied by value, and
// its block and output sizes. OpenSSL 3 deprecates these functions for the
// EVP ones, whose states cannot be copied without an allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct Sha256Steps {
    using State = SHA256_CTX;
    static constexpr size_t kBlock = SHA256_CBLOCK;
    static constexpr size_t kOut = SHA256_DIGEST_LENGTH;
    static int init(State *state) { return SHA256_Init(state); }
    static int update(State *state, const void *data, size_t length) {
        return SHA256_Update(state, data, length);
    }
    static int final(uint8_t *out, State *state) { return SHA256_Final(out, state); }
};

struct Sha512Steps {
    using State = SHA512_CTX;
    static constexpr size_t kBlock = SHA512_CBLOCK;
    static constexpr size_t kOut = SHA512_DIGEST_LENGTH;
    static int init(State *state) { return SHA512_Init(state); }
    static int update(State *state, const void *data, size_t length) {
        return SHA512_Update(state, data, length);
    }
    static int final(uint8_t *out, State *state) { return SHA512_Final(out, state); }
};
#pragma GCC diagnostic pop

}  // namespace

// The SHA-256 states after the key's inner and outer pad blocks (RFC 2104),
// copied by value for every tag: a tag costs its own message and no context
// is duplicated, allocated or looked up. They are as secret as the key: the
// object lives in a mapping kept out of core files and locked where the limit
// allows, and is wiped before it is unmapped.
struct bv_hmac_sha256_key {
    Sha256Steps::State inner;
    Sha256Steps::State outer;
};

namespace {

// What one derivation holds, wiped as a whole when it ends.
template <typename Steps>
struct Pbkdf2Work {
    uint8_t key[Steps::kBlock];
    uint8_t pad[Steps::kBlock];
    typename Steps::State inner;  // after the key's inner pad block
    typename Steps::State outer;  // after the key's outer pad block
    typename Steps::State state;
    uint8_t u[Steps::kOut];
    uint8_t t[Steps::kOut];
};

// U = HMAC(key, U) from the two pad states; 1 on success.
template <typename Steps>
int hmac_step(Pbkdf2Work<Steps> &w) noexcept {
    w.state = w.inner;
    if (Steps::update(&w.state, w.u, Steps::kOut) != 1 || Steps::final(w.u, &w.state) != 1) {
        return 0;
    }
    w.state = w.outer;
    return Steps::update(&w.state, w.u, Steps::kOut) == 1 && Steps::final(w.u, &w.state) == 1;
}

// PBKDF2-HMAC (RFC 8018) with the key's pad blocks hashed once and their
// states copied by value for every iteration. The result is the one of
// PKCS5_PBKDF2_HMAC, whose provider duplicates an HMAC context (an allocation
// and a free) at every iteration instead.
template <typename Steps>
int pbkdf2_blocks(Pbkdf2Work<Steps> &w, const uint8_t *password, size_t password_length,
                  const uint8_t *salt, size_t salt_length, uint32_t iterations, uint8_t *out,
                  size_t out_length) noexcept {
    if (password_length > Steps::kBlock) {
        if (Steps::init(&w.state) != 1 || Steps::update(&w.state, password, password_length) != 1 ||
            Steps::final(w.key, &w.state) != 1) {
            return 0;
        }
    } else if (password_length != 0) {
        std::memcpy(w.key, password, password_length);
    }
    for (size_t i = 0; i < Steps::kBlock; ++i) {
        w.pad[i] = static_cast<uint8_t>(w.key[i] ^ 0x36);
    }
    if (Steps::init(&w.inner) != 1 || Steps::update(&w.inner, w.pad, Steps::kBlock) != 1) {
        return 0;
    }
    for (size_t i = 0; i < Steps::kBlock; ++i) {
        w.pad[i] = static_cast<uint8_t>(w.key[i] ^ 0x5c);
    }
    if (Steps::init(&w.outer) != 1 || Steps::update(&w.outer, w.pad, Steps::kBlock) != 1) {
        return 0;
    }
    for (uint32_t block = 1; out_length != 0; ++block) {
        const uint8_t index[4] = {static_cast<uint8_t>(block >> 24),
                                  static_cast<uint8_t>(block >> 16),
                                  static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
        w.state = w.inner;
        if ((salt_length != 0 && Steps::update(&w.state, salt, salt_length) != 1) ||
            Steps::update(&w.state, index, sizeof index) != 1 || Steps::final(w.u, &w.state) != 1) {
            return 0;
        }
        w.state = w.outer;
        if (Steps::update(&w.state, w.u, Steps::kOut) != 1 || Steps::final(w.u, &w.state) != 1) {
            return 0;
        }
        std::memcpy(w.t, w.u, Steps::kOut);
        for (uint32_t n = 1; n < iterations; ++n) {
            if (hmac_step(w) != 1) {
                return 0;
            }
            for (size_t i = 0; i < Steps::kOut; ++i) {
                w.t[i] ^= w.u[i];
            }
        }
        const size_t take = out_length < Steps::kOut ? out_length : Steps::kOut;
        std::memcpy(out, w.t, take);
        out += take;
        out_length -= take;
    }
    return 1;
}

template <typename Steps>
int pbkdf2(const void *password, size_t password_length, const void *salt, size_t salt_length,
           uint32_t iterations, uint8_t *out, size_t out_length) noexcept {
    if ((password == nullptr && password_length != 0) || (salt == nullptr && salt_length != 0) ||
        out == nullptr || iterations == 0 || password_length > INT_MAX || salt_length > INT_MAX ||
        out_length == 0 || out_length > INT_MAX || iterations > INT_MAX) {
        return -XQM_EINVAL;
    }
    // The pads and states are as secret as the password: they live in a
    // mapping kept out of core files and locked where the limit allows.
    void *memory = bv_secret_map(sizeof(Pbkdf2Work<Steps>));
    if (memory == nullptr) {
        return -XQM_ENOMEM;
    }
    (void)bv_secret_lock(memory, sizeof(Pbkdf2Work<Steps>));
    auto *work = new (memory) Pbkdf2Work<Steps>{};
    const int done =
        pbkdf2_blocks(*work, static_cast<const uint8_t *>(password), password_length,
                      static_cast<const uint8_t *>(salt), salt_length, iterations, out, out_length);
    OPENSSL_cleanse(work, sizeof *work);
    (void)bv_secret_unmap(memory, sizeof(Pbkdf2Work<Steps>));
    if (done != 1) {
        OPENSSL_cleanse(out, out_length);
        return -XQM_EIO;
    }
    return 0;
}

int digest(const EVP_MD *md, const void *data, size_t length, uint8_t *out) noexcept {
    if ((data == nullptr && length != 0) || out == nullptr) {
        return -XQM_EINVAL;
    }
    static const unsigned char kEmpty[1] = {0};
    return EVP_Digest(data != nullptr ? data : kEmpty, length, out, nullptr, md, nullptr) == 1
               ? 0
               : -XQM_EIO;
}

}  // namespace

int bv_aes_ecb_create(const uint8_t key[32], int encrypt, bv_aes_ecb **out) noexcept {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    if (key == nullptr) {
        return -XQM_EINVAL;
    }
    auto *cryptor = new (std::nothrow) bv_aes_ecb{nullptr};
    if (cryptor == nullptr) {
        return -XQM_ENOMEM;
    }
    int rc = cipher_context(EVP_aes_256_ecb(), key, encrypt, &cryptor->context);
    if (rc != 0) {
        delete cryptor;
        return rc;
    }
    *out = cryptor;
    return 0;
}

int bv_aes_ecb_run(bv_aes_ecb *cryptor, const uint8_t *in, uint8_t *out, size_t length) noexcept {
    if (cryptor == nullptr || in == nullptr || out == nullptr || length % 16 != 0 ||
        length > INT_MAX) {
        return -XQM_EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    int produced = 0;
    if (EVP_CipherUpdate(cryptor->context, out, &produced, in, static_cast<int>(length)) != 1 ||
        produced != static_cast<int>(length)) {
        return -XQM_EIO;
    }
    return 0;
}

void bv_aes_ecb_free(bv_aes_ecb *cryptor) noexcept {
    if (cryptor != nullptr) {
        EVP_CIPHER_CTX_free(cryptor->context);  // cleanses the key schedule
        delete cryptor;
    }
}

int bv_aes_xts_create(const uint8_t key[64], int encrypt, bv_aes_xts **out) noexcept {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    if (key == nullptr || CRYPTO_memcmp(key, key + 32, 32) == 0) {
        return -XQM_EINVAL;
    }
    auto *cryptor = new (std::nothrow) bv_aes_xts{nullptr};
    if (cryptor == nullptr) {
        return -XQM_ENOMEM;
    }
    int rc = cipher_context(EVP_aes_256_xts(), key, encrypt, &cryptor->context);
    if (rc != 0) {
        delete cryptor;
        return rc;
    }
    *out = cryptor;
    return 0;
}

int bv_aes_xts_run(bv_aes_xts *cryptor, const uint8_t tweak[16], const uint8_t *in, uint8_t *out,
                   size_t length) noexcept {
    if (cryptor == nullptr || tweak == nullptr || in == nullptr || out == nullptr || length < 16 ||
        length % 16 != 0 || length > INT_MAX) {
        return -XQM_EINVAL;
    }
    // A new tweak starts a new data unit; the key schedule stays.
    int produced = 0;
    if (EVP_CipherInit_ex2(cryptor->context, nullptr, nullptr, tweak, -1, nullptr) != 1 ||
        EVP_CipherUpdate(cryptor->context, out, &produced, in, static_cast<int>(length)) != 1 ||
        produced != static_cast<int>(length)) {
        return -XQM_EIO;
    }
    return 0;
}

int bv_aes_ecb_copy(const bv_aes_ecb *cryptor, bv_aes_ecb **out) noexcept {
    return copy_cryptor(cryptor, out);
}

int bv_aes_xts_copy(const bv_aes_xts *cryptor, bv_aes_xts **out) noexcept {
    return copy_cryptor(cryptor, out);
}

void bv_aes_xts_free(bv_aes_xts *cryptor) noexcept {
    if (cryptor != nullptr) {
        EVP_CIPHER_CTX_free(cryptor->context);
        delete cryptor;
    }
}

int bv_sha256(const void *data, size_t length, uint8_t out[32]) noexcept {
    return digest(EVP_sha256(), data, length, out);
}

int bv_sha512(const void *data, size_t length, uint8_t out[64]) noexcept {
    return digest(EVP_sha512(), data, length, out);
}

int bv_hmac_sha256(const void *key, size_t key_length, const bv_bytes *parts, size_t count,
                   uint8_t out[32]) noexcept {
    if ((key == nullptr && key_length != 0) || (parts == nullptr && count != 0) || out == nullptr) {
        return -XQM_EINVAL;
    }
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].data == nullptr && parts[i].length != 0) {
            return -XQM_EINVAL;
        }
    }
    EVP_MAC *mac = hmac_algorithm();
    if (mac == nullptr) {
        return -XQM_EIO;
    }
    EVP_MAC_CTX *context = EVP_MAC_CTX_new(mac);
    if (context == nullptr) {
        return -XQM_ENOMEM;
    }
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal HMAC; the library wants a non-NULL pointer for it.
    static const unsigned char kEmpty[1] = {0};
    const auto *key_bytes = key != nullptr ? static_cast<const unsigned char *>(key) : kEmpty;
    int rc = 0;
    size_t produced = 0;
    if (EVP_MAC_init(context, key_bytes, key_length, params) != 1) {
        rc = -XQM_EIO;
    }
    for (size_t i = 0; rc == 0 && i < count; ++i) {
        if (parts[i].length != 0 &&
            EVP_MAC_update(context, static_cast<const unsigned char *>(parts[i].data),
                           parts[i].length) != 1) {
            rc = -XQM_EIO;
        }
    }
    if (rc == 0 && (EVP_MAC_final(context, out, &produced, 32) != 1 || produced != 32)) {
        rc = -XQM_EIO;
    }
    EVP_MAC_CTX_free(context);  // cleanses the inner and outer states
    if (rc != 0) {
        OPENSSL_cleanse(out, 32);
    }
    return rc;
}

int bv_hmac_sha256_key_create(const void *key, size_t key_length,
                              bv_hmac_sha256_key **out) noexcept {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    if (key == nullptr) {
        return -XQM_EINVAL;
    }
    void *memory = bv_secret_map(sizeof(bv_hmac_sha256_key));
    if (memory == nullptr) {
        return -XQM_ENOMEM;
    }
    (void)bv_secret_lock(memory, sizeof(bv_hmac_sha256_key));
    auto *keyed = new (memory) bv_hmac_sha256_key{};
    // The pads are built where the key's states go, so that no copy of the
    // key is left elsewhere: the block-sized key (hashed when longer) and each
    // pad in turn, wiped once both states are made.
    struct Pads {
        uint8_t key[Sha256Steps::kBlock];
        uint8_t pad[Sha256Steps::kBlock];
        Sha256Steps::State state;
    };
    void *scratch = bv_secret_map(sizeof(Pads));
    if (scratch == nullptr) {
        bv_hmac_sha256_key_free(keyed);
        return -XQM_ENOMEM;
    }
    (void)bv_secret_lock(scratch, sizeof(Pads));
    auto *pads = new (scratch) Pads{};
    const auto *bytes = static_cast<const uint8_t *>(key);
    bool done = true;
    if (key_length > Sha256Steps::kBlock) {
        done = Sha256Steps::init(&pads->state) == 1 &&
               Sha256Steps::update(&pads->state, bytes, key_length) == 1 &&
               Sha256Steps::final(pads->key, &pads->state) == 1;
    } else if (key_length != 0) {
        std::memcpy(pads->key, bytes, key_length);
    }
    for (size_t i = 0; i < Sha256Steps::kBlock; ++i) {
        pads->pad[i] = static_cast<uint8_t>(pads->key[i] ^ 0x36);
    }
    done = done && Sha256Steps::init(&keyed->inner) == 1 &&
           Sha256Steps::update(&keyed->inner, pads->pad, Sha256Steps::kBlock) == 1;
    for (size_t i = 0; i < Sha256Steps::kBlock; ++i) {
        pads->pad[i] = static_cast<uint8_t>(pads->key[i] ^ 0x5c);
    }
    done = done && Sha256Steps::init(&keyed->outer) == 1 &&
           Sha256Steps::update(&keyed->outer, pads->pad, Sha256Steps::kBlock) == 1;
    OPENSSL_cleanse(pads, sizeof *pads);
    (void)bv_secret_unmap(scratch, sizeof(Pads));
    if (!done) {
        bv_hmac_sha256_key_free(keyed);
        return -XQM_EIO;
    }
    *out = keyed;
    return 0;
}

int bv_hmac_sha256_keyed(bv_hmac_sha256_key *key, const bv_bytes *parts, size_t count,
                         uint8_t out[32]) noexcept {
    if (key == nullptr || (parts == nullptr && count != 0) || out == nullptr) {
        return -XQM_EINVAL;
    }
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].data == nullptr && parts[i].length != 0) {
            return -XQM_EINVAL;
        }
    }
    // The inner hash of the message, then the outer hash of that; both
    // states start from the key's own (RFC 2104).
    Sha256Steps::State state = key->inner;
    uint8_t inner[Sha256Steps::kOut];
    bool done = true;
    for (size_t i = 0; done && i < count; ++i) {
        if (parts[i].length != 0) {
            done = Sha256Steps::update(&state, parts[i].data, parts[i].length) == 1;
        }
    }
    done = done && Sha256Steps::final(inner, &state) == 1;
    if (done) {
        state = key->outer;
        done = Sha256Steps::update(&state, inner, sizeof inner) == 1 &&
               Sha256Steps::final(out, &state) == 1;
    }
    OPENSSL_cleanse(&state, sizeof state);
    OPENSSL_cleanse(inner, sizeof inner);
    if (!done) {
        OPENSSL_cleanse(out, 32);
        return -XQM_EIO;
    }
    return 0;
}

void bv_hmac_sha256_key_free(bv_hmac_sha256_key *key) noexcept {
    if (key == nullptr) {
        return;
    }
    OPENSSL_cleanse(key, sizeof *key);
    (void)bv_secret_unmap(key, sizeof *key);
}

int bv_pbkdf2_hmac_sha256(const void *password, size_t password_length, const void *salt,
                          size_t salt_length, uint32_t iterations, uint8_t *out,
                          size_t out_length) noexcept {
    return pbkdf2<Sha256Steps>(password, password_length, salt, salt_length, iterations, out,
                               out_length);
}

int bv_pbkdf2_hmac_sha512(const void *password, size_t password_length, const void *salt,
                          size_t salt_length, uint32_t iterations, uint8_t *out,
                          size_t out_length) noexcept {
    return pbkdf2<Sha512Steps>(password, password_length, salt, salt_length, iterations, out,
                               out_length);
}

void bv_cleanse(void *memory, size_t length) noexcept {
    if (memory != nullptr && length != 0) {
        OPENSSL_cleanse(memory, length);
    }
}

int bv_equal_constant_time(const void *a, const void *b, size_t length) noexcept {
    return CRYPTO_memcmp(a, b, length) == 0 ? 1 : 0;
}
