// The salted trailer of format-5 containers: layout checks, creation and unlock.
#include "xqm/salted.h"

#include <cstring>

#include "crypto/kdf_internal.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "xqm/crypto.h"
#include "xqm/kdf.h"
#include "xqm/mac.h"
#include "xqm/random.h"
#include "xqm/secret.h"

namespace {

// Builds, checks and opens the trailer that carries the salt, cipher number and authentication tag
// of a password-protected image. Creation fills the fields, puts them through the layout check,
// derives key material from password and salt, tags the trailer with one part of it and hands out
// another part as the data key. Unlock repeats the derivation from the stored salt and releases
// the key only when the recomputed tag matches. It does not check the layout itself, so
// xqm_salted_header_check has to come first.
constexpr char kMagicKdf[8] = {'Q', 'X', 'Q', 'M', 'K', 'D', 'F', '\0'};
constexpr char kMagicXts[8] = {'Q', 'X', 'Q', 'M', 'X', 'T', 'S', '\0'};
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kIterations = XQM_PBKDF2_ITERATIONS;
constexpr uint32_t kNewVersion = 3;
constexpr uint32_t kAes = XQM_CIPHER_AES_XTS;
// The data key is copied from the front of these bytes, and the key for the tag starts at byte 64.
constexpr size_t kKeyMaterialSize = 96;
constexpr size_t kTagKeyOffset = 64;
constexpr size_t kMaxPassword = XQM_PASSWORD_MAX;

bool is_xts(const uint8_t *trailer) {
    return std::memcmp(trailer, kMagicXts, sizeof kMagicXts) == 0;
}
bool is_kdf(const uint8_t *trailer) {
    return std::memcmp(trailer, kMagicKdf, sizeof kMagicKdf) == 0;
}

bool valid_cipher(uint32_t cipher) {
    return cipher == XQM_CIPHER_SSE1 || cipher == XQM_CIPHER_XOR || cipher == kAes;
}

// Version 3 takes the PBKDF2 route with HKDF; versions 1 and 2 the direct one.
int derive(uint32_t version, const char *password, const uint8_t *salt, uint32_t iterations,
           uint8_t *material) {
    // Stays in force for a version other than 1, 2 or 3, which therefore fails without any
    // derivation.
    int result = -XQM_EINVAL;
    if (version == 3) {
        result = xqm_derive_pbkdf2(password, salt, iterations, material, nullptr);
    } else if (version == 1 || version == 2) {
        result = xqm_derive_direct(password, salt, iterations, material);
    }
    // Only these codes pass through; every other failure becomes -XQM_EIO, so callers have a short
    // list to handle.
    if (result == 0 || result == -XQM_EINVAL || result == -XQM_E2BIG || result == -XQM_ENOMEM) {
        return result;
    }
    return -XQM_EIO;
}

// The MAC covers everything ahead of the tag field, the cipher number included, so those fields
// must be final before this runs.
int compute_tag(const uint8_t *trailer, const uint8_t *material, uint8_t *tag_out) {
    return xqm_mac(material + kTagKeyOffset, trailer, XQM_SALTED_OFFSET_TAG, nullptr, 0, tag_out);
}

bool password_length_ok(const char *password) {
    if (password == nullptr) {
        return false;
    }
    // The scan stops one byte past the limit, which is enough to tell that a password is too long.
    // The length is in bytes, not characters, and an empty password is refused.
    const size_t length = strnlen(password, kMaxPassword + 1);
    return length >= 1 && length <= kMaxPassword;
}

}  // namespace

int xqm_salted_header_matches(const uint8_t *first8) {
    if (first8 == nullptr) {
        return 0;
    }
    return is_kdf(first8) || is_xts(first8) ? 1 : 0;
}

