// Tests of the legacy ciphers SSE1, SSE2 and XOR and of the legacy cipher context.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/legacy_cipher_internal.h"
#include "platform/errors.h"
#include "xqm/legacy_cipher.h"

namespace {

using Sector = std::array<uint8_t, 512>;

// Assembles the value byte by byte, lowest byte first, so the result does not depend on the host's
// byte order: 01 02 03 04 gives 0x04030201. The casts come before the shifts because a promoted
// byte of 0x80 or more, shifted left by 24, would not fit a signed int.
uint32_t load32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// FNV-1a, 64 bits: a compact fingerprint for the frozen outputs below.
uint64_t fnv1a(const uint8_t *data, size_t length) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; ++i) {
        // The XOR comes before the multiplication, which is what makes this FNV-1a rather than
        // FNV-1. The product wraps modulo 2^64, and the frozen hashes below depend on both.
        hash = (hash ^ data[i]) * 0x100000001b3ull;
    }
    return hash;
}

// Writes the high nibble first and in lower case; the expected strings in the pad and header tests
// are compared in exactly this form.
std::string hex(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// A deterministic, unremarkable byte pattern.
void fill_pattern(uint8_t *out, size_t length, uint32_t seed) {
    // The loop is a 32-bit xorshift, whose state must not be zero, or it would produce zeros for
    // ever. The added 1 keeps seed 0 usable; it starts from x = 1.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Takes the top byte of the state. Another choice of byte or shift would change
        // pattern_sector(42) and so break the frozen sector hashes although the ciphers had not
        // changed.
        out[i] = static_cast<uint8_t>(x >> 24);
    }
}

// The same seed gives the same sector again, so tests can rebuild an original for comparison
// instead of keeping a copy.
Sector pattern_sector(uint32_t seed) {
    Sector s{};
    fill_pattern(s.data(), s.size(), seed);
    return s;
}

const uint8_t kSystemKey[7] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};

// The array starts zeroed, and crMakeGammaSSE2 leaves its output alone for a null key or a zero
// length. Such a call would therefore return zeros here and not fail.
std::array<uint8_t, XQM_SSE2_GAMMA_SIZE> sse2_gamma(const uint8_t *key, size_t length) {
    std::array<uint8_t, XQM_SSE2_GAMMA_SIZE> gamma{};
    crMakeGammaSSE2(key, length, gamma.data());
    return gamma;
}

std::vector<uint8_t> sse1_gamma(const uint8_t *key, size_t length) {
    std::vector<uint8_t> gamma(XQM_SSE1_GAMMA_SIZE);
    crMakeGammaSSE1(key, length, gamma.data());
    return gamma;
}

// ---- SSE2 -----------------------------------------------------------------

// The SSE2 block cipher and its chain, written out once more step by step from
// the cipher's description, independently of the implementation's code.
struct Sse2Reference {
    const uint8_t *gamma;
    // The index is a byte offset, not a word index, so neighbouring values read overlapping words.
    // For v = 0x1ff the offset is 255 and bytes 255 to 258 are read, so the gamma must hold at
    // least 259 bytes.
    uint32_t G(uint32_t v) const { return load32(gamma + (v % 256)); }

    // Encrypts the blocks in place and returns the chaining value left after the last one. With
    // count 0 it returns the seed, the XOR of two gamma words.
    uint32_t encrypt(uint32_t blocks[][2], size_t count) const {
        uint32_t s = load32(gamma + xqm_legacy::kSse2SeedOffsetA) ^
                     load32(gamma + xqm_legacy::kSse2SeedOffsetB);
        for (size_t i = 0; i < count; ++i) {
            // The plaintext words are kept because the block is overwritten before the chaining
            // value is advanced from them.
            const uint32_t x0 = blocks[i][0], x1 = blocks[i][1];
            uint32_t h = x0, c = x1;
            for (int r = 0; r < 35; ++r) {
                c = std::rotr(c, 3);
                // The order inside a round matters: h is mixed with the c just rotated, and c is
                // then reduced by G of the new h. Each step can be undone from the word it leaves
                // alone, so the rounds are a bijection for any gamma.
                h = c ^ (std::rotr(h, 3) - c) ^ G(c);
                c = c - G(h);
            }
            blocks[i][0] = s ^ h;
            blocks[i][1] = c + s;
            // Must follow the two output lines, which still need the old s. For a fixed plaintext
            // block this maps different s to different results, so a difference in the chain never
            // dies out.
            s = std::rotl(x1 ^ (s + x0), 13);
        }
        return s;
    }
};

