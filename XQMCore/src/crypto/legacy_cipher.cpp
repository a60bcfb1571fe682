// The legacy sector ciphers SSE1, SSE2 and XOR and the legacy cipher context.
#include "xqm/legacy_cipher.h"

#include <bit>
#include <cstring>
#include <utility>

#include "legacy_cipher_internal.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "xqm/crypto.h"
#include "xqm/secret.h"

namespace xqm_legacy {

// The SSE1 table: the first four bytes, little-endian, of SHA-256 over
// "Brimvale SSE1 table " followed by the decimal index, for indices 0..256.
// Any fixed values would do; these have nothing up their sleeve.
const uint32_t kSse1Table[kSse1TableSize] = {
    0x31f86bdd, 0x0c2f5730, 0x8701bafd, 0x20a3f0af, 0x87ec83da, 0x4bf6a188, 0xdf44400b, 0xb2966c1d,
    0x757233ad, 0x5cb4e65e, 0x0b0c1385, 0x4f98e3c6, 0x6ab2383e, 0x0381a1e2, 0x9ede4eca, 0xbfac2d7b,
    0xed1a51b5, 0x8852323c, 0x02c52725, 0x56ea8b25, 0x2822ae9f, 0xfc53ea3d, 0xef68c46b, 0x5af89e4e,
    0x5767a4b4, 0xfc7acfa0, 0xe9a4b358, 0x2baf5748, 0x369b853d, 0xdf1c99ab, 0xe82ccb12, 0x9b32d65f,
    0xa5df7c66, 0xb8f6e299, 0xa6edf6b2, 0xa5a02853, 0x285be19f, 0x1e9ee0e4, 0x4f26bc25, 0x93716a89,
    0x73e0525b, 0xa79c34cd, 0x72dd5987, 0x15b68385, 0xbc5cfef1, 0x6b946476, 0x2461bd4f, 0x5c011804,
    0xfd1bbbde, 0x6b17e963, 0x6e9a79c0, 0x4fa6e4af, 0x882b7134, 0x8bbd2e69, 0x24a367fa, 0x5d8a8dda,
    0xbb9e3fe2, 0x76fc66dc, 0xd7ceca6e, 0x5269a7ba, 0xe2dbacf1, 0xd742a18c, 0xe0ed96aa, 0xdcb845b9,
    0x0aae55db, 0x57da7ce0, 0x0152b709, 0x467511e9, 0x84f7ebf7, 0xb6e108b2, 0xf9a07978, 0x3ea294d7,
    0xb152e3a1, 0xf1f0a359, 0x5c00da46, 0xc0771d05, 0x33648e74, 0xb4741476, 0x6254fe9e, 0x47e3c268,
    0x4e0b56e6, 0x0f0d0ed2, 0xd103ea96, 0x96fa8234, 0x806bb22f, 0xf892c1a7, 0x97caf64a, 0xcf24e4a6,
    0x17a27f09, 0xdc691464, 0xa1cbc8ac, 0x5c23ccf2, 0xe6cbf8d5, 0xc2627c77, 0x5c7b80d6, 0x3e83d5ca,
    0x96a1156b, 0xefa8b39e, 0x70add219, 0x98a950d1, 0x8b7f899a, 0xf72a75cc, 0x6de75a1f, 0xd9720bbc,
    0x1f312e70, 0x143e9d0b, 0xd45b730d, 0x3f755c36, 0x29a682e6, 0xd363bce8, 0x914be127, 0xc8939278,
    0x420fcd59, 0xa821c5a4, 0x4111c7f1, 0x8d1b6189, 0xd3b79e50, 0xe5d7e945, 0xe22e7c1a, 0xa6d6196b,
    0xc33d6e05, 0x45943c4b, 0x08f71b7b, 0x949c05fb, 0xe838f4f0, 0x40f29d3d, 0xc92ae1ca, 0x81c9acda,
    0xb477c6a7, 0x879ef0a6, 0x979b84cb, 0x1c5c02fa, 0x965f2041, 0xd6d43111, 0xecc5e660, 0x958394f1,
    0xfd0f94f0, 0xd687dd9b, 0x8dc1107e, 0x8db30303, 0x25e922f6, 0x875356d6, 0x4cd385f7, 0x6492868a,
    0x54a62597, 0x1b538b17, 0xbd0be4ee, 0x43a03f2b, 0x0c95be7b, 0x8c7816fc, 0x50a92abf, 0x6f7c1da3,
    0xcd634c1d, 0x433c8948, 0xeeafed59, 0x72c92730, 0x29e7999b, 0x5f31f043, 0x769f2831, 0xf2caf336,
    0x03d5298b, 0x60f10c68, 0x4e9cc6e8, 0x9b19d55d, 0xa8f00ec0, 0x3f6ca83b, 0x112125b3, 0xfc13b10f,
    0x7464b7f2, 0xc71dab7c, 0xb8c8fc01, 0x886cca1c, 0x2e412c29, 0xb85c21a3, 0xe716db50, 0xc0529905,
    0x2669eb14, 0x37eb8149, 0xb36aae4c, 0x01a0a181, 0x2b683bea, 0x7a2cb9ca, 0x9e3cca76, 0x13144bc6,
    0x171e3a65, 0x104663c2, 0x5bd41bac, 0x2b95824d, 0x9d83fe51, 0xbeff068a, 0x1489e7f9, 0xe647f471,
    0xf095565c, 0xeb0a9b68, 0x7c05aae5, 0xaecdc2a3, 0x651ef263, 0xade6d6f7, 0x41a7ea86, 0xc7fe7e0b,
    0x435d1089, 0x536e51f8, 0x50177273, 0x690bd3b6, 0xb8c9ae7a, 0xad58f7e0, 0x3f0fa6db, 0x9d424129,
    0x94c71d71, 0xa4f8ea6f, 0xd6d32a0e, 0xc19a5a8f, 0xaab49c05, 0x7ed792a9, 0x1b4845b6, 0x9baffba7,
    0x892a1b71, 0xc29b7ad0, 0x23ad5634, 0xdae21ae2, 0x89da9594, 0x6b7beab9, 0x90946239, 0xd0c0b63e,
    0x37cbaef7, 0x7b5d5c54, 0x128e9873, 0xabdc6caa, 0x93f25599, 0x1f350f14, 0xbb3ce7c9, 0x22aa6241,
    0x01a58917, 0x866db3b8, 0x38cdfd65, 0x6bd8d5d9, 0x82da5d5d, 0x2b3631cb, 0x5dff8db5, 0x98e49940,
    0x2281b5d4, 0x847a5f99, 0x8f4bd488, 0xd18efec1, 0x8d77e9e5, 0xeffeac04, 0x3da26574, 0x9d92230f,
    0x8e16952e, 0x8df276f9, 0xe4e17434, 0x71993d04, 0x978767f9, 0x0502233a, 0x620b6560, 0x654a23d0,
    0x99fb5c01,
};

}  // namespace xqm_legacy

