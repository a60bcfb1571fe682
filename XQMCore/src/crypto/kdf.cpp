// Key derivation: password rules, the PBKDF2, Argon2id and keyfile routes with
// their HKDF split, the direct route, the VeraCrypt header key and the
// portable-keyfile payload.
#include "xqm/kdf.h"

#include <argon2.h>

#include <cstring>
#include <string_view>

#include "kdf_internal.h"
#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/secret_memory.h"
#include "platform/text.h"
#include "xqm/secret.h"

namespace {

// The three labels keep outputs made for different uses apart. They are inputs to the derivation,
// so changing a single byte changes the keys and makes existing ones impossible to derive again.
constexpr char kStorageInfo[] = "Brimvale storage keys v1";
constexpr char kNetworkInfo[] = "Brimvale network boot keys v1";
constexpr char kKeyfileLabel[] = "Brimvale portable keyfile v1";
// The labels are hashed without their terminating zero, hence the - 1 here and at each use.
static_assert(sizeof kStorageInfo - 1 == 24);
static_assert(sizeof kNetworkInfo - 1 == 29);
static_assert(sizeof kKeyfileLabel - 1 == 28);

// The string length, or XQM_PASSWORD_MAX + 1 for anything longer: a password
// is never scanned further than the limit needs.
size_t bounded_length(const char *password) {
    return strnlen(password, XQM_PASSWORD_MAX + 1);
}

void wipe_outputs(uint8_t *out96, uint8_t *out64) {
    // Both outputs are cleared together because split_keys may have filled the first before the
    // second failed.
    secure_memzero(out96, XQM_STORAGE_KEYS_LENGTH);
    secure_memzero(out64, XQM_NETWORK_KEYS_LENGTH);
}

// IKM and PRK share one secret allocation.
struct Expansion {
    uint8_t ikm[32];
    uint8_t prk[32];
};

// The HKDF half of every route, once its IKM is made: the PRK extracted from
// the salt and the IKM, expanded into the storage keys and, when asked for,
// the network boot keys.
int split_keys(Expansion *e, const uint8_t salt[32], uint8_t *out96, uint8_t *out64) {
    // The salt that went into the slow derivation is used again as the HMAC key of the extraction.
    if (xqm_hkdf_extract(salt, XQM_SALT_LENGTH, e->ikm, sizeof e->ikm, e->prk) != 0 ||
        xqm_hkdf_expand(e->prk, kStorageInfo, sizeof kStorageInfo - 1, out96,
                        XQM_STORAGE_KEYS_LENGTH) != 0) {
        return -XQM_EIO;
    }
    // Both expansions start from the same PRK and differ in label and length. The storage keys are
    // therefore the same whether or not the network keys are requested. On failure here out96 is
    // already filled, and the calling route has to wipe it.
    if (out64 != nullptr && xqm_hkdf_expand(e->prk, kNetworkInfo, sizeof kNetworkInfo - 1, out64,
                                            XQM_NETWORK_KEYS_LENGTH) != 0) {
        return -XQM_EIO;
    }
    return 0;
}

// The PBKDF2 route after its length check: password bytes of any value.
int pbkdf2_route(const void *password, size_t length, const uint8_t salt[32], uint32_t iterations,
                 uint8_t *out96, uint8_t *out64) {
    auto *e = static_cast<Expansion *>(xqm_secret_alloc(sizeof(Expansion)));
    if (e == nullptr) {
        return -XQM_ENOMEM;
    }
    // Only 32 bytes are asked of PBKDF2, which is one SHA-256 block, so the iteration count is
    // paid once. HKDF then stretches them to the 96 or 160 bytes needed at almost no cost.
    int rc = bv_pbkdf2_hmac_sha256(password, length, salt, XQM_SALT_LENGTH, iterations, e->ikm,
                                   sizeof e->ikm) == 0
                 ? split_keys(e, salt, out96, out64)
                 : -XQM_EIO;
    // Freed on success and failure alike, once split_keys no longer needs the IKM and PRK.
    xqm_secret_free(e, sizeof(Expansion));
    return rc;
}

}  // namespace