uint32_t xqm_salted_header_algorithm(const uint8_t *trailer) {
    if (trailer == nullptr) {
        return XQM_CIPHER_AUTOMATIC;
    }
    // This layout has no cipher field: its magic alone means AES, and the bytes where the other
    // layout keeps the number must be zero.
    if (is_xts(trailer)) {
        return kAes;
    }
    // The number is returned as stored; whether it is a known cipher is decided in
    // xqm_salted_header_check.
    return bv_load_le32(trailer + XQM_SALTED_OFFSET_CIPHER);
}

int xqm_salted_header_check(const uint8_t *trailer, uint64_t file_size) {
    if (trailer == nullptr) {
        return -XQM_EINVAL;
    }
    const uint32_t version = bv_load_le32(trailer + XQM_SALTED_OFFSET_VERSION);
    size_t fill_start = 0;
    if (is_xts(trailer)) {
        if (version != 1) {
            return -XQM_EINVAL;
        }
        fill_start = XQM_SALTED_OFFSET_CIPHER;
    } else if (is_kdf(trailer)) {
        if (version != 2 && version != 3) {
            return -XQM_EINVAL;
        }
        if (!valid_cipher(bv_load_le32(trailer + XQM_SALTED_OFFSET_CIPHER))) {
            return -XQM_EINVAL;
        }
        fill_start = XQM_SALTED_OFFSET_CIPHER + 4;
    } else {
        return -XQM_EINVAL;
    }
    // These fields must equal the constants exactly, so a trailer cannot choose its own geometry
    // or iteration count.
    if (bv_load_le32(trailer + XQM_SALTED_OFFSET_BLOCK_SIZE) != kBlockSize ||
        bv_load_le32(trailer + XQM_SALTED_OFFSET_SECTOR_SIZE) != kSectorSize ||
        bv_load_le32(trailer + XQM_SALTED_OFFSET_ITERATIONS) != kIterations) {
        return -XQM_EINVAL;
    }
    const uint64_t payload = bv_load_le64(trailer + XQM_SALTED_OFFSET_PAYLOAD_SIZE);
    // The file size is compared with the trailer size before the subtraction, which would
    // otherwise wrap for a short file. A payload of 1000 bytes fails because 1000 % 512 is 488;
    // one of 1024 passes only if the file is exactly 1024 bytes plus the trailer.
    if (payload == 0 || payload % kSectorSize != 0 || payload > XQM_SALTED_MAX_PAYLOAD ||
        file_size < XQM_SALTED_TRAILER_SIZE || payload != file_size - XQM_SALTED_TRAILER_SIZE) {
        return -XQM_EINVAL;
    }
    // Unused bytes up to the tag must be zero. The start depends on the layout: at the cipher
    // field for the XTS magic, just after it for the KDF magic.
    for (size_t i = fill_start; i < XQM_SALTED_OFFSET_TAG; ++i) {
        if (trailer[i] != 0) {
            return -XQM_EINVAL;
        }
    }
    return 0;
}