using namespace xqm_legacy;

namespace {

// ---- SSE2 ----

// Gamma words are read at byte offsets 0..255 (a byte of the running state).
uint32_t sse2_word(const uint8_t *gamma, uint32_t value) {
    // Four bytes are read from an offset of up to 255, so the gamma needs at least 259 readable
    // bytes.
    return bv_load_le32(gamma + (value & 0xffu));
}

uint32_t sse2_seed(const uint8_t *gamma) {
    return bv_load_le32(gamma + kSse2SeedOffsetA) ^ bv_load_le32(gamma + kSse2SeedOffsetB);
}

uint32_t sse2_next_chain(uint32_t s, uint32_t x0, uint32_t x1) {
    // x0 and x1 are the plaintext words in both directions. The decryptor can only compute the
    // next state after recovering a block, so blocks must be handled in order.
    return std::rotl(x1 ^ (s + x0), 13);
}

// The gamma may be the very buffer being transformed (the key schedule
// decrypts itself); every gamma read therefore goes to memory as it is now.
uint32_t sse2_encrypt(uint8_t *blocks, size_t count, const uint8_t *gamma) {
    uint32_t s = sse2_seed(gamma);
    for (size_t i = 0; i < count; ++i) {
        uint8_t *block = blocks + 8 * i;
        // The plaintext is kept in x0 and x1 because the block is overwritten before the chain
        // step needs it.
        const uint32_t x0 = bv_load_le32(block);
        const uint32_t x1 = bv_load_le32(block + 4);
        uint32_t h = x0;
        uint32_t c = x1;
        for (int round = 0; round < kSse2Rounds; ++round) {
            // Each round undoes one round of sse2_decrypt, last step first. Rotating c back gives
            // the b that selected the second gamma word, from that b comes the old a in h, and
            // only then can the word chosen by a be subtracted from c. Reordering these three
            // lines breaks the inverse.
            c = std::rotr(c, 3);
            h = c ^ (std::rotr(h, 3) - c) ^ sse2_word(gamma, c);
            c = c - sse2_word(gamma, h);
        }
        // Masks the block with the chain state by XOR and addition, which sse2_decrypt removes by
        // XOR and subtraction before its rounds.
        bv_store_le32(block, s ^ h);
        bv_store_le32(block + 4, c + s);
        s = sse2_next_chain(s, x0, x1);
    }
    return s;
}

uint32_t sse2_decrypt(uint8_t *blocks, size_t count, const uint8_t *gamma) {
    // The seed is read once, before any block is written. When the gamma decrypts itself, later
    // changes to the seed bytes do not affect the current pass.
    uint32_t s = sse2_seed(gamma);
    for (size_t i = 0; i < count; ++i) {
        uint8_t *block = blocks + 8 * i;
        uint32_t a = s ^ bv_load_le32(block);
        uint32_t b = bv_load_le32(block + 4) - s;
        for (int round = 0; round < kSse2Rounds; ++round) {
            b = b + sse2_word(gamma, a);
            // b has already changed by this point, and both the sum and the gamma lookup must use
            // the new value.
            const uint32_t t = b + (a ^ b ^ sse2_word(gamma, b));
            a = std::rotl(t, 3);
            b = std::rotl(b, 3);
        }
        bv_store_le32(block, a);
        bv_store_le32(block + 4, b);
        // a and b now hold the recovered plaintext, the same words the encryptor passes as x0 and
        // x1.
        s = sse2_next_chain(s, a, b);
    }
    // The state after the last block is returned. With a count of zero it is just the seed.
    return s;
}

// ---- SSE1 ----

constexpr size_t kSse1Words = XQM_LEGACY_SECTOR_SIZE / 4;
// The highest offset is 2047 and four bytes are read there, so the gamma must be readable up to
// byte 2050.
constexpr uint32_t kSse1OffsetMask = 0x7ff;  // 11-bit byte offsets into the gamma

struct Sse1Step {
    uint32_t add;
    uint32_t mask;
    int rotation;
};

// The gamma words a chain state selects, and the rotation it asks for.
Sse1Step sse1_step(const uint8_t *gamma, uint32_t chain) {
    // Bits 0 to 10 of the chain choose add, bits 11 to 21 choose mask, and the bits from 22 up,
    // XORed with mask, give the rotation. Chain 0x00401003 reads add at byte 3 and mask at byte 2,
    // and rotates by the low five bits of 1 ^ mask.
    const uint32_t add = bv_load_le32(gamma + (chain & kSse1OffsetMask));
    const uint32_t mask = bv_load_le32(gamma + ((chain >> 11) & kSse1OffsetMask));
    return {add, mask, static_cast<int>(((chain >> 22) ^ mask) & 31u)};
}

// The chain carries the plaintext word (and the ciphertext word) forward.
uint32_t sse1_next_chain(uint32_t chain, uint32_t plain, uint32_t cipher, uint32_t add) {
    return (std::rotl(chain ^ plain, 9) + add) ^ cipher;
}

void sse1_encrypt_pass(uint32_t *words, size_t count, const uint8_t *gamma) {
    uint32_t chain = bv_load_le32(gamma + kSse1SeedOffset);
    for (size_t i = 0; i < count; ++i) {
        // The step depends only on the gamma and the chain, never on the current word, so the
        // decryptor can compute the same step before it knows the plaintext.
        const Sse1Step step = sse1_step(gamma, chain);
        const uint32_t plain = words[i];
        const uint32_t cipher = std::rotl((plain + step.add) ^ chain, step.rotation) + step.mask;
        words[i] = cipher;
        chain = sse1_next_chain(chain, plain, cipher, step.add);
    }
}

void sse1_decrypt_pass(uint32_t *words, size_t count, const uint8_t *gamma) {
    uint32_t chain = bv_load_le32(gamma + kSse1SeedOffset);
    for (size_t i = 0; i < count; ++i) {
        const Sse1Step step = sse1_step(gamma, chain);
        const uint32_t cipher = words[i];
        // The encryption steps undone in reverse order: subtract mask, rotate back, XOR the chain,
        // subtract add.
        const uint32_t plain = (std::rotr(cipher - step.mask, step.rotation) ^ chain) - step.add;
        words[i] = plain;
        // Takes the same plain and cipher words as the encryptor, which keeps the two chains in
        // step. One wrong word would therefore disturb those after it.
        chain = sse1_next_chain(chain, plain, cipher, step.add);
    }
}

// Words 124..127 and 0..3, the seam where the sector's chain wraps around.
constexpr size_t kBoundary[8] = {124, 125, 126, 127, 0, 1, 2, 3};

// full pass, five boundary passes with the window reversed between them (its
// first and last four words exchange places, each half reversed), full pass.
// The sequence is a palindrome of self-contained passes, so decryption runs
// the same sequence with each pass inverted.
void sse1_sector(uint8_t *sector, const uint8_t *gamma, bool encrypt) {
    uint32_t words[kSse1Words];
    for (size_t i = 0; i < kSse1Words; ++i) {
        words[i] = bv_load_le32(sector + 4 * i);
    }
    auto pass = encrypt ? sse1_encrypt_pass : sse1_decrypt_pass;
    // This pass runs from word 0 to word 127, so a change in a late word cannot reach the early
    // ones yet. The window below places the last four words ahead of the first four, and the final
    // full pass carries the effect through the whole sector.
    pass(words, kSse1Words, gamma);
    uint32_t window[8];
    for (size_t i = 0; i < 8; ++i) {
        window[i] = words[kBoundary[i]];
    }
    for (int k = 0; k < kSse1BoundaryPasses; ++k) {
        // Reversal happens only between passes, never before the first or after the last, which
        // keeps the sequence the same when read backwards. Five passes have four reversals, so the
        // window is back in its original order when it is written to words.
        if (k > 0) {
            for (size_t i = 0; i < 4; ++i) {
                std::swap(window[i], window[7 - i]);
            }
        }
        pass(window, 8, gamma);
    }
    for (size_t i = 0; i < 8; ++i) {
        words[kBoundary[i]] = window[i];
    }
    pass(words, kSse1Words, gamma);
    for (size_t i = 0; i < kSse1Words; ++i) {
        bv_store_le32(sector + 4 * i, words[i]);
    }
    // Both arrays hold sector contents, plaintext in one direction or the other.
    secure_memzero(words, sizeof words);
    secure_memzero(window, sizeof window);
}

void fill_repeated(uint8_t *out, size_t length, const uint8_t *key, size_t key_length) {
    for (size_t i = 0; i < length; ++i) {
        // A 3-byte key yields bytes 0, 1, 2, 0, 1 and so on. key_length must not be zero, which
        // the callers check first.
        out[i] = key[i % key_length];
    }
}

// Four sectors holding the 1st to 4th encryption of the first one.
void sse1_encrypt_chain_of_four(uint8_t *bytes, const uint8_t *temporary_gamma) {
    sse1_sector(bytes, temporary_gamma, true);
    for (size_t k = 1; k < 4; ++k) {
        uint8_t *sector = bytes + k * XQM_LEGACY_SECTOR_SIZE;
        // Copies the sector just finished and encrypts it once more, so the sectors have to be
        // produced in ascending order.
        std::memcpy(sector, sector - XQM_LEGACY_SECTOR_SIZE, XQM_LEGACY_SECTOR_SIZE);
        sse1_sector(sector, temporary_gamma, true);
    }
}

}  // namespace

