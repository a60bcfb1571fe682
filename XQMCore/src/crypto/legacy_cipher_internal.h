// Fixed constants of the legacy ciphers, shared by their implementation and
// the tests that check the constructions step by step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xqm_legacy {

// SSE2: byte offsets of the two gamma words whose XOR seeds every chain.
constexpr size_t kSse2SeedOffsetA = 44;
constexpr size_t kSse2SeedOffsetB = 209;
constexpr int kSse2Rounds = 35;
// Passes of self-decryption that turn the expanded key into the gamma.
constexpr int kSse2GammaPasses = 35;

// SSE1: byte offset of the gamma word that seeds the chain of every pass.
constexpr size_t kSse1SeedOffset = 1021;
constexpr int kSse1BoundaryPasses = 5;
constexpr size_t kSse1TableSize = 257;
extern const uint32_t kSse1Table[kSse1TableSize];

// XOR: the pad's eight addends and its odd multiplier.
constexpr uint8_t kXorAddend[8] = {0x5c, 0x36, 0xa3, 0x1f, 0xe9, 0x72, 0x0d, 0xb8};
constexpr uint8_t kXorMultiplier = 0x9d;

// Builds the 8-byte XOR pad from a key of at least one byte.
void make_xor_pad(const uint8_t *key, size_t key_length, uint8_t pad[8]);

}  // namespace xqm_legacy