int xqm_valid_utf8(const void *bytes, size_t length) {
    if (bytes == nullptr) {
        // A null pointer counts as valid text only when it stands for zero bytes.
        return length == 0 ? 1 : 0;
    }
    const std::string_view text(static_cast<const char *>(bytes), length);
    size_t i = 0;
    while (i < length) {
        size_t step = 0;
        if (bv_text_scalar_at(text, i, &step) < 0) {
            return 0;
        }
        // The loop advances by whole scalars, so it relies on each accepted scalar reporting a
        // step above zero.
        i += step;
    }
    return 1;
}

int xqm_keyfile_decode(const void *payload, size_t length, char *password_out,
                       uint8_t secret_out[32]) {
    // The length bounds are checked before any byte is read, and the lower one must cover the 5
    // header bytes and the secret, or the subtraction below would wrap around.
    if (payload == nullptr || password_out == nullptr || secret_out == nullptr ||
        length < XQM_KEYFILE_PAYLOAD_MIN || length > XQM_KEYFILE_PAYLOAD_MAX) {
        return -XQM_EINVAL;
    }
    const auto *p = static_cast<const uint8_t *>(payload);
    // The payload is a version byte of 1, a 4-byte little-endian password length, the password,
    // and then the secret.
    if (p[0] != 1) {
        return -XQM_EINVAL;
    }
    uint32_t declared = bv_load_le32(p + 1);
    // The password length is worked out from the total and must match the declared one exactly, so
    // missing or trailing bytes are refused. With a 32-byte secret, a payload of 45 bytes must
    // declare 45 - 5 - 32 = 8.
    const size_t password_length = length - 5 - XQM_KEYFILE_SECRET_LENGTH;
    if (declared != password_length) {
        return -XQM_EINVAL;
    }
    const uint8_t *password = p + 5;
    // The password is handed out as a C string, so a zero byte inside it would silently cut it
    // short for later callers.
    if (std::memchr(password, 0, password_length) != nullptr ||
        xqm_valid_utf8(password, password_length) != 1) {
        return -XQM_EINVAL;
    }
    // Nothing is written until every check has passed, so a refused payload leaves both outputs
    // untouched. The buffer needs room for password_length + 1 bytes.
    std::memcpy(password_out, password, password_length);
    password_out[password_length] = '\0';
    std::memcpy(secret_out, password + password_length, XQM_KEYFILE_SECRET_LENGTH);
    return 0;
}

int xqm_hkdf_extract(const uint8_t *salt, size_t salt_length, const uint8_t *ikm, size_t ikm_length,
                     uint8_t prk[32]) {
    // RFC 5869: an absent salt is HashLen zero bytes, which HMAC pads to the
    // same key as an empty one.
    const bv_bytes part{ikm, ikm_length};
    return bv_hmac_sha256(salt, salt_length, &part, 1, prk) == 0 ? 0 : -XQM_EIO;
}

int xqm_hkdf_expand(const uint8_t prk[32], const void *info, size_t info_length, uint8_t *out,
                    size_t out_length) {
    // The block counter is a single byte starting at 1, which allows at most 255 blocks, or 8160
    // bytes.
    if (prk == nullptr || (out == nullptr && out_length != 0) || out_length > 255 * 32) {
        return -XQM_EINVAL;
    }
    uint8_t block[32];
    size_t done = 0;
    int rc = 0;
    // Each block is the HMAC of the previous block, the info and the counter. At the full 8160
    // bytes the counter wraps to 0 only after the last block, when done already equals out_length
    // and the loop ends.
    for (uint8_t counter = 1; done < out_length; ++counter) {
        const bv_bytes parts[] = {
            {block, counter == 1 ? 0u : sizeof block},  // T(0) is empty
            {info, info_length},
            {&counter, 1},
        };
        // block is both an input part and the output, so the HMAC must have consumed its parts
        // before it writes the result.
        if (bv_hmac_sha256(prk, 32, parts, 3, block) != 0) {
            rc = -XQM_EIO;
            break;
        }
        // The last block may be used in part: 40 bytes take 32 and then 8, while the 96 storage
        // bytes take three full blocks.
        size_t take = out_length - done < sizeof block ? out_length - done : sizeof block;
        std::memcpy(out + done, block, take);
        done += take;
    }
    // block still holds the last piece of derived key material.
    secure_memzero(block, sizeof block);
    if (rc != 0) {
        secure_memzero(out, out_length);
    }
    return rc;
}