// ---- public SSE2 ----

void crMakeGammaSSE2(const uint8_t *key, size_t key_length, uint8_t *gamma_out) {
    // Invalid arguments return silently and leave gamma_out as it was, so the caller has to check
    // its key beforehand.
    if (key == nullptr || key_length == 0 || gamma_out == nullptr) {
        return;
    }
    // Each key byte, cycled, is rotated by an amount that follows the round of
    // the cycle it falls in, then offset by its position in the gamma.
    for (size_t i = 0; i < XQM_SSE2_GAMMA_SIZE; ++i) {
        // With a 16-byte key, positions 0 to 15 rotate by 1, 16 to 31 by 4, 32 to 47 by 7, and 48
        // to 63 by 10 & 7 = 2. Repeats of the key thus do not look alike.
        const auto rotation = static_cast<int>(((i / key_length) * 3 + 1) & 7u);
        const auto rotated = std::rotl(key[i % key_length], rotation);
        // The position is added modulo 256, so it starts again from 0 at byte 256.
        gamma_out[i] = static_cast<uint8_t>(rotated + i);
    }
    for (int pass = 0; pass < kSse2GammaPasses; ++pass) {
        // The buffer is both data and gamma, so blocks already decrypted change the lookups for
        // those that follow. The result depends on block order and on the number of passes.
        sse2_decrypt(gamma_out, XQM_SSE2_GAMMA_SIZE / 8, gamma_out);
    }
}

