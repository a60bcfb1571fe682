// The credential request encoder: byte-exact blocks of every kind, the order
// of its checks, and the network credential frame.
#include "quorlin/credential_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

namespace {

using quorlin::CredentialRequest;
using quorlin::EngineFailure;
using quorlin::SecretBytes;
using Bytes = std::vector<std::uint8_t>;

// Copies the block into a plain vector, so that gtest can compare it and print both sides when a
// vector differs. The copy lies in ordinary memory, which is fine for the made-up passwords used
// here.
Bytes toVector(const SecretBytes &block) {
    return Bytes(block.data(), block.data() + block.size());
}

// Joins the pieces in the order given. A braced list of numbers and the result of textBytes both
// convert to Bytes, so an expected block can be written field by field, as it is laid out.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes textBytes(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// Returns the code of the EngineFailure that the call throws, or an empty string when it returns
// normally, so comparing with "" asserts success. Exceptions of other types are not caught here
// and fail the test that made the call.
std::string failureCode(const std::function<void()> &call) {
    try {
        call();
    } catch (const EngineFailure &failure) {
        return failure.code();
    }
    return "";
}

// Holds 32 bytes that rise from 0xa0 to 0xbf. Since they all differ, a keyfile copied with an
// offset or in the wrong order cannot match the expected block, and none of them equals the 0x5c
// that fills the new keyfile.
const std::vector<std::uint8_t> kKeyfile = [] {
    std::vector<std::uint8_t> k(32);
    for (std::size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    return k;
}();

const std::vector<std::uint8_t> kNewKeyfile(32, 0x5c);

// The blocks begin with four-byte little-endian fields: kind, algorithm, password length and
// system key length, 16 bytes in all. Kind 2 adds a fifth field for the length of the new
// password, which makes 20. The texts follow without separators, so a reader can split them only
// by these lengths.
TEST(CredentialRequestVectors, KindOneAndTwo) {
    // Empty password, no system key, automatic algorithm: the bare header.
    EXPECT_EQ(toVector(CredentialRequest::encode("", "", 255)),
              (Bytes{0x01, 0, 0, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // One-byte password, algorithm 9.
    EXPECT_EQ(toVector(CredentialRequest::encode("p", "", 9)),
              (Bytes{0x01, 0, 0, 0, 0x09, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 'p'}));
    // A system key travels as its 14 characters, unchanged.
    EXPECT_EQ(toVector(CredentialRequest::encode("pw", "0123456789abCD", 1)),
              cat({{0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x0e, 0, 0, 0},
                   textBytes("pw"),
                   textBytes("0123456789abCD")}));
    // Re-key: one-byte current and new passwords.
    EXPECT_EQ(
        toVector(CredentialRequest::encodeRekey("c", "n", "n", "", 9)),
        (Bytes{0x02, 0, 0, 0, 0x09, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 'c', 'n'}));
    // Creation: empty current password, new password of 300 bytes (length 0x12c).
    const std::string longNew(300, 'x');
    // The new password comes last, after the system key, although its length field also stands
    // last in the header. With an empty current password, the text part starts directly with the
    // 14 key characters (0x0e), followed by the 300 bytes.
    EXPECT_EQ(toVector(CredentialRequest::encodeRekey("", longNew, longNew, "ABCDEF01234567", 10)),
              cat({{0x02, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0x0e, 0, 0, 0, 0x2c, 0x01, 0, 0},
                   textBytes("ABCDEF01234567"),
                   textBytes(longNew)}));
}

// A keyfile payload is the byte 1, a four-byte password length, the password and the 32 keyfile
// bytes, so it takes 37 bytes plus the password. The header's length fields count whole payloads
// here, not passwords: 0x26 for "p". The system key length stays zero, as encodeKeyfile takes no
// such key.
TEST(CredentialRequestVectors, KeyfileKinds) {
    // Kind 3: payload of 38 bytes (byte 1, length 1, the password, 32 keyfile bytes).
    EXPECT_EQ(
        toVector(CredentialRequest::encodeKeyfile("p", kKeyfile, std::nullopt, std::nullopt, 9)),
        cat({{0x03, 0, 0, 0, 0x09, 0, 0, 0, 0x26, 0, 0, 0, 0, 0, 0, 0},
             {0x01, 0x01, 0, 0, 0, 'p'},
             kKeyfile}));
    // Kind 4 for a new container: no current payload.
    const SecretBytes fresh =
        CredentialRequest::encodeKeyfile("", std::nullopt, "n", kNewKeyfile, 255);
    // The 20 bytes of the kind 4 header and one payload of 38 bytes for the password "n". The
    // absent current payload adds nothing but its zero length in the header.
    EXPECT_EQ(fresh.size(), 58u);
    EXPECT_EQ(toVector(fresh),
              cat({{0x04, 0, 0, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x26, 0, 0, 0},
                   {0x01, 0x01, 0, 0, 0, 'n'},
                   kNewKeyfile}));
    // Kind 4 with both payloads: current (password "ab", 39 bytes) then new.
    EXPECT_EQ(toVector(CredentialRequest::encodeKeyfile("ab", kKeyfile, "n", kNewKeyfile, 9)),
              cat({{0x04, 0, 0, 0, 0x09, 0, 0, 0, 0x27, 0, 0, 0, 0, 0, 0, 0, 0x26, 0, 0, 0},
                   {0x01, 0x02, 0, 0, 0, 'a', 'b'},
                   kKeyfile,
                   {0x01, 0x01, 0, 0, 0, 'n'},
                   kNewKeyfile}));
}

// Checks the limits of the validator first, then that the encoders apply them. Lengths count
// bytes, not characters, and the limit itself is allowed: 4096 passes and 4097 fails. A zero byte
// is refused wherever the length would otherwise be fine.
TEST(CredentialRequestValidators, Passwords) {
    const std::string max(4096, 'a');
    const std::string over(4097, 'a');
    // 1366 three-byte characters: 4098 bytes, fewer than 4096 characters.
    std::string wide;
    for (int i = 0; i < 1366; ++i) {
        wide += "\xe2\x82\xac";
    }
    // The explicit length of 3 matters. Built from the literal alone, the string would end at the
    // embedded zero and hold just "a", a valid password.
    const std::string withZero("a\0b", 3);
    EXPECT_TRUE(CredentialRequest::validPassword(max, 4096));
    EXPECT_FALSE(CredentialRequest::validPassword(over, 4096));
    EXPECT_FALSE(CredentialRequest::validPassword(wide, 4096));
    EXPECT_FALSE(CredentialRequest::validPassword(withZero, 4096));
    // The validator refuses an empty password, yet encode accepts one just below. Callers that
    // need a nonempty password therefore cannot rely on encode to insist on it.
    EXPECT_FALSE(CredentialRequest::validPassword("", 4096));
    EXPECT_TRUE(CredentialRequest::validPassword("abc", 3));
    EXPECT_FALSE(CredentialRequest::validPassword("abc", 2));

    EXPECT_NO_THROW(CredentialRequest::encode("", "", 9));
    EXPECT_NO_THROW(CredentialRequest::encode(max, "", 9));
    EXPECT_NO_THROW(CredentialRequest::encodeRekey(max, max, max, "", 9));
    EXPECT_NO_THROW(CredentialRequest::encodeKeyfile(max, kKeyfile, max, kNewKeyfile, 9));
    // Each bad password is tried in every position. The code names the field at fault:
    // "credentials" for the current password and "newPassword" for the new one, so the two must
    // not be merged into one check.
    for (const std::string &bad : {over, wide, withZero}) {
        EXPECT_EQ(failureCode([&] { CredentialRequest::encode(bad, "", 9); }), "credentials");
        EXPECT_EQ(failureCode([&] { CredentialRequest::encodeRekey(bad, "n", "n", "", 9); }),
                  "credentials");
        // The bad value is passed as its own confirmation too, so the pair matches and only its
        // content can cause the refusal.
        EXPECT_EQ(failureCode([&] { CredentialRequest::encodeRekey("c", bad, bad, "", 9); }),
                  "newPassword");
        EXPECT_EQ(failureCode([&] {
                      CredentialRequest::encodeKeyfile(bad, kKeyfile, std::nullopt, std::nullopt,
                                                       9);
                  }),
                  "credentials");
    }
    // Composed and decomposed forms of the same letter are different bytes.
    EXPECT_FALSE(CredentialRequest::passwordsMatch("\xc3\xa9", "e\xcc\x81"));
    EXPECT_TRUE(CredentialRequest::passwordsMatch("\xc3\xa9", "\xc3\xa9"));
}

// A system key is either empty, meaning none, or exactly 14 hexadecimal digits in either letter
// case. The refused keys have 13 and 15 digits, a letter beyond f, and a trailing space that must
// not be trimmed away.
TEST(CredentialRequestValidators, SystemKeysAndAlgorithms) {
    struct Case {
        const char *key;
        bool valid;
    } keys[] = {
        {"", true},
        {"0123456789abcd", true},
        {"0123456789ABCD", true},
        {"0123456789abc", false},
        {"0123456789abcde", false},
        {"0123456789abcg", false},
        {"0123456789abc ", false},
    };
    for (const Case &c : keys) {
        EXPECT_EQ(CredentialRequest::validSystemKey(c.key), c.valid) << c.key;
        // Runs the same key through the encoder, which must agree with the validator in each case.
        // The password and algorithm are valid, so the key alone decides the result.
        EXPECT_EQ(failureCode([&] { CredentialRequest::encode("p", c.key, 9); }),
                  c.valid ? "" : "credentials")
            << c.key;
    }
    // These values lie outside the accepted set of 1, 8, 9, 10 and 255, several of them right
    // beside a member. A range check such as 1 to 10 would let 2 and 7 through.
    for (std::uint32_t algorithm : {0u, 2u, 7u, 11u, 254u, 256u}) {
        EXPECT_EQ(failureCode([&] { CredentialRequest::encode("p", "", algorithm); }),
                  "credentials");
        EXPECT_EQ(
            failureCode([&] { CredentialRequest::encodeRekey("p", "n", "n", "", algorithm); }),
            "credentials");
    }
    for (std::uint32_t algorithm : {1u, 8u, 9u, 10u, 255u}) {
        EXPECT_EQ(failureCode([&] { CredentialRequest::encode("p", "", algorithm); }), "");
        EXPECT_EQ(
            failureCode([&] { CredentialRequest::encodeRekey("p", "n", "n", "", algorithm); }), "");
        // Keyfile requests accept fewer algorithms than password requests. Of the five valid
        // values, 1, 8 and 10 work with a password but are refused as soon as a keyfile is used.
        const bool keyfileOk = algorithm == 9 || algorithm == 255;
        EXPECT_EQ(failureCode([&] {
                      CredentialRequest::encodeKeyfile("p", kKeyfile, std::nullopt, std::nullopt,
                                                       algorithm);
                  }),
                  keyfileOk ? "" : "credentials");
    }
}

// When several inputs are bad, the first check to fail decides which failure the caller sees. The
// new password and its confirmation are compared before the current password is looked at, and
// changing that order changes the reported code.
TEST(CredentialRequestChecks, RekeyOrder) {
    const std::string over(4097, 'a');
    // New password mismatch wins over a bad current password.
    EXPECT_EQ(failureCode([&] { CredentialRequest::encodeRekey(over, "abc", "abd", "", 9); }),
              "newPassword");
    // The same overlong current password as before, now with a matching pair, so the check moves
    // on and reports the current password instead.
    EXPECT_EQ(failureCode([&] { CredentialRequest::encodeRekey(over, "abc", "abc", "", 9); }),
              "credentials");
    // The two empty strings match each other but are still refused, because a new password must
    // not be empty.
    EXPECT_EQ(failureCode([&] { CredentialRequest::encodeRekey("c", "", "", "", 9); }),
              "newPassword");
    try {
        CredentialRequest::encodeRekey("c", "a", "b", "", 9);
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.message(),
                  "Enter and confirm the same nonempty new password, up to 4096 UTF-8 bytes.");
    }
    try {
        CredentialRequest::encode("p", "xyz", 9);
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.message(),
                  "Use a password of at most 4096 UTF-8 bytes and a system key of 14 hexadecimal "
                  "digits.");
    }
}

TEST(CredentialRequestChecks, KeyfileCombinations) {
    // One byte below and one byte above the required 32, so that a check for a minimum or a
    // maximum alone would not be enough. The spans in the table point into these vectors, which
    // must outlive the loop.
    const std::vector<std::uint8_t> short31(31, 1), long33(33, 1);
    using Key = std::optional<std::span<const std::uint8_t>>;
    // The optional members keep "not given" apart from "given but empty". Both are refused for a
    // new password that comes with a new keyfile, and each has its own row.
    struct Case {
        const char *what;
        const char *password;
        Key keyfile;
        std::optional<std::string_view> newPassword;
        Key newKeyfile;
    } bad[] = {
        {"31-byte keyfile", "p", short31, std::nullopt, std::nullopt},
        {"33-byte keyfile", "p", long33, std::nullopt, std::nullopt},
        {"password without keyfile", "p", std::nullopt, "n", kNewKeyfile},
        {"keyfile with empty password", "", kKeyfile, std::nullopt, std::nullopt},
        {"nothing at all", "", std::nullopt, std::nullopt, std::nullopt},
        {"new password without new keyfile", "p", kKeyfile, "n", std::nullopt},
        {"new keyfile without new password", "p", kKeyfile, std::nullopt, kNewKeyfile},
        {"empty new password", "p", kKeyfile, "", kNewKeyfile},
        {"31-byte new keyfile", "p", kKeyfile, "n", short31},
    };
    // Algorithm 9 is valid for keyfiles, so each refusal comes from the combination in the row.
    // The rows share one code and one message, which is why the failure output has to carry the
    // row's text.
    for (const Case &c : bad) {
        try {
            CredentialRequest::encodeKeyfile(c.password, c.keyfile, c.newPassword, c.newKeyfile, 9);
            ADD_FAILURE() << c.what << " accepted";
        } catch (const EngineFailure &failure) {
            EXPECT_EQ(failure.code(), "credentials") << c.what;
            EXPECT_EQ(failure.message(),
                      "Use a nonempty password and a 32-byte keyfile in Brimvale Pro.");
        }
    }
}

// The frame starts with the four characters BVN1 and three little-endian lengths, for user, domain
// and SMB password. Those texts follow, and then a complete kind 1 request for the container
// password, with algorithm 9. An empty domain is allowed and takes no bytes beyond its length.
TEST(NetworkFrame, LayoutAndChecks) {
    const SecretBytes frame = CredentialRequest::encodeNetwork("user", "", "smbpw", "p", "");
    EXPECT_EQ(toVector(frame),
              cat({textBytes("BVN1"),
                   {0x04, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0},
                   textBytes("user"),
                   textBytes("smbpw"),
                   {0x01, 0, 0, 0, 0x09, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 'p'}}));
    const SecretBytes withDomain =
        CredentialRequest::encodeNetwork("u", "WORKGROUP", std::string(8192, 's'), "pw", "");
    // The terms are the 16-byte frame header, user, domain, SMB password, the header of the inner
    // request and its two-byte password, 8236 bytes together.
    EXPECT_EQ(withDomain.size(), 16 + 1 + 9 + 8192 + 16 + 2u);
    // Offset 8 starts the domain length, 9 for "WORKGROUP", and offset 12 the SMB password length.
    // 8192 is 0x2000, stored low byte first as 00 20, so these bytes also prove that the length is
    // wider than one byte.
    EXPECT_EQ(withDomain.data()[8], 9);
    EXPECT_EQ(withDomain.data()[12], 0x00);
    EXPECT_EQ(withDomain.data()[13], 0x20);

    const std::string networkMessage =
        "Enter the SMB account and password, and the container password. Account and domain allow "
        "255 UTF-8 bytes; SMB passwords allow 8192 bytes.";
    struct Case {
        std::string user, domain, smb, password, key;
        std::string message;
    } bad[] = {
        {"u", "", "", "p", "", networkMessage},
        {"u", "", "s", "", "", networkMessage},
        {std::string(256, 'u'), "", "s", "p", "", networkMessage},
        {"", "", "s", "p", "", networkMessage},
        {std::string("u\0v", 3), "", "s", "p", "", networkMessage},
        {"u", std::string("d\0", 2), "s", "p", "", networkMessage},
        {"u", std::string(256, 'd'), "s", "p", "", networkMessage},
        {"u", "", std::string("s\0", 2), "p", "", networkMessage},
        {"u", "", std::string(8193, 's'), "p", "", networkMessage},
        // The container credentials are checked first, by the request encoder.
        {"", "", "", std::string("p\0", 2), "",
         "Use a password of at most 4096 UTF-8 bytes and a system key of 14 hexadecimal digits."},
        {"", "", "", std::string(4097, 'p'), "",
         "Use a password of at most 4096 UTF-8 bytes and a system key of 14 hexadecimal digits."},
        {"u", "", "s", "p", "12",
         "Use a password of at most 4096 UTF-8 bytes and a system key of 14 hexadecimal digits."},
    };
    // Both groups of rows give the code "credentials", so only the message shows which check
    // refused. The rows with a bad container password leave the account empty as well, which
    // proves the order.
    for (const Case &c : bad) {
        try {
            CredentialRequest::encodeNetwork(c.user, c.domain, c.smb, c.password, c.key);
            ADD_FAILURE() << "accepted: user of " << c.user.size() << " bytes";
        } catch (const EngineFailure &failure) {
            EXPECT_EQ(failure.code(), "credentials");
            EXPECT_EQ(failure.message(), c.message);
        }
    }
}

// Takes one block from each encoder, since each of them returns secrets to its caller. The test
// shows that a block holds data, is locked where that can be expected, and contains only zeros
// after wipe.
TEST(CredentialRequestMemory, BlocksAreLockedAndZeroAfterUse) {
    SecretBytes blocks[] = {
        CredentialRequest::encode("secret", "0123456789abcd", 9),
        CredentialRequest::encodeRekey("old", "new", "new", "", 9),
        CredentialRequest::encodeKeyfile("p", kKeyfile, "n", kNewKeyfile, 9),
        CredentialRequest::encodeNetwork("user", "dom", "smbpw", "secret", ""),
    };
    for (SecretBytes &block : blocks) {
        ASSERT_FALSE(block.empty());
        // Running as root in CI, the lock cannot fail for want of a limit.
        if (geteuid() == 0) {
            EXPECT_TRUE(block.locked());
        }
        // The pointer and size are taken before the wipe, so the loop covers the whole original
        // length whatever the block reports afterwards. It reads through the old pointer, so wipe
        // must clear the memory in place and keep it readable.
        const std::uint8_t *data = block.data();
        const std::size_t size = block.size();
        block.wipe();
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(data[i], 0) << "byte " << i;
        }
    }
}

}  // namespace
