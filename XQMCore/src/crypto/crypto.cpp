// Cipher names and the two modern sector ciphers: AES-256-XTS and XChaCha20.
#include "xqm/crypto.h"

#include <cstring>

#include "crypto_internal.h"
#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "xqm/secret.h"

// Lives in secret memory. The three ECB cryptors carry the XTS construction
// for every key; the library's XTS cryptors, present when the two key halves
// differ (the library refuses equal halves), give the same bytes faster.
struct xqm_aes {
    bv_aes_ecb *data_decryptor;
    bv_aes_ecb *data_encryptor;
    // Keyed with bytes 32 to 63 of the caller's key, where the two data cryptors use bytes 0 to
    // 31. XTS encrypts the tweak in both directions, so this cryptor has no decrypting partner.
    bv_aes_ecb *tweak_encryptor;
    // This pointer and the next are set together or stay null together. Null is a normal state
    // that sends the work to the ECB construction.
    bv_aes_xts *xts_decryptor;
    bv_aes_xts *xts_encryptor;
};

namespace {

// The longest unit accepted, and the size of the stack buffers that hold one unit.
constexpr size_t kSector = 512;
constexpr size_t kBlock = 16;

// Multiplies a tweak by x in GF(2^128), little-endian convention of IEEE 1619.
void tweak_double(uint8_t t[16]) {
    uint8_t carry = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        uint8_t next = static_cast<uint8_t>(t[i] >> 7);
        // The top bit is saved in next before this store, because it becomes the low bit of the
        // following byte. With t[15] = 0x80 and the rest zero, the shift leaves sixteen zero bytes
        // and a carry of 1, and the reduction below then makes t[0] 0x87.
        t[i] = static_cast<uint8_t>((t[i] << 1) | carry);
        carry = next;
    }
    if (carry != 0) {
        t[0] ^= 0x87;
    }
}

void tweak_input(uint64_t unit, uint8_t out[16]) {
    // Unit 0x0102 becomes the bytes 02 01 followed by fourteen zeros.
    bv_store_le64(out, unit);
    std::memset(out + 8, 0, 8);
}

bool valid_unit(const xqm_aes *aes, const void *data, size_t length, int direction) {
    // Accepts 1 to 32 whole blocks. There is no ciphertext stealing, so a length such as 24 is
    // refused, and the upper limit keeps the fixed buffers of the ECB path from overrunning.
    return aes != nullptr && data != nullptr && length >= kBlock && length <= kSector &&
           length % kBlock == 0 && (direction == 0 || direction == 1);
}

}  // namespace

const char *xqm_crypto_get_algo_name(uint32_t id) {
    return id < XQM_CIPHER_COUNT ? xqm_algo_names[id] : "Unknown";
}

int xqm_cipher_supported(uint32_t id) {
    // The mask 0x702 has bits 1, 8, 9 and 10 set, one for each supported id. Id 8 gives 0x702 >> 8
    // = 7, whose low bit is 1, while id 2 gives 0x1c0, whose low bit is 0. The range test comes
    // first, so an id out of range never reaches the shift.
    return id < XQM_CIPHER_COUNT && ((UINT32_C(0x702) >> id) & 1) != 0 ? 1 : 0;
}

