// Tests of the password generator: length rules, alphabets, rejection sampling and wiping.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "password_generator_internal.h"
#include "quorlin/engine_failure.h"
#include "quorlin/password_tools.h"

namespace {

using quorlin::EngineFailure;
using quorlin::SecretBytes;
using quorlin::detail::generatePassword;
using quorlin::detail::kGeneratorBatch;
using quorlin::detail::RandomSource;

// The order counts as well as the set: an accepted byte b picks the character at b modulo the
// alphabet size, so 0 gives 'a', 26 gives 'A' and 52 gives '0'. The expected strings below depend
// on it.
const std::string kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The 28 symbols follow the 62 letters and digits, which makes 90 characters and keeps the first
// 62 positions the same in both alphabets. Position 62 is '!' and position 89 is '~'.
const std::string kAll = kAlnum + "!#$%&()*+,-./:;<=>?@[]^_{|}~";

bool allZero(const SecretBytes &s) {
    return std::all_of(s.data(), s.data() + s.size(), [](std::uint8_t b) { return b == 0; });
}

// Serves the given bytes in order, batch after batch, and counts the batches.
struct ScriptedSource {
    // Must not be empty, because the position is taken modulo its size. A short list repeats until
    // the batch is full.
    std::vector<std::uint8_t> bytes;
    std::size_t next = 0;
    int calls = 0;
    // The returned source holds a pointer to this object, so the object must outlive it. Tests can
    // read calls and move next between draws because both stay here.
    RandomSource source() {
        return [this](std::span<std::uint8_t> out) {
            ++calls;
            for (auto &b : out) {
                b = bytes[next++ % bytes.size()];
            }
            return true;
        };
    }
};

TEST(PasswordGenerator, RefusesLengthsOutsideTheRangeOrAboveTheLimitWithoutDrawingRandomBytes) {
    struct Case {
        std::int64_t length, limit;
    };
    // 0 and -1 lie below the range and 129 above it, even with a limit of 4096. The other three
    // are lengths in the range or at its edge that exceed their own limit by one.
    for (Case c :
         {Case{0, 128}, Case{129, 4096}, Case{-1, 128}, Case{10, 9}, Case{1, 0}, Case{128, 127}}) {
        // A zero byte is accepted and maps to 'a', so without the length check generation would
        // succeed and reach ADD_FAILURE.
        ScriptedSource scripted{{0}};
        SecretBytes batch(kGeneratorBatch);
        try {
            generatePassword(c.length, c.limit, false, scripted.source(), batch);
            ADD_FAILURE() << c.length << "/" << c.limit << " was accepted";
        } catch (const EngineFailure &failure) {
            EXPECT_EQ(failure,
                      EngineFailure("passwordLength",
                                    "Choose a length within this cipher's password limit."));
        }
        // No call at all shows that the length is checked before the first draw, not after it.
        EXPECT_EQ(scripted.calls, 0);
        EXPECT_THROW(quorlin::PasswordGenerator::generate(c.length, c.limit, true), EngineFailure);
    }
}

TEST(PasswordGenerator, FullLengthPasswordsUseOnlyTheirAlphabet) {
    for (bool symbols : {false, true}) {
        const std::string &alphabet = symbols ? kAll : kAlnum;
        // 128 is the longest length accepted and equals the limit here; the single character
        // further down covers the other end.
        SecretBytes password = quorlin::PasswordGenerator::generate(128, 128, symbols);
        ASSERT_EQ(password.size(), 128u);
        for (char c : password.view()) {
            EXPECT_NE(alphabet.find(c), std::string::npos) << c;
        }
    }
    EXPECT_EQ(quorlin::PasswordGenerator::generate(1, 1, true).size(), 1u);
}

TEST(PasswordGenerator, MapsAcceptedBytesAndDiscardsThoseAtOrAboveTheBound) {
    struct Case {
        bool symbols;
        std::vector<std::uint8_t> bytes;
        std::int64_t length;
        std::string expected;
    };
    // The bound is the largest multiple of the alphabet size that fits in 256: 4 * 62 = 248 and 2
    // * 90 = 180. Below it the remainder picks the character, so 123 gives 123 - 62 = 61, '9', and
    // 179 gives 179 - 90 = 89, '~'. In {248, 255, 250, 3} the first three bytes are dropped and 3
    // gives 'd'.
    const std::vector<Case> cases = {
        // 62 characters: bound 248.
        {false, {0, 1, 25, 26, 51, 52, 61}, 7, "abzAZ09"},
        {false, {62, 123, 124, 185, 186, 247}, 6, "a9a9a9"},
        {false, {248, 255, 250, 3}, 1, "d"},
        // 90 characters: bound 180.
        {true, {62, 89, 90, 179}, 4, "!~a~"},
        {true, {180, 200, 255, 64}, 1, "$"},
    };
    for (const Case &c : cases) {
        ScriptedSource scripted{c.bytes};
        SecretBytes batch(kGeneratorBatch);
        SecretBytes password = generatePassword(c.length, 128, c.symbols, scripted.source(), batch);
        EXPECT_EQ(password.view(), c.expected);
    }
}

TEST(PasswordGenerator, DrawsAnotherBatchOnlyWhenTheFirstRunsOut) {
    // Stops in the middle of a batch.
    ScriptedSource once{{7}};
    SecretBytes batch(kGeneratorBatch);
    // All 64 characters have to come out of one call, so a batch holds at least 64 bytes. Byte 7
    // gives 'h'.
    EXPECT_EQ(generatePassword(64, 128, false, once.source(), batch).view(), std::string(64, 'h'));
    EXPECT_EQ(once.calls, 1);
    // A batch of rejected bytes followed by a usable one.
    std::vector<std::uint8_t> bytes(kGeneratorBatch, 255);
    // 255 is above 248, so the first batch yields nothing. The second yields 64 characters and the
    // third the 65th, hence three calls; a batch larger than 64 would need only two.
    bytes.insert(bytes.end(), 2 * kGeneratorBatch, 1);
    ScriptedSource twice{bytes};
    EXPECT_EQ(generatePassword(65, 128, false, twice.source(), batch).view(), std::string(65, 'b'));
    EXPECT_EQ(twice.calls, 3);
}

TEST(PasswordGenerator, EveryAcceptedByteValueGivesEachCharacterEquallyOften) {
    // Over one full cycle of byte values, every character appears the same
    // number of times: 4 for 62 characters, 2 for 90. Each call takes exactly
    // one batch of the cycle: its length is the number of bytes the batch
    // holds below the bound.
    for (bool symbols : {false, true}) {
        const std::string &alphabet = symbols ? kAll : kAlnum;
        const std::size_t bound = alphabet.size() * (256 / alphabet.size());
        std::vector<std::uint8_t> cycle(256);
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            cycle[i] = static_cast<std::uint8_t>(i);
        }
        ScriptedSource scripted{cycle};
        SecretBytes batch(kGeneratorBatch);
        std::array<int, 256> counts{};
        for (std::size_t start = 0; start < cycle.size(); start += kGeneratorBatch) {
            // Puts the source at the start of this slice of the cycle, whatever the previous call
            // consumed.
            scripted.next = start;
            // With 64-byte batches and 62 characters the slices yield 64, 64, 64 and 56, in total
            // 248. With 90 they yield 64, 64, 52 and 0. The comparison comes first because bound -
            // start is unsigned and would wrap.
            const std::size_t usable = std::min(kGeneratorBatch, bound > start ? bound - start : 0);
            // A slice wholly above the bound has nothing to ask for, and a length of 0 would be
            // refused.
            if (usable == 0) {
                continue;
            }
            SecretBytes part = generatePassword(static_cast<std::int64_t>(usable), 128, symbols,
                                                scripted.source(), batch);
            for (char c : part.view()) {
                ++counts[static_cast<unsigned char>(c)];
            }
        }
        int total = 0;
        for (char c : alphabet) {
            total += counts[static_cast<unsigned char>(c)];
            EXPECT_EQ(counts[static_cast<unsigned char>(c)],
                      static_cast<int>(256 / alphabet.size()))
                << c << (symbols ? " with symbols" : "");
        }
        // The sum covers the alphabet only, so it reaches the bound only if each accepted byte
        // became one of its characters.
        EXPECT_EQ(total, static_cast<int>(bound));
    }
}