// The gamma is filled with a pattern rather than derived from a key, so a failure here points at
// the rounds or the chain and not at the key schedule.
TEST(Sse2, BlockCipherFollowsTheRoundFunctionAndChain) {
    std::array<uint8_t, XQM_SSE2_GAMMA_SIZE> gamma{};
    fill_pattern(gamma.data(), gamma.size(), 7);
    uint8_t bytes[32];
    fill_pattern(bytes, sizeof bytes, 8);
    uint32_t words[4][2];
    // The words have to be copied out before crEncryptSSE2 runs, since that call overwrites bytes
    // in place. Block i takes bytes 8i to 8i + 7 as two little-endian words.
    for (size_t i = 0; i < 4; ++i) {
        words[i][0] = load32(bytes + 8 * i);
        words[i][1] = load32(bytes + 8 * i + 4);
    }
    const uint32_t expected_chain = Sse2Reference{gamma.data()}.encrypt(words, 4);
    const uint32_t chain = crEncryptSSE2(bytes, 4, gamma.data());
    EXPECT_EQ(chain, expected_chain);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(load32(bytes + 8 * i), words[i][0]) << "block " << i;
        EXPECT_EQ(load32(bytes + 8 * i + 4), words[i][1]) << "block " << i;
    }
    // Decryption undoes it and ends on the same chaining value (it chains on
    // the plaintext too).
    EXPECT_EQ(crDecryptSSE2(bytes, 4, gamma.data()), expected_chain);
    // The plaintext buffer was overwritten, so it is generated again from seed 8.
    uint8_t original[32];
    fill_pattern(original, sizeof original, 8);
    EXPECT_EQ(0, std::memcmp(bytes, original, sizeof bytes));
}

TEST(Sse2, SectorRoundTripsAndEqualsSixtyFourChainedBlocks) {
    const auto gamma = sse2_gamma(kSystemKey, sizeof kSystemKey);
    for (uint32_t seed : {1u, 2u, 3u}) {
        const Sector plain = pattern_sector(seed);
        Sector a = plain;
        Sector b = plain;
        const uint32_t chain_a = crEncryptSectorSSE2(a.data(), gamma.data());
        const uint32_t chain_b = crEncryptSSE2(b.data(), 64, gamma.data());
        EXPECT_EQ(a, b);
        EXPECT_EQ(chain_a, chain_b);
        // A cipher that did nothing would still pass the round trip; this check rules that out.
        EXPECT_NE(a, plain);
        EXPECT_EQ(crDecryptSectorSSE2(a.data(), gamma.data()), chain_a);
        EXPECT_EQ(a, plain);
    }
    Sector zero{};
    crEncryptSectorSSE2(zero.data(), gamma.data());
    crDecryptSectorSSE2(zero.data(), gamma.data());
    EXPECT_EQ(zero, Sector{});
}

// The chaining value depends on the plaintext of earlier blocks only. Blocks before the change
// must therefore stay equal, the changed block differs because the rounds are a bijection, and
// later blocks differ because the differing chaining value is mixed into an unchanged round
// result.
TEST(Sse2, ChangeInOneBlockAltersEveryLaterBlock) {
    const auto gamma = sse2_gamma(kSystemKey, sizeof kSystemKey);
    const Sector plain = pattern_sector(11);
    Sector reference = plain;
    crEncryptSectorSSE2(reference.data(), gamma.data());
    for (size_t changed_block : {0u, 17u, 62u}) {
        Sector changed = plain;
        // Flips one bit in the top byte of the block's first word, for example byte 8 * 17 + 3 =
        // 139. Block 0 has no predecessors, and block 62 leaves a single successor.
        changed[8 * changed_block + 3] ^= 0x01;
        crEncryptSectorSSE2(changed.data(), gamma.data());
        for (size_t block = 0; block < 64; ++block) {
            const bool differs = std::memcmp(&changed[8 * block], &reference[8 * block], 8) != 0;
            EXPECT_EQ(differs, block >= changed_block)
                << "changed " << changed_block << ", block " << block;
        }
    }
}