int xqm_aes_create(const uint8_t key[64], xqm_aes **out) {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    if (key == nullptr) {
        return -XQM_EINVAL;
    }
    // The cleanup below and xqm_aes_has_native_xts read pointers that may not have been assigned,
    // so both depend on this memory starting out zeroed.
    auto *aes = static_cast<xqm_aes *>(xqm_secret_alloc(sizeof(xqm_aes)));
    if (aes == nullptr) {
        return -XQM_ENOMEM;
    }
    int rc = 0;
    // The chain stops at the first failure and leaves the later pointers as they were allocated.
    if (bv_aes_ecb_create(key, 0, &aes->data_decryptor) != 0 ||
        bv_aes_ecb_create(key, 1, &aes->data_encryptor) != 0 ||
        bv_aes_ecb_create(key + 32, 1, &aes->tweak_encryptor) != 0) {
        rc = -XQM_EIO;
    }
    // Equal halves are not an error: the context is then complete with its ECB cryptors alone.
    if (rc == 0 && std::memcmp(key, key + 32, 32) != 0) {
        if (bv_aes_xts_create(key, 0, &aes->xts_decryptor) != 0 ||
            bv_aes_xts_create(key, 1, &aes->xts_encryptor) != 0) {
            rc = -XQM_EIO;
        }
    }
    if (rc != 0) {
        // Releases whatever was created before the failure. *out is still null at this point, so
        // the caller never receives a partial context.
        xqm_aes_free(aes);
        return rc;
    }
    *out = aes;
    return 0;
}

int xqm_aes_free(xqm_aes *aes) {
    if (aes == nullptr) {
        return 0;
    }
    // The cryptors go first, because the pointers to them live in the memory released last.
    bv_aes_ecb_free(aes->data_decryptor);
    bv_aes_ecb_free(aes->data_encryptor);
    bv_aes_ecb_free(aes->tweak_encryptor);
    bv_aes_xts_free(aes->xts_decryptor);
    bv_aes_xts_free(aes->xts_encryptor);
    xqm_secret_free(aes, sizeof(xqm_aes));
    return 0;
}

int xqm_aes_copy(const xqm_aes *aes, xqm_aes **out) {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    if (aes == nullptr) {
        return -XQM_EINVAL;
    }
    auto *copy = static_cast<xqm_aes *>(xqm_secret_alloc(sizeof(xqm_aes)));
    if (copy == nullptr) {
        return -XQM_ENOMEM;
    }
    int rc = 0;
    if (bv_aes_ecb_copy(aes->data_decryptor, &copy->data_decryptor) != 0 ||
        bv_aes_ecb_copy(aes->data_encryptor, &copy->data_encryptor) != 0 ||
        bv_aes_ecb_copy(aes->tweak_encryptor, &copy->tweak_encryptor) != 0) {
        rc = -XQM_EIO;
    }
    // A source without XTS cryptors leaves these pointers unset in the copy as well, so both
    // contexts take the same path through xqm_aes_transform_blocks.
    if (rc == 0 && xqm_aes_has_native_xts(aes) &&
        (bv_aes_xts_copy(aes->xts_decryptor, &copy->xts_decryptor) != 0 ||
         bv_aes_xts_copy(aes->xts_encryptor, &copy->xts_encryptor) != 0)) {
        rc = -XQM_EIO;
    }
    if (rc != 0) {
        xqm_aes_free(copy);
        return rc;
    }
    *out = copy;
    return 0;
}

int xqm_aes_has_native_xts(const xqm_aes *aes) {
    // Both directions are required, so a caller may pick either cryptor after this one test.
    return aes != nullptr && aes->xts_encryptor != nullptr && aes->xts_decryptor != nullptr;
}