TEST(PasswordGenerator, SystemRandomPasswordsShowNoModuloBias) {
    // Chi-square over many characters. A generator that took every byte
    // modulo the alphabet size would favour the first 256 mod n characters by
    // a quarter (62) or a half (90) and fail by a wide margin; the bounds are
    // the 1 - 1e-6 quantiles for 61 and 89 degrees of freedom.
    for (bool symbols : {false, true}) {
        const std::string &alphabet = symbols ? kAll : kAlnum;
        std::array<long, 256> counts{};
        // 2000 passwords of 128 characters give 256000 samples, about 4129 for each of 62
        // characters or 2844 for each of 90.
        const int passwords = 2000;
        for (int i = 0; i < passwords; ++i) {
            SecretBytes p = quorlin::PasswordGenerator::generate(128, 4096, symbols);
            for (char c : p.view()) {
                ++counts[static_cast<unsigned char>(c)];
            }
        }
        const double expected = passwords * 128.0 / static_cast<double>(alphabet.size());
        double chi2 = 0;
        for (char c : alphabet) {
            const double d = static_cast<double>(counts[static_cast<unsigned char>(c)]) - expected;
            chi2 += d * d / expected;
        }
        // A uniform generator still exceeds its bound about once in a million runs for each
        // alphabet.
        EXPECT_LT(chi2, symbols ? 170.0 : 130.0)
            << (symbols ? "with symbols" : "letters and digits");
    }
}