// The trailer records kIterations; the derivation takes the cost in force,
// which only tests lower (xqm/kdf.h).
int xqm_salted_header_create(uint8_t *trailer_out, uint64_t payload_size, uint32_t cipher,
                             const char *password, uint8_t *key_out) {
    if (trailer_out == nullptr || key_out == nullptr) {
        return -XQM_EINVAL;
    }
    // Clearing the whole trailer first gives the unused bytes the zeros that the layout check
    // demands.
    std::memset(trailer_out, 0, XQM_SALTED_TRAILER_SIZE);
    secure_memzero(key_out, XQM_SALTED_DATA_KEY_SIZE);
    std::memcpy(trailer_out, kMagicKdf, sizeof kMagicKdf);
    bv_store_le32(trailer_out + XQM_SALTED_OFFSET_VERSION, kNewVersion);
    bv_store_le32(trailer_out + XQM_SALTED_OFFSET_BLOCK_SIZE, kBlockSize);
    bv_store_le32(trailer_out + XQM_SALTED_OFFSET_SECTOR_SIZE, kSectorSize);
    bv_store_le32(trailer_out + XQM_SALTED_OFFSET_ITERATIONS, kIterations);
    bv_store_le64(trailer_out + XQM_SALTED_OFFSET_PAYLOAD_SIZE, payload_size);
    bv_store_le32(trailer_out + XQM_SALTED_OFFSET_CIPHER, cipher);

    int result = 0;
    // The salt has to be in place before the derivation reads it and the tag is computed.
    if (xqm_random_bytes(trailer_out + XQM_SALTED_OFFSET_SALT, XQM_SALTED_SALT_SIZE) != 0) {
        result = -XQM_EIO;
    } else if (payload_size > XQM_SALTED_MAX_PAYLOAD ||
               xqm_salted_header_check(trailer_out, payload_size + XQM_SALTED_TRAILER_SIZE) != 0) {
        // The upper limit is tested first so that adding the trailer size to a huge payload cannot
        // wrap. The layout check then also refuses a zero or unaligned payload and an unknown
        // cipher.
        result = -XQM_EINVAL;
    } else if (!password_length_ok(password)) {
        // A null, empty or overlong password all end in this one code.
        result = -XQM_E2BIG;
    } else {
        xqm_secret_buffer material(kKeyMaterialSize);
        if (material.data() == nullptr) {
            result = -XQM_ENOMEM;
        } else if ((result = derive(kNewVersion, password, trailer_out + XQM_SALTED_OFFSET_SALT,
                                    xqm_kdf_cost_in_force().pbkdf2_iterations, material.data())) ==
                   0) {
            if (compute_tag(trailer_out, material.data(), trailer_out + XQM_SALTED_OFFSET_TAG) !=
                0) {
                result = -XQM_EIO;
            } else {
                std::memcpy(key_out, material.data(), XQM_SALTED_DATA_KEY_SIZE);
            }
        }
    }
    // A failure can leave a trailer filled but untagged, so both outputs are wiped and the caller
    // gets either a complete pair or zeros.
    if (result != 0) {
        secure_memzero(trailer_out, XQM_SALTED_TRAILER_SIZE);
        secure_memzero(key_out, XQM_SALTED_DATA_KEY_SIZE);
    }
    return result;
}

int xqm_salted_unlock(const uint8_t *trailer, const char *password, uint8_t *key_out) {
    if (trailer == nullptr || key_out == nullptr) {
        return -XQM_EINVAL;
    }
    if (!password_length_ok(password)) {
        secure_memzero(key_out, XQM_SALTED_DATA_KEY_SIZE);
        return -XQM_E2BIG;
    }
    int result = 0;
    {
        xqm_secret_buffer material(kKeyMaterialSize);
        uint8_t tag[XQM_SALTED_TAG_SIZE] = {};
        // The version comes from the trailer, so versions 1 and 2 still open by their own
        // derivation although new trailers are written as version 3.
        if (material.data() == nullptr) {
            result = -XQM_ENOMEM;
        } else if ((result = derive(bv_load_le32(trailer + XQM_SALTED_OFFSET_VERSION), password,
                                    trailer + XQM_SALTED_OFFSET_SALT,
                                    xqm_kdf_cost_in_force().pbkdf2_iterations, material.data())) ==
                   0) {
            if (compute_tag(trailer, material.data(), tag) != 0) {
                result = -XQM_EIO;
            } else if (xqm_tag_equal(tag, trailer + XQM_SALTED_OFFSET_TAG) != 1) {
                // A wrong password and an altered trailer look the same here, since either one
                // makes the tags differ.
                result = -XQM_EACCES;
            } else {
                std::memcpy(key_out, material.data(), XQM_SALTED_DATA_KEY_SIZE);
            }
        }
        // The tag is a plain stack array outside the secret buffer, so it is wiped by hand
        // whatever the outcome.
        secure_memzero(tag, sizeof tag);
    }
    if (result != 0) {
        secure_memzero(key_out, XQM_SALTED_DATA_KEY_SIZE);
    }
    return result;
}