int xqm_argon2id(const void *password, size_t password_length, const void *salt, size_t salt_length,
                 const void *secret, size_t secret_length, const void *associated,
                 size_t associated_length, uint32_t passes, uint32_t memory_kib, uint32_t lanes,
                 uint8_t *out, size_t out_length) {
    // The context stores lengths in 32 bits. Without this check the casts below would cut a longer
    // length and derive from only part of the input.
    if (out == nullptr || password_length > UINT32_MAX || salt_length > UINT32_MAX ||
        secret_length > UINT32_MAX || associated_length > UINT32_MAX || out_length > UINT32_MAX) {
        return -XQM_EINVAL;
    }
    // argon2_ctx is the one entry point that keeps lanes and threads apart:
    // the tag depends on the lanes only, so each lane gets a thread of its own
    // (the lanes of a pass's slice are independent; Argon2 joins its threads
    // before it returns). Where no thread can be started the same lanes run on
    // the calling thread. Argon2 wipes its working memory before freeing it
    // (its default), and with the default flags it leaves the caller's
    // password and secret alone.
    argon2_context context{};
    context.out = out;
    context.outlen = static_cast<uint32_t>(out_length);
    context.pwd = static_cast<uint8_t *>(const_cast<void *>(password));
    context.pwdlen = static_cast<uint32_t>(password_length);
    context.salt = static_cast<uint8_t *>(const_cast<void *>(salt));
    context.saltlen = static_cast<uint32_t>(salt_length);
    context.secret = static_cast<uint8_t *>(const_cast<void *>(secret));
    context.secretlen = static_cast<uint32_t>(secret_length);
    context.ad = static_cast<uint8_t *>(const_cast<void *>(associated));
    context.adlen = static_cast<uint32_t>(associated_length);
    context.t_cost = passes;
    context.m_cost = memory_kib;
    context.lanes = lanes;
    context.threads = lanes;
    // The version enters the hash, so another value would give different keys for the same
    // password.
    context.version = ARGON2_VERSION_13;
    // The 64 MiB of memory blocks in huge pages: faulting them in page by
    // page took about as long as filling them. Argon2 wipes the blocks before
    // it hands them back.
    context.allocate_cbk = [](uint8_t **memory, size_t length) {
        *memory = static_cast<uint8_t *>(bv_secret_map_large(length));
        // A failed mapping leaves *memory null, which Argon2 reports as an allocation error. That
        // is how the caller comes to see -XQM_ENOMEM instead of -XQM_EIO.
        return *memory != nullptr ? 0 : -1;
    };
    // Must stay paired with the allocation callback: memory from bv_secret_map_large goes back
    // through bv_secret_unmap, and Argon2 refuses a context with only one of the two set.
    context.free_cbk = [](uint8_t *memory, size_t length) {
        (void)bv_secret_unmap(memory, length);
    };
    context.flags = ARGON2_DEFAULT_FLAGS;
    int result = argon2_ctx(&context, Argon2_id);
    if (result == ARGON2_THREAD_FAIL) {
        // lanes stays as it was, so the second run starts over and yields the same tag, only more
        // slowly.
        context.threads = 1;
        result = argon2_ctx(&context, Argon2_id);
    }
    if (result == ARGON2_OK) {
        return 0;
    }
    secure_memzero(out, out_length);
    return result == ARGON2_MEMORY_ALLOCATION_ERROR ? -XQM_ENOMEM : -XQM_EIO;
}

int xqm_derive_direct(const char *password, const uint8_t salt[32], uint32_t iterations,
                      uint8_t out96[96]) {
    if (password == nullptr || salt == nullptr || out96 == nullptr) {
        secure_memzero(out96, XQM_STORAGE_KEYS_LENGTH);
        return -XQM_EINVAL;
    }
    size_t length = bounded_length(password);
    // An empty password gets the same -XQM_E2BIG as one that is too long. There is no UTF-8 check
    // on this route.
    if (length == 0 || length > XQM_PASSWORD_MAX) {
        secure_memzero(out96, XQM_STORAGE_KEYS_LENGTH);
        return -XQM_E2BIG;
    }
    // The 96 bytes come straight from PBKDF2 without HKDF. They span three SHA-256 blocks, each
    // costing the full iteration count, and they differ from what xqm_derive_pbkdf2 gives for the
    // same input.
    if (bv_pbkdf2_hmac_sha256(password, length, salt, XQM_SALT_LENGTH, iterations, out96,
                              XQM_STORAGE_KEYS_LENGTH) != 0) {
        secure_memzero(out96, XQM_STORAGE_KEYS_LENGTH);
        return -XQM_EIO;
    }
    return 0;
}