TEST(PasswordGenerator, RandomSourceFailureIsReportedAndTheBatchIsWiped) {
    SecretBytes batch(kGeneratorBatch);
    int calls = 0;
    RandomSource failing = [&calls](std::span<std::uint8_t> out) {
        // Leave something in the buffer that must not survive.
        std::fill(out.begin(), out.end(), std::uint8_t{0xFA});
        // The first call succeeds and the second fails, after the buffer has been filled again.
        // The wipe therefore has to cover the failing path too.
        return ++calls < 2;
    };
    try {
        // 0xFA is rejected for 62 characters, so the first batch adds nothing.
        generatePassword(8, 128, false, failing, batch);
        ADD_FAILURE() << "no failure";
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(
            failure,
            EngineFailure("random", "Linux could not generate secure random bytes. Try again."));
    }
    // Two calls mean that the rejected batch led to a second draw and that the failure was not
    // retried.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(allZero(batch));
}

TEST(PasswordGenerator, BatchIsWipedAfterSuccess) {
    // With symbols the bound is 180, so 250 is dropped. The bytes 3, 9, 17 and, after the list
    // repeats, 3 and 9 give "djrdj".
    ScriptedSource scripted{{3, 250, 9, 17}};
    SecretBytes batch(kGeneratorBatch);
    SecretBytes password = generatePassword(5, 128, true, scripted.source(), batch);
    EXPECT_EQ(password.view(), "djrdj");
    // Five characters use only seven bytes of the batch; the unused rest must be zero as well.
    EXPECT_TRUE(allZero(batch));
}

TEST(PasswordStrength, LabelsFollowTheScore) {
    // Indexed by score; 0 and 1 share a label.
    const std::array<const char *, 5> labels = {"Weak", "Weak", "Fair", "Strong", "Very strong"};
    for (int score = 0; score <= 4; ++score) {
        const quorlin::PasswordStrength strength{score, ""};
        EXPECT_EQ(strength.label(), std::string_view(labels[static_cast<std::size_t>(score)]));
    }
    // Scores just outside 0 to 4 have no label at all, rather than the nearest one.
    const quorlin::PasswordStrength below{-1, ""};
    const quorlin::PasswordStrength above{5, ""};
    EXPECT_FALSE(below.label());
    EXPECT_FALSE(above.label());
}

}  // namespace
