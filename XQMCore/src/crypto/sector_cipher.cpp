// The compressed-object transform, and the setting up and wiping of a sector
// cipher.
#include "sector_cipher.h"

#include "platform/errors.h"
#include "xqm/secret.h"

// Picks the cipher for a compressed container's sector and replaces or wipes its keys. Sector 0
// uses the stored gamma and ignores both nonce and cipher id, so forgetting the data cipher does
// not affect it.
int sector_cipher_compressed(void *cipher, uint8_t *sector, uint64_t number, const uint8_t *nonce,
                             int direction) {
    const auto *own = static_cast<const sector_cipher *>(cipher);
    if (number == 0) {
        if (direction == 0) {
            crDecryptSectorSSE2(sector, own->gamma);
        } else {
            crEncryptSectorSSE2(sector, own->gamma);
        }
        return 0;
    }
    return sector_cipher_apply(own, sector, number, nonce, direction);
}

void sector_cipher_forget(sector_cipher *cipher) {
    xqm_cipher_wipe(&cipher->legacy);
    xqm_aes_free(cipher->aes);
    // Null keeps a later forget or key set-up from freeing the same context twice.
    cipher->aes = nullptr;
    secure_memzero(cipher->chacha_key, sizeof(cipher->chacha_key));
    cipher->id = XQM_CIPHER_AUTOMATIC;
}

int sector_cipher_take_key(sector_cipher *cipher, uint32_t id, uint8_t key_material[64]) {
    int rc;
    if (id == XQM_CIPHER_XCHACHA20) {
        rc = xqm_chacha_init(cipher->chacha_key, key_material);
    } else if (id == XQM_CIPHER_AES_XTS) {
        // The old context is released before set-up stores a new one, which would otherwise
        // overwrite the only pointer to it.
        xqm_aes_free(cipher->aes);
        cipher->aes = nullptr;
        rc = xqm_aes_create(key_material, &cipher->aes);
    } else if (id <= 8) {
        rc = xqm_cipher_init(&cipher->legacy, id, key_material, xqm_algo_lengths[id]);
    } else {
        rc = -XQM_EINVAL;
    }
    secure_memzero(key_material, 64);
    return rc;
}