TEST(Sse2, GammaIgnoresMissingKey) {
    std::array<uint8_t, XQM_SSE2_GAMMA_SIZE> gamma;
    // The fill value shows whether a call wrote anything: after both rejected calls every byte
    // must still be 0xa5.
    gamma.fill(0xa5);
    crMakeGammaSSE2(nullptr, 7, gamma.data());
    crMakeGammaSSE2(kSystemKey, 0, gamma.data());
    for (uint8_t byte : gamma) {
        ASSERT_EQ(byte, 0xa5);
    }
    // Different keys give different gammas; the gamma is not the key repeated.
    const auto a = sse2_gamma(kSystemKey, 7);
    uint8_t other[7];
    std::memcpy(other, kSystemKey, 7);
    // Changes one bit of the last key byte, 0xcd to 0xcc, so a key schedule that dropped the end
    // of the key would fail.
    other[6] ^= 1;
    EXPECT_NE(a, sse2_gamma(other, 7));
}

// ---- SSE1 -----------------------------------------------------------------

TEST(Sse1, GammaWrapsItsFirstBytesAndEndsWithZero) {
    // The array includes the literal's terminating zero, so the key is 14 bytes long.
    const uint8_t key[] = "correct horse";
    const auto gamma = sse1_gamma(key, sizeof key);
    // Bytes 2048 to 2050 repeat bytes 0 to 2, so a four-byte load at offset 2047 still finds its
    // last three bytes by wrapping to the start.
    EXPECT_EQ(0, std::memcmp(&gamma[2048], &gamma[0], 3));
    EXPECT_EQ(gamma[2051], 0);
    std::vector<uint8_t> untouched(XQM_SSE1_GAMMA_SIZE, 0x5a);
    crMakeGammaSSE1(nullptr, 4, untouched.data());
    crMakeGammaSSE1(key, 0, untouched.data());
    // A null output has nothing to compare afterwards; the call must simply return.
    crMakeGammaSSE1(key, sizeof key, nullptr);
    EXPECT_EQ(untouched, std::vector<uint8_t>(XQM_SSE1_GAMMA_SIZE, 0x5a));
}

TEST(Sse1, SectorsRoundTripUnderSeveralKeys) {
    // Key lengths run from a single byte, itself zero, to 4097, so they lie on both sides of the
    // 2048 bytes after which the gamma wraps.
    const std::vector<std::vector<uint8_t>> keys = {{0x00},
                                                    {'a', 'b', 'c', 0},
                                                    std::vector<uint8_t>(32, 0xff),
                                                    std::vector<uint8_t>(4097, 'x')};
    for (const auto &key : keys) {
        const auto gamma = sse1_gamma(key.data(), key.size());
        for (uint32_t seed : {1u, 2u}) {
            const Sector plain = pattern_sector(seed);
            Sector sector = plain;
            crEncryptSectorSSE1(sector.data(), gamma.data());
            EXPECT_NE(sector, plain);
            crDecryptSectorSSE1(sector.data(), gamma.data());
            EXPECT_EQ(sector, plain) << "key length " << key.size();
        }
        Sector zero{};
        crEncryptSectorSSE1(zero.data(), gamma.data());
        // With zero data the output comes from the gamma and the mixing alone, and it must not be
        // zero.
        EXPECT_NE(zero, Sector{});
        crDecryptSectorSSE1(zero.data(), gamma.data());
        EXPECT_EQ(zero, Sector{});
    }
}

TEST(Sse1, EveryWordDependsOnAChangeAnywhere) {
    const uint8_t key[] = {1, 2, 3, 4};
    const auto gamma = sse1_gamma(key, sizeof key);
    const Sector plain = pattern_sector(5);
    Sector reference = plain;
    crEncryptSectorSSE1(reference.data(), gamma.data());
    // The second full pass carries a change in the last word (or the boundary
    // words) to every word, so no word of the ciphertext stays the same.
    for (size_t byte : {0u, 255u, 508u, 511u}) {
        Sector changed = plain;
        changed[byte] ^= 0x80;
        crEncryptSectorSSE1(changed.data(), gamma.data());
        for (size_t word = 0; word < 128; ++word) {
            EXPECT_NE(load32(&changed[4 * word]), load32(&reference[4 * word]))
                << "byte " << byte << ", word " << word;
        }
    }
}