uint32_t crDecryptSSE2(uint8_t *blocks, size_t count, const uint8_t *gamma) {
    // count is in 8-byte blocks, not bytes.
    return sse2_decrypt(blocks, count, gamma);
}

uint32_t crEncryptSSE2(uint8_t *blocks, size_t count, const uint8_t *gamma) {
    return sse2_encrypt(blocks, count, gamma);
}

uint32_t crDecryptSectorSSE2(uint8_t *sector, const uint8_t *gamma) {
    return sse2_decrypt(sector, XQM_LEGACY_SECTOR_SIZE / 8, gamma);
}

uint32_t crEncryptSectorSSE2(uint8_t *sector, const uint8_t *gamma) {
    // A sector is 64 blocks. The chain starts from the gamma's seed on each call, so the result
    // does not depend on sectors processed before.
    return sse2_encrypt(sector, XQM_LEGACY_SECTOR_SIZE / 8, gamma);
}

// ---- public SSE1 ----

void crMakeGammaSSE1(const uint8_t *key, size_t key_length, uint8_t *gamma_out) {
    if (key == nullptr || key_length == 0 || gamma_out == nullptr) {
        return;
    }
    constexpr size_t kBody = 4 * XQM_LEGACY_SECTOR_SIZE;  // the 2048 key-dependent bytes
    uint8_t temporary[XQM_SSE1_GAMMA_SIZE];

    // The key is repeated over the whole gamma, but only the first sector of it survives as input
    // to the encryption below. The rest serves to build the temporary gamma.
    fill_repeated(gamma_out, XQM_SSE1_GAMMA_SIZE, key, key_length);
    for (size_t i = 0; i < kBody / 4; ++i) {
        // The body has 512 words and the table 257 entries, so word 257 starts over at entry 0.
        bv_store_le32(temporary + 4 * i,
                      bv_load_le32(gamma_out + 4 * i) ^ kSse1Table[i % kSse1TableSize]);
    }
    // The four bytes after the body repeat its start, so a read at offsets 2045 to 2047 wraps
    // around instead of running into unset memory.
    std::memcpy(temporary + kBody, temporary, 4);
    sse1_encrypt_chain_of_four(gamma_out, temporary);

    // Second round: the body just made becomes the gamma, and the first sector is filled with the
    // plain repeated key again. The copy must come before the refill, which overwrites the first
    // 512 bytes of that body.
    std::memcpy(temporary, gamma_out, kBody);
    std::memcpy(temporary + kBody, temporary, 4);
    fill_repeated(gamma_out, XQM_LEGACY_SECTOR_SIZE, key, key_length);
    sse1_encrypt_chain_of_four(gamma_out, temporary);

    // Words read at offsets up to 2047 wrap around into the first bytes.
    std::memcpy(gamma_out + kBody, gamma_out, 3);
    // Reads at masked offsets end at byte 2050, so this last byte is not reached by them. Setting
    // it gives the same key the same gamma in every byte.
    gamma_out[kBody + 3] = 0;
    secure_memzero(temporary, sizeof temporary);
}

