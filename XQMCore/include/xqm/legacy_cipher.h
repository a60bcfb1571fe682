// The legacy sector ciphers of the container core: SSE2 (the system-key cipher
// of sector 0), SSE1 and XOR (data ciphers), and the legacy cipher context.
// These are the program's own constructions; their tables and constants are
// fixed forever, since containers written with them are readable only with
// exactly the same values.
#pragma once

#include <cstddef>
#include <cstdint>

// SSE2 key schedule: the cipher reads little-endian words at byte offsets 0..255.
constexpr size_t XQM_SSE2_GAMMA_SIZE = 264;
// SSE1 key schedule: 2048 key-dependent bytes, bytes 0..2 repeated, one zero byte.
constexpr size_t XQM_SSE1_GAMMA_SIZE = 2052;
constexpr size_t XQM_XOR_PAD_SIZE = 8;
constexpr size_t XQM_LEGACY_SECTOR_SIZE = 512;

// SSE2 ---------------------------------------------------------------------

// Builds the 264-byte SSE2 gamma from a key (the system key's 7 bytes in
// practice). Does nothing for a NULL key or a length of 0.
void crMakeGammaSSE2(const uint8_t *key, size_t key_length, uint8_t *gamma_out);

// Transform `count` consecutive 8-byte blocks in place as one chain; each call
// starts a new chain. Return the chaining value after the last block.
uint32_t crDecryptSSE2(uint8_t *blocks, size_t count, const uint8_t *gamma);
uint32_t crEncryptSSE2(uint8_t *blocks, size_t count, const uint8_t *gamma);

// One 512-byte sector as a single chain of 64 blocks.
uint32_t crDecryptSectorSSE2(uint8_t *sector, const uint8_t *gamma);
uint32_t crEncryptSectorSSE2(uint8_t *sector, const uint8_t *gamma);

// SSE1 ---------------------------------------------------------------------

// Builds the 2052-byte SSE1 gamma; does nothing for a NULL key, a length of 0
// or a NULL output.
void crMakeGammaSSE1(const uint8_t *key, size_t key_length, uint8_t *gamma_out);

// One 512-byte sector in place. The transform does not depend on the sector's
// position in the image.
void crDecryptSectorSSE1(uint8_t *sector, const uint8_t *gamma);
void crEncryptSectorSSE1(uint8_t *sector, const uint8_t *gamma);

// Legacy cipher context -------------------------------------------------------

// A data cipher set up from a key: id 1 (SSE1) or 8 (XOR), or 255 when none is
// set up. The schedule holds the SSE1 gamma or, for XOR, the 8-byte pad. Keep
// it in secret memory (it is key material).
struct xqm_cipher {
    uint32_t id;
    uint8_t schedule[XQM_SSE1_GAMMA_SIZE];
};

// Wipes the context and sets its id to 255 first; then sets up SSE1 (id 1) or
// XOR (id 8) from the key. 0, or -XQM_EINVAL for a NULL context, another id, a
// NULL key or a length outside 1..2^32 - 1 (the context is then left wiped).
int xqm_cipher_init(xqm_cipher *context, uint32_t id, const uint8_t *key, size_t key_length);

// Direction 0 decrypts, 1 encrypts one 512-byte sector in place.
// -XQM_EINVAL for NULL arguments, another direction, or a context without a cipher.
int xqm_cipher_sector(const xqm_cipher *context, uint8_t *sector, int direction);

// Overwrites the whole context with zeros and sets its id to 255 (NULL ignored).
void xqm_cipher_wipe(xqm_cipher *context);
