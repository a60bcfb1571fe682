// Known answers of the primitives under key derivation and authentication:
// HMAC-SHA256 (RFC 4231 section 4), PBKDF2-HMAC-SHA256 (RFC 7914 section 11),
// PBKDF2-HMAC-SHA512 (the RFC 6070 inputs applied to SHA-512, as published in
// "PBKDF2-HMAC-SHA-512 test vectors", Stack Overflow question 15593184),
// HKDF-SHA256 (RFC 5869 appendix A.1 to A.3) and Argon2id (RFC 9106 section 5.3).
#include <gtest/gtest.h>
#include <pthread.h>
#include <seccomp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "crypto/kdf_internal.h"
#include "platform/crypto.h"
#include "testsupport/hex.h"

namespace {

using testsupport::from_hex;
using testsupport::to_hex;

// Compares the MAC and key derivation functions with published answers. The HMAC, PBKDF2 and HKDF
// tests walk a table, pass each row's bytes to the primitive and compare the output as hex text,
// which keeps a mismatch readable. Argon2id has a single vector, computed by one helper that runs
// in the test process and again in a forked child whose system call filter forbids new threads;
// the child can report only through its exit code.
std::vector<uint8_t> bytes(const std::string &text) {
    return {text.begin(), text.end()};
}
std::vector<uint8_t> repeat(uint8_t value, size_t count) {
    return std::vector<uint8_t>(count, value);
}
// The last value is included: range(0x01, 0x19) is 25 bytes. The int counter lets range(0xb0,
// 0xff) end after 80 bytes; a uint8_t would wrap from 255 to 0 and never pass the bound.
std::vector<uint8_t> range(int first, int last_inclusive) {
    std::vector<uint8_t> out;
    for (int v = first; v <= last_inclusive; ++v) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

TEST(HmacSha256Rfc4231, TestCases) {
    const struct {
        int number;
        // The 131-byte keys of cases 6 and 7 exceed SHA-256's 64-byte block, so HMAC hashes them
        // to 32 bytes first; the shorter keys are padded with zeros instead.
        std::vector<uint8_t> key, data;
        const char *mac;
    } cases[] = {
        {1, repeat(0x0b, 20), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {3, repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {4, range(0x01, 0x19), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {6, repeat(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {7, repeat(0xaa, 131),
         bytes("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto &c : cases) {
        // Whole, and cut into two parts at every position: the parts are one message.
        for (size_t cut = 0; cut <= c.data.size(); ++cut) {
            // A cut of 0 leaves the first part empty and a cut at the full size the second, so
            // parts of length zero are covered at both ends: "Hi There" is tried nine times, from
            // 0 + 8 to 8 + 0 bytes.
            const bv_bytes parts[] = {{c.data.data(), cut},
                                      {c.data.data() + cut, c.data.size() - cut}};
            uint8_t mac[32];
            ASSERT_EQ(bv_hmac_sha256(c.key.data(), c.key.size(), parts, 2, mac), 0);
            EXPECT_EQ(to_hex(mac, 32), c.mac) << "test case " << c.number << ", cut " << cut;
        }
    }
}

TEST(Pbkdf2HmacSha256Rfc7914, Section11) {
    const struct {
        const char *password, *salt;
        uint32_t iterations;
        const char *derived;
    } cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto &c : cases) {
        // SHA-256 yields 32 bytes per PBKDF2 block, so 64 bytes take two blocks, and a mistake in
        // the block counter shows in the second half.
        uint8_t out[64];
        // The sizes leave out the terminating zero, which would otherwise become part of the
        // password or salt: "passwd" goes in as 6 bytes.
        ASSERT_EQ(bv_pbkdf2_hmac_sha256(c.password, std::string(c.password).size(), c.salt,
                                        std::string(c.salt).size(), c.iterations, out, sizeof out),
                  0);
        EXPECT_EQ(to_hex(out, sizeof out), c.derived) << c.password;
    }
}

TEST(Pbkdf2HmacSha512, PublishedVectors) {
    const struct {
        const char *password, *salt;
        uint32_t iterations;
        const char *derived;
    } cases[] = {
        {"password", "salt", 1,
         "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
         "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
        {"password", "salt", 2,
         "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"
         "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
        {"password", "salt", 4096,
         "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5"
         "143f30602641b3d55cd335988cb36b84376060ecd532e039b742a239434af2d5"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71"
         "115b59f9e60cd9532fa33e0f75aefe30225c583a186cd82bd4daea9724a3d3b8"},
    };
    for (const auto &c : cases) {
        // For SHA-512 these 64 bytes are exactly one PBKDF2 block, so unlike the SHA-256 table
        // this one does not reach a second block.
        uint8_t out[64];
        ASSERT_EQ(bv_pbkdf2_hmac_sha512(c.password, std::string(c.password).size(), c.salt,
                                        std::string(c.salt).size(), c.iterations, out, sizeof out),
                  0);
        EXPECT_EQ(to_hex(out, sizeof out), c.derived) << c.password << " " << c.iterations;
    }
}

TEST(HkdfSha256Rfc5869, AppendixA1ToA3) {
    const struct {
        const char *name;
        // Salt and info are empty in A.3, and data() of an empty vector may be null, so both calls
        // have to cope with whatever pointer comes with length 0.
        std::vector<uint8_t> ikm, salt, info;
        const char *prk, *okm;
    } cases[] = {
        {"A.1", repeat(0x0b, 22), range(0x00, 0x0c), range(0xf0, 0xf9),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
         "34007208d5b887185865"},
        {"A.2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3",
         repeat(0x0b, 22),
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
         "9d201395faa4b61a96c8"},
    };
    for (const auto &c : cases) {
        uint8_t prk[32];
        // The salt goes before the input key, the reverse of the order in the table: it is the
        // HMAC key and ikm the message. Swapped arguments would compile just as well.
        ASSERT_EQ(xqm_hkdf_extract(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(), prk),
                  0);
        EXPECT_EQ(to_hex(prk, 32), c.prk) << c.name;
        // The expected text sets the length: A.1 has 84 hex digits, so 42 bytes, one 32-byte block
        // and 10 bytes of the next. A.2 asks for 82 bytes and so reaches a third block.
        std::vector<uint8_t> okm(from_hex(c.okm).size());
        // The key is the prk computed above, not the one in the table, so a wrong extract makes
        // this comparison fail too; look at the prk mismatch first.
        ASSERT_EQ(xqm_hkdf_expand(prk, c.info.data(), c.info.size(), okm.data(), okm.size()), 0);
        EXPECT_EQ(to_hex(okm), c.okm) << c.name;
    }
}

// Section 5.3 uses a secret and associated data, which the derivation route
// never passes; it runs through the same argon2_ctx call with 4 lanes, a
// thread each.
constexpr char kSection53Tag[] = "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659";

std::string section53_tag() {
    std::vector<uint8_t> password = repeat(0x01, 32), salt = repeat(0x02, 16),
                         secret = repeat(0x03, 8), associated = repeat(0x04, 12);
    uint8_t tag[32];
    // 3 passes over 32 KiB in 4 lanes. That is the least memory Argon2 allows for 4 lanes, 8 KiB
    // for each.
    if (xqm_argon2id(password.data(), password.size(), salt.data(), salt.size(), secret.data(),
                     secret.size(), associated.data(), associated.size(), 3, 32, 4, tag,
                     sizeof tag) != 0) {
        // No assertion here, because the forked child calls this too and only its exit code
        // reaches the parent. The word cannot equal a tag of 64 hex digits.
        return "failed";
    }
    return to_hex(tag, sizeof tag);
}

TEST(Argon2idRfc9106, Section53) {
    EXPECT_EQ(section53_tag(), kSection53Tag);
}

// Gives the child's probe something to start; only the result of pthread_create matters.
void *nothing(void *) {
    return nullptr;
}

// A process that may not start threads (a sandbox's filter, a thread limit)
// computes the same lanes on its one thread.
TEST(Argon2idRfc9106, Section53WithoutThreads) {
    // A loaded seccomp filter cannot be taken off again, so a child carries it and the test
    // process can still start threads afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the two calls that start threads fail. ENOSYS from clone3 makes glibc fall back to
        // clone, whose EAGAIN is the error a thread limit gives, so the filter works whichever
        // call glibc tries first.
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        if (filter == nullptr ||
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 0) != 0 ||
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0 ||
            seccomp_load(filter) != 0) {
            // _exit skips the exit handlers and the stdio buffers copied from the parent, which
            // would otherwise run or be written a second time.
            _exit(2);
        }
        // Proves that the filter holds. Without this probe a right tag could come from lanes that
        // had their threads after all.
        pthread_t thread;
        if (pthread_create(&thread, nullptr, nothing, nullptr) == 0) {
            _exit(3);  // the filter let a thread start
        }
        _exit(section53_tag() == kSection53Tag ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong tag, 2: no filter, 3: threads still start";
}

}  // namespace