void crDecryptSectorSSE1(uint8_t *sector, const uint8_t *gamma) {
    sse1_sector(sector, gamma, false);
}

void crEncryptSectorSSE1(uint8_t *sector, const uint8_t *gamma) {
    sse1_sector(sector, gamma, true);
}

// ---- XOR ----

void xqm_legacy::make_xor_pad(const uint8_t *key, size_t key_length, uint8_t pad[8]) {
    // Needs a key of at least one byte, because key[0] is read at once and key_length is a
    // divisor.
    uint8_t accumulator[16] = {};
    accumulator[0] = key[0];
    // Key byte 0 seeds the accumulator; step k uses key byte k mod length, so
    // every byte has been used once step length - 1 is done.
    for (uint64_t k = 1;; ++k) {
        const size_t index = static_cast<size_t>(k % 16);
        // For k = 1 and a key byte of 0xff, p is 2 * 255 = 0x1fe, and folding its high byte in
        // gives 0xfe ^ 0x01 = 0xff. The 64-bit type holds the product for the key lengths that
        // xqm_cipher_init accepts.
        const uint64_t p = (k + 1) * key[k % key_length];
        accumulator[index] =
            static_cast<uint8_t>(accumulator[index] + static_cast<uint8_t>(p ^ (p >> 8)));
        // Stops only at the end of a row of 16, once the key has been used up. Keys of 1 to 16
        // bytes stop at k = 15, and a 17-byte key goes on to k = 31, reusing bytes from its start.
        if (index == 15 && k + 1 >= key_length) {
            break;
        }
    }
    for (size_t j = 0; j < 8; ++j) {
        const auto mixed = static_cast<uint8_t>(
            accumulator[8 + j] ^ static_cast<uint8_t>(accumulator[j] + kXorAddend[j]));
        // The product is kept modulo 256, so each pad byte depends on just two accumulator bytes,
        // j and 8 + j.
        pad[j] = static_cast<uint8_t>(mixed * kXorMultiplier);
    }
    secure_memzero(accumulator, sizeof accumulator);
}

