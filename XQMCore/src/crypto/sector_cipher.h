// The sector cipher of an open container: the one place where a cipher id
// becomes a sector transform, for the plain formats and for the objects of a
// compressed container alike.
#pragma once

#include "xqm/crypto.h"
#include "xqm/legacy_cipher.h"

#include <cstdint>

struct sector_cipher {
    uint32_t id;                         // 255 locked, 254 unencrypted, else 1, 8, 9 or 10
    xqm_aes *aes;                        // cipher 9
    uint8_t chacha_key[32];              // cipher 10
    xqm_cipher legacy;                   // cipher 1 or 8
    uint8_t gamma[XQM_SSE2_GAMMA_SIZE];  // SSE2 schedule of the system key of sector 0
};

// One sector in place under the data cipher (direction 0 decrypts, 1
// encrypts). Cipher 10 needs the chunk nonce of a compressed container: without
// one (null) the result is -XQM_EINVAL.
inline int sector_cipher_apply(const sector_cipher *cipher, uint8_t *sector, uint64_t number,
                               const uint8_t *nonce, int direction) {
    switch (cipher->id) {
        case XQM_CIPHER_AES_XTS:
            return xqm_aes_transform(cipher->aes, sector, number, direction);
        case XQM_CIPHER_XCHACHA20:
            return xqm_chacha_sector(cipher->chacha_key, sector, number, nonce);
        case XQM_CIPHER_PLAINTEXT:
            return 0;
        default:
            return xqm_cipher_sector(&cipher->legacy, sector, direction);
    }
}

// The transform of a compressed container's objects (an xqm_sector_transform
// whose handle is the sector_cipher): the sector-0 record is under the system
// key, every other sector under the data cipher.
int sector_cipher_compressed(void *cipher, uint8_t *sector, uint64_t number, const uint8_t *nonce,
                             int direction);

// Sets up cipher `id` (1 to 8, 9 or 10) from 64 bytes of key material, which
// are wiped in every case. The id itself is the caller's to set. 0, or
// -XQM_EINVAL for another id, or the cipher's set-up failure.
int sector_cipher_take_key(sector_cipher *cipher, uint32_t id, uint8_t key_material[64]);

// Wipes the data cipher and its keys (the system key schedule stays): id 255.
void sector_cipher_forget(sector_cipher *cipher);
