// The compressed-object transform and the wiping of a sector cipher.
#include "sector_cipher.h"

#include "xqm/secret.h"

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
    cipher->aes = nullptr;
    secure_memzero(cipher->chacha_key, sizeof(cipher->chacha_key));
    cipher->id = XQM_CIPHER_AUTOMATIC;
}