// ---- context ----

int xqm_cipher_init(xqm_cipher *context, uint32_t id, const uint8_t *key, size_t key_length) {
    if (context == nullptr) {
        return -XQM_EINVAL;
    }
    // Wiping before the checks means a failed call leaves no earlier key usable in the context.
    // The key must therefore not be stored inside the context itself.
    xqm_cipher_wipe(context);
    // Only SSE1 and XOR can be set up here. SSE2 is reached through its own functions with a gamma
    // supplied by the caller.
    if ((id != XQM_CIPHER_SSE1 && id != XQM_CIPHER_XOR) || key == nullptr || key_length == 0 ||
        key_length > UINT32_MAX) {
        return -XQM_EINVAL;
    }
    if (id == XQM_CIPHER_SSE1) {
        crMakeGammaSSE1(key, key_length, context->schedule);
    } else {
        make_xor_pad(key, key_length, context->schedule);
    }
    // The id is set after the schedule is complete, since xqm_cipher_sector uses it to decide how
    // to read the schedule.
    context->id = id;
    return 0;
}

int xqm_cipher_sector(const xqm_cipher *context, uint8_t *sector, int direction) {
    if (context == nullptr || sector == nullptr || (direction != 0 && direction != 1)) {
        return -XQM_EINVAL;
    }
    switch (context->id) {
        case XQM_CIPHER_SSE1:
            sse1_sector(sector, context->schedule, direction == 1);
            return 0;
        case XQM_CIPHER_XOR:
            for (size_t i = 0; i < XQM_LEGACY_SECTOR_SIZE; ++i) {
                // XOR undoes itself, so direction makes no difference here beyond having to be 0
                // or 1. The pad starts over at the beginning of each sector.
                sector[i] ^= context->schedule[i % XQM_XOR_PAD_SIZE];
            }
            return 0;
        // A context that was wiped or whose setup failed ends up here and leaves the sector
        // unchanged.
        default:
            return -XQM_EINVAL;
    }
}

void xqm_cipher_wipe(xqm_cipher *context) {
    if (context == nullptr) {
        return;
    }
    secure_memzero(context, sizeof *context);
    // Set explicitly after the zeroing, so the state of a wiped context does not rest on which id
    // has the value zero.
    context->id = XQM_CIPHER_AUTOMATIC;
}
