// The committed container fixtures: one per format and cipher, each with what
// opening and unlocking it must show.
#pragma once

#include <cstdint>

namespace containerfixtures {

struct FixtureInfo {
    const char *file;      // name under tests/fixtures/containers
    uint32_t format;       // format recognised at open
    uint32_t cipher;       // cipher in use after unlocking
    const char *password;  // the password that unlocks it
    bool header;           // a format-3 sector 0 with a header
    const char *key_form;  // the byte form that keys a legacy cipher (null: the password)
};

inline constexpr char kCp866Form[] = "\xaf\xa0\xe0\xae\xab\xec";

inline constexpr FixtureInfo kLegacyFixtures[] = {
    {"f1-sse1.xqm", 1, 1, "correct horse", false, nullptr},
    {"f1-xor.xqm", 1, 8, "correct horse", false, nullptr},
    {"f2-sse1.xqm", 2, 1, "correct horse", false, nullptr},
    {"f2-xor.xqm", 2, 8, "correct horse", false, nullptr},
    {"f3-sse1.xqm", 3, 1, "correct horse", false, nullptr},
    {"f3-xor.xqm", 3, 8, "correct horse", false, nullptr},
    {"f3-header-xor.xqm", 3, 8, "correct horse", true, nullptr},
    {"f4-sse1.xqm", 4, 1, "correct horse", false, nullptr},
    {"f4-xor.xqm", 4, 8, "correct horse", false, nullptr},
    {"f4-sse1-cp866.xqm", 4, 1, "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", false,
     kCp866Form},
    {"f6-sse1.xqm", 6, 1, "correct horse", false, nullptr},
    {"f6-xor.xqm", 6, 8, "correct horse", false, nullptr},
};

inline constexpr FixtureInfo kSaltedFixtures[] = {
    {"f5-sse1.xqm", 5, 1, "correct horse", false, nullptr},
    {"f5-xor.xqm", 5, 8, "correct horse", false, nullptr},
    {"f5-aes.xqm", 5, 9, "correct horse", false, nullptr},
};

// Compressed fixtures, all with the password "correct horse"; the keyfile
// one also with kKeyfileSecret.
struct CompressedFixture {
    const char *file;
    uint32_t revision;  // 7 (PBKDF2), 8 (keyfile secret) or 9 (Argon2id)
    uint32_t cipher;
};

inline constexpr CompressedFixture kCompressedFixtures[] = {
    {"f7-sse1.xqm", 7, 1},     {"f7-xor.xqm", 7, 8},      {"f7-aes.xqm", 7, 9},
    {"f7-xchacha.xqm", 7, 10}, {"f7-argon2id.xqm", 9, 9}, {"f7-keyfile.xqm", 8, 9},
};

}  // namespace containerfixtures