int xqm_derive_pbkdf2(const char *password, const uint8_t salt[32], uint32_t iterations,
                      uint8_t *out96, uint8_t *out64) {
    if (password == nullptr || salt == nullptr || out96 == nullptr) {
        wipe_outputs(out96, out64);
        return -XQM_EINVAL;
    }
    size_t length = bounded_length(password);
    // The bytes are not checked as UTF-8 here, unlike on the Argon2id and keyfile routes.
    int rc = length == 0 || length > XQM_PASSWORD_MAX
                 ? -XQM_E2BIG
                 : pbkdf2_route(password, length, salt, iterations, out96, out64);
    // The single place that clears the outputs after a failure in the length check or in
    // pbkdf2_route, which does not wipe them itself.
    if (rc != 0) {
        wipe_outputs(out96, out64);
    }
    return rc;
}

int xqm_derive_argon2id(const char *password, const uint8_t salt[32], uint32_t passes,
                        uint32_t memory_kib, uint8_t out96[96], uint8_t out64[64]) {
    if (password == nullptr || salt == nullptr || out96 == nullptr || out64 == nullptr) {
        wipe_outputs(out96, out64);
        return -XQM_EINVAL;
    }
    size_t length = bounded_length(password);
    int rc = 0;
    // Length is judged before encoding, so an overlong password reports -XQM_E2BIG even if its
    // bytes are not valid UTF-8.
    if (length == 0 || length > XQM_PASSWORD_MAX) {
        rc = -XQM_E2BIG;
    } else if (xqm_valid_utf8(password, length) != 1) {
        rc = -XQM_EINVAL;
    } else {
        auto *e = static_cast<Expansion *>(xqm_secret_alloc(sizeof(Expansion)));
        if (e == nullptr) {
            rc = -XQM_ENOMEM;
        } else {
            // The secret and associated data stay empty on this route. Passes, memory and lanes
            // all enter the tag, so changing any of them changes the keys.
            rc = xqm_argon2id(password, length, salt, XQM_SALT_LENGTH, nullptr, 0, nullptr, 0,
                              passes, memory_kib, XQM_ARGON2ID_LANES, e->ikm, sizeof e->ikm);
            if (rc == 0) {
                rc = split_keys(e, salt, out96, out64);
            }
            xqm_secret_free(e, sizeof(Expansion));
        }
    }
    if (rc != 0) {
        wipe_outputs(out96, out64);
    }
    return rc;
}

int xqm_derive_keyfile(const char *password, const uint8_t keyfile_secret[32],
                       const uint8_t salt[32], uint32_t iterations, uint8_t out96[96],
                       uint8_t out64[64]) {
    if (password == nullptr || keyfile_secret == nullptr || salt == nullptr || out96 == nullptr ||
        out64 == nullptr) {
        wipe_outputs(out96, out64);
        return -XQM_EINVAL;
    }
    size_t length = bounded_length(password);
    // This route answers -XQM_EINVAL for a bad length as well, where the password-only routes
    // answer -XQM_E2BIG.
    if (length == 0 || length > XQM_PASSWORD_MAX || xqm_valid_utf8(password, length) != 1) {
        wipe_outputs(out96, out64);
        return -XQM_EINVAL;
    }
    auto *k = static_cast<uint8_t *>(xqm_secret_alloc(32));
    if (k == nullptr) {
        wipe_outputs(out96, out64);
        return -XQM_ENOMEM;
    }
    // The label has a fixed length and the password comes last, so two different passwords cannot
    // produce the same HMAC input.
    const bv_bytes parts[] = {
        {kKeyfileLabel, sizeof kKeyfileLabel - 1},
        {password, length},
    };
    // The keyfile secret is the HMAC key and the password part of the message, so both are needed
    // to obtain K. K is then passed to PBKDF2 as 32 raw bytes with an explicit length, not as a
    // string.
    int rc = bv_hmac_sha256(keyfile_secret, XQM_KEYFILE_SECRET_LENGTH, parts, 2, k) == 0
                 ? pbkdf2_route(k, 32, salt, iterations, out96, out64)  // zeros in K included
                 : -XQM_EIO;
    xqm_secret_free(k, 32);
    if (rc != 0) {
        wipe_outputs(out96, out64);
    }
    return rc;
}