// ---- XOR ------------------------------------------------------------------

TEST(Xor, PadOfAOneByteKeyWorkedByHand) {
    // Key {0x01}: accumulator byte 0 = 1; step k (1..15) adds p = (k + 1) * 1,
    // folded to a byte, to byte k, so the accumulator is 1, 2, ..., 16 and the
    // first step with index 15 ends the fold. Pad byte j is
    // (acc[8 + j] XOR (acc[j] + addend[j])) * multiplier, e.g. byte 0:
    // (9 XOR (1 + 0x5c)) * 0x9d = 0x54 * 0x9d = 0x3384 -> 0x84.
    const uint8_t key[] = {0x01};
    uint8_t pad[8];
    xqm_legacy::make_xor_pad(key, 1, pad);
    EXPECT_EQ(hex(pad, 8), "84aa19d3375e8f90");
}

TEST(Xor, LongKeysUseEveryByte) {
    // A 17-byte key runs the fold to step 31, so its last byte counts.
    std::vector<uint8_t> key(17, 0x33);
    uint8_t a[8], b[8];
    xqm_legacy::make_xor_pad(key.data(), key.size(), a);
    // The two keys differ in this byte alone, so a fold that stopped before key[16] would give
    // equal pads.
    key[16] = 0x34;
    xqm_legacy::make_xor_pad(key.data(), key.size(), b);
    EXPECT_NE(0, std::memcmp(a, b, 8));
}

// ---- context --------------------------------------------------------------

TEST(CipherContext, OnlySse1AndXorCanBeSetUp) {
    const uint8_t key[32] = {1};
    xqm_cipher context;
    // The list leaves out 1 and 8, the two identifiers that can be set up.
    for (uint32_t id : {0u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 254u, 255u}) {
        // Filling the context first proves that the failing init itself stores 255 as the
        // identifier; it cannot be left over from the previous pass.
        std::memset(&context, 0x77, sizeof context);
        EXPECT_EQ(xqm_cipher_init(&context, id, key, sizeof key), -XQM_EINVAL) << id;
        EXPECT_EQ(context.id, 255u);
        // A context with identifier 255 must be refused before the data is touched, which the
        // comparison with a fresh pattern confirms.
        Sector sector = pattern_sector(1);
        EXPECT_EQ(xqm_cipher_sector(&context, sector.data(), 1), -XQM_EINVAL) << id;
        EXPECT_EQ(sector, pattern_sector(1));
    }
    EXPECT_EQ(xqm_cipher_init(nullptr, 1, key, sizeof key), -XQM_EINVAL);
    EXPECT_EQ(xqm_cipher_init(&context, 1, nullptr, 32), -XQM_EINVAL);
    EXPECT_EQ(xqm_cipher_init(&context, 8, key, 0), -XQM_EINVAL);
    // The length no longer fits 32 bits, while the key has just 32 bytes, so it has to be rejected
    // before the key is read.
    EXPECT_EQ(xqm_cipher_init(&context, 8, key, size_t{1} << 32), -XQM_EINVAL);
    EXPECT_EQ(context.id, 255u);
}