int xqm_aes_transform_blocks_ecb(xqm_aes *aes, void *data, size_t length, uint64_t unit,
                                 int direction) {
    if (!valid_unit(aes, data, length, direction)) {
        return -XQM_EINVAL;
    }
    auto *bytes = static_cast<uint8_t *>(data);
    uint8_t tweaks[kSector];
    // All work happens here, and the caller's data is written only after the ECB call has
    // succeeded. A failure therefore leaves it unchanged.
    uint8_t scratch[kSector];
    uint8_t tweak[kBlock];
    int rc = 0;

    tweak_input(unit, tweak);
    if (bv_aes_ecb_run(aes->tweak_encryptor, tweak, tweak, kBlock) != 0) {
        rc = -XQM_EIO;
    }
    if (rc == 0) {
        // For 48 bytes this stores T0, T0 times x and T0 times x squared at offsets 0, 16 and 32.
        // They are kept because each block needs the same tweak again after the cipher has run.
        for (size_t off = 0; off < length; off += kBlock) {
            std::memcpy(tweaks + off, tweak, kBlock);
            for (size_t i = 0; i < kBlock; ++i) {
                scratch[off + i] = static_cast<uint8_t>(bytes[off + i] ^ tweak[i]);
            }
            tweak_double(tweak);
        }
        bv_aes_ecb *cryptor = direction == 1 ? aes->data_encryptor : aes->data_decryptor;
        if (bv_aes_ecb_run(cryptor, scratch, scratch, length) != 0) {
            rc = -XQM_EIO;
        }
    }
    if (rc == 0) {
        for (size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<uint8_t>(scratch[i] ^ tweaks[i]);
        }
    }
    // Reached on success and failure alike, since errors above only set rc instead of returning.
    secure_memzero(scratch, sizeof scratch);
    secure_memzero(tweaks, sizeof tweaks);
    secure_memzero(tweak, sizeof tweak);
    return rc;
}

int xqm_aes_transform_blocks(xqm_aes *aes, void *data, size_t length, uint64_t unit,
                             int direction) {
    if (!valid_unit(aes, data, length, direction)) {
        return -XQM_EINVAL;
    }
    // The same arguments give the same bytes on either path, so callers need not know which one
    // runs.
    if (!xqm_aes_has_native_xts(aes)) {
        return xqm_aes_transform_blocks_ecb(aes, data, length, unit, direction);
    }
    // The library's XTS with the IEEE 1619 tweak (unit number, 64-bit
    // little-endian, then zeros) gives the bytes of the construction above.
    // It runs in place: the library refuses a unit only in its argument checks,
    // before it writes anything, so a failure still leaves the data unchanged.
    uint8_t tweak[kBlock];
    tweak_input(unit, tweak);
    auto *bytes = static_cast<uint8_t *>(data);
    bv_aes_xts *cryptor = direction == 1 ? aes->xts_encryptor : aes->xts_decryptor;
    return bv_aes_xts_run(cryptor, tweak, bytes, bytes, length) == 0 ? 0 : -XQM_EIO;
}

int xqm_aes_transform(xqm_aes *aes, void *sector, uint64_t unit, int direction) {
    return xqm_aes_transform_blocks(aes, sector, kSector, unit, direction);
}

int xqm_chacha_init(uint8_t slot[32], const uint8_t key[32]) {
    if (slot == nullptr || key == nullptr) {
        return -XQM_EINVAL;
    }
    // The slot is simply the raw key with no expanded state, so it needs the same protection as
    // the key.
    std::memcpy(slot, key, 32);
    return 0;
}

int xqm_chacha_sector(const uint8_t slot[32], void *sector, uint64_t number,
                      const uint8_t nonce[24]) {
    if (slot == nullptr || sector == nullptr || nonce == nullptr) {
        return -XQM_EINVAL;
    }
    uint8_t sector_nonce[24];
    std::memcpy(sector_nonce, nonce, sizeof sector_nonce);
    for (size_t i = 0; i < 8; ++i) {
        // The sector number goes, little-endian, into the last 8 of the 24 nonce bytes: number
        // 0x0102 changes byte 16 by 02 and byte 17 by 01. Sectors under one key and nonce thus get
        // different keystreams.
        sector_nonce[16 + i] ^= static_cast<uint8_t>(number >> (8 * i));
    }
    // Block 0 is not used: the sector takes blocks 1 to 8.
    auto *bytes = static_cast<uint8_t *>(sector);
    // XORing the keystream is its own inverse, so this one call both encrypts and decrypts, and no
    // direction is passed. The 512 bytes use eight 64-byte blocks.
    int rc = bv_xchacha20_xor(slot, sector_nonce, 1, bytes, bytes, kSector);
    secure_memzero(sector_nonce, sizeof sector_nonce);
    return rc == 0 ? 0 : -XQM_EIO;
}