int xqm_veracrypt_key(const void *password, size_t length, const uint8_t salt64[64],
                      uint32_t iterations, uint8_t out64[64]) {
    // The password is raw bytes with an explicit length, so zeros inside it count and no encoding
    // is checked. An empty one is refused.
    if (password == nullptr || salt64 == nullptr || out64 == nullptr || length == 0 ||
        length > XQM_VERACRYPT_PASSWORD_MAX) {
        secure_memzero(out64, 64);
        return -XQM_EINVAL;
    }
    // 64 bytes are exactly one SHA-512 block, so the iteration count is paid once. The result is
    // the header key itself, with no HKDF step.
    if (bv_pbkdf2_hmac_sha512(password, length, salt64, 64, iterations, out64, 64) != 0) {
        secure_memzero(out64, 64);
        return -XQM_EIO;
    }
    return 0;
}

namespace {

constexpr xqm_kdf_cost kProductionCost{XQM_PBKDF2_ITERATIONS, XQM_ARGON2ID_PASSES,
                                       XQM_ARGON2ID_MEMORY_KIB};
#ifdef BV_TEST_ONLY_OPTIONS
// The test-only cost of this process (see xqm_kdf_test_set_cost).
xqm_kdf_cost test_cost = kProductionCost;
#endif

}  // namespace

// The public password and keyfile functions below take their cost from here, so a test build
// changes them all in one place.
xqm_kdf_cost xqm_kdf_cost_in_force() {
#ifdef BV_TEST_ONLY_OPTIONS
    return test_cost;
#else
    return kProductionCost;
#endif
}

#ifdef BV_TEST_ONLY_OPTIONS
void xqm_kdf_test_set_cost(const xqm_kdf_cost *cost) {
    // Null restores the production cost. The value is a plain global shared by the whole process,
    // so set it while no other thread is deriving keys.
    test_cost = cost != nullptr ? *cost : kProductionCost;
}
#endif

int xqm_derive_legacy_keys(const char *password, const uint8_t salt[32], uint8_t out96[96]) {
    return xqm_derive_direct(password, salt, xqm_kdf_cost_in_force().pbkdf2_iterations, out96);
}

int xqm_derive_keys(const char *password, const uint8_t salt[32], uint8_t out96[96]) {
    // The null out64 asks for storage keys only. They equal the out96 of xqm_derive_network_keys
    // for the same password and salt.
    return xqm_derive_pbkdf2(password, salt, xqm_kdf_cost_in_force().pbkdf2_iterations, out96,
                             nullptr);
}

int xqm_derive_network_keys(const char *password, const uint8_t salt[32], uint8_t out96[96],
                            uint8_t out64[64]) {
    // Further down a null out64 means that no network keys are wanted, so without this check the
    // call would succeed without delivering them.
    if (out64 == nullptr) {
        wipe_outputs(out96, out64);
        return -XQM_EINVAL;
    }
    return xqm_derive_pbkdf2(password, salt, xqm_kdf_cost_in_force().pbkdf2_iterations, out96,
                             out64);
}

int xqm_derive_argon2id_keys(const char *password, const uint8_t salt[32], uint8_t out96[96],
                             uint8_t out64[64]) {
    // Read once, so that the passes and the memory size come from the same cost.
    const xqm_kdf_cost cost = xqm_kdf_cost_in_force();
    return xqm_derive_argon2id(password, salt, cost.argon2id_passes, cost.argon2id_memory_kib,
                               out96, out64);
}

int xqm_derive_keyfile_keys(const char *password, const uint8_t keyfile_secret[32],
                            const uint8_t salt[32], uint8_t out96[96], uint8_t out64[64]) {
    return xqm_derive_keyfile(password, keyfile_secret, salt,
                              xqm_kdf_cost_in_force().pbkdf2_iterations, out96, out64);
}

int xqm_veracrypt_header_key(const void *password, size_t length, const uint8_t salt64[64],
                             uint8_t out64[64]) {
    // The iteration count is a constant and not the cost in force, so xqm_kdf_test_set_cost has no
    // effect here.
    return xqm_veracrypt_key(password, length, salt64, XQM_VERACRYPT_PBKDF2_ITERATIONS, out64);
}