TEST(CipherContext, SectorRoundTripsForBothCiphers) {
    const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    struct Case {
        uint32_t id;
        size_t key_length;
    };
    // Identifier 1 is set up with the full 32 bytes and identifier 8 with the first 16 of the same
    // array.
    for (const Case c : {Case{1, 32}, Case{8, 16}}) {
        xqm_cipher context;
        ASSERT_EQ(xqm_cipher_init(&context, c.id, key, c.key_length), 0);
        EXPECT_EQ(context.id, c.id);
        const Sector plain = pattern_sector(c.id);
        Sector sector = plain;
        // The last argument selects the direction: 1 encrypts, 0 decrypts, and the value 2 tried
        // below is an error.
        ASSERT_EQ(xqm_cipher_sector(&context, sector.data(), 1), 0);
        EXPECT_NE(sector, plain);
        ASSERT_EQ(xqm_cipher_sector(&context, sector.data(), 0), 0);
        EXPECT_EQ(sector, plain);
        EXPECT_EQ(xqm_cipher_sector(&context, sector.data(), 2), -XQM_EINVAL);
        EXPECT_EQ(xqm_cipher_sector(&context, nullptr, 1), -XQM_EINVAL);
        EXPECT_EQ(xqm_cipher_sector(nullptr, sector.data(), 1), -XQM_EINVAL);
        // Wiping clears the schedule and puts the identifier back to 255, the same state a failed
        // init leaves.
        xqm_cipher_wipe(&context);
        EXPECT_EQ(context.id, 255u);
        for (uint8_t byte : context.schedule) {
            ASSERT_EQ(byte, 0);
        }
    }
    xqm_cipher_wipe(nullptr);
}

TEST(CipherContext, XorSectorRepeatsItsPad) {
    const uint8_t key[16] = {'k', 'e', 'y'};
    xqm_cipher context;
    ASSERT_EQ(xqm_cipher_init(&context, 8, key, sizeof key), 0);
    uint8_t pad[8];
    xqm_legacy::make_xor_pad(key, sizeof key, pad);
    // XOR with zeros yields the pad itself, so the sector must show the 8 pad bytes 64 times over.
    Sector sector{};
    ASSERT_EQ(xqm_cipher_sector(&context, sector.data(), 1), 0);
    for (size_t i = 0; i < sector.size(); ++i) {
        ASSERT_EQ(sector[i], pad[i % 8]) << i;
    }
}

// ---- frozen outputs ------------------------------------------------------
//
// These values freeze the legacy ciphers' tables, key schedules and mixing as
// they were first released: containers written with them can be read only
// with exactly the same values, so any change to the ciphers must fail here.
// They were computed once from this implementation after the step-by-step
// checks above (round function, chain, XOR pad) held.

TEST(FrozenLegacyCiphers, Sse2) {
    const auto gamma = sse2_gamma(kSystemKey, sizeof kSystemKey);
    // The gamma is checked before anything is encrypted with it, so a changed key schedule shows
    // up here first. A failure prints the first 16 bytes.
    EXPECT_EQ(fnv1a(gamma.data(), gamma.size()), 0x4e494cc6fc43b7ffull) << hex(gamma.data(), 16);
    uint8_t header[32];
    for (size_t i = 0; i < sizeof header; ++i) {
        header[i] = static_cast<uint8_t>(i);
    }
    const uint32_t chain = crEncryptSSE2(header, 4, gamma.data());
    EXPECT_EQ(hex(header, sizeof header),
              "050406145436d8527b1b2b04bb1b1982c2dd268969d129bbc46198e4473666bc");
    EXPECT_EQ(chain, 1138499449u);
    Sector sector = pattern_sector(42);
    crEncryptSectorSSE2(sector.data(), gamma.data());
    EXPECT_EQ(fnv1a(sector.data(), sector.size()), 0x469f04b63c730027ull) << hex(sector.data(), 16);
}

TEST(FrozenLegacyCiphers, Sse1) {
    const char password[] =
        "correct horse";  // keyed with its terminating zero, as legacy formats do
    // sizeof counts the terminating zero, giving 14 key bytes; strlen would give 13 and a
    // different gamma.
    const auto gamma = sse1_gamma(reinterpret_cast<const uint8_t *>(password), sizeof password);
    EXPECT_EQ(fnv1a(gamma.data(), gamma.size()), 0x7002fb6074448c4eull) << hex(gamma.data(), 16);
    Sector sector = pattern_sector(42);
    crEncryptSectorSSE1(sector.data(), gamma.data());
    EXPECT_EQ(fnv1a(sector.data(), sector.size()), 0x5a2dfdbd2d842f59ull) << hex(sector.data(), 16);
}

TEST(FrozenLegacyCiphers, XorPad) {
    const char password[] = "correct horse";
    uint8_t pad[8];
    xqm_legacy::make_xor_pad(reinterpret_cast<const uint8_t *>(password), sizeof password, pad);
    EXPECT_EQ(hex(pad, 8), "44eeb805d1faa473");
}

}  // namespace
