// The engine's argument checks, in their fixed order, through a table of
// command lines and the usage message each must produce.
#include "verbs.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One row of the table: a command line and the verdict expected for it. The test loop puts a
// program name in front of argv, so an empty argv stands for the engine run without a verb.
struct Case {
    std::vector<const char *> argv;  // after the program name
    const char *error;               // nullptr when the command line is accepted
};

// The option carries 32 lowercase hex digits, which is 16 bytes. Each byte repeats one digit, so
// the decoded byte at index 5 has to be 0x55; AcceptedValuesAreDecoded relies on this pattern.
const char *const kHex = "--volume-id=00112233445566778899aabbccddeeff";

TEST(EngineArguments, UsageFailuresInDispatchOrder) {
    const std::string usage = kEngineUsage;
    // Many rows come in near pairs that fix one limit. 18446744073709551616 is 2^64, one more than
    // a 64-bit device identity can hold. The refused volume identities have uppercase letters, 31
    // digits or 33 digits, against the 32 lowercase ones of kHex. 255 is accepted as algorithm by
    // replace but refused by convert. When a check is added or moved, a row that breaks several
    // rules shows which message now wins.
    const Case cases[] = {
        {{}, kEngineUsage},
        {{"frobnicate", "x"}, kEngineUsage},
        {{"creation-options"}, nullptr},
        {{"creation-options", "x"}, kEngineUsage},
        {{"devices", "x"}, kEngineUsage},
        {{"verify"}, kEngineUsage},
        {{"recover-replacement"}, kEngineUsage},
        {{"recover-replacement", "a", "b"}, kEngineUsage},
        {{"resolve-network-host", "a", "b"}, kEngineUsage},
        {{"resolve-network-host", "nas.local"}, nullptr},
        {{"inspect", "f"}, nullptr},
        {{"export", "f"}, "Missing arguments."},
        {{"convert", "f", "o"}, "Missing arguments."},
        {{"create", "o", "1", "fat32"}, "Missing arguments."},
        {{"verify", "f", "fast", "4096"}, "Unexpected arguments."},
        {{"verify", "f", kHex}, "Unexpected arguments."},
        // Only an export takes the zeroing of damaged data, and only last.
        {{"export", "f", "o", "--zero-damaged"}, nullptr},
        {{"export", "f", "--zero-damaged", "o"}, "Unexpected arguments."},
        {{"export", "f", "o", "--zero-damaged", "--zero-damaged"}, "Unexpected arguments."},
        {{"verify", "f", "--zero-damaged"}, "Unexpected arguments."},
        {{"repair", "f", "o", "--zero-damaged"}, "Unexpected arguments."},
        // Only a verify is made for a use that only reads, and only last.
        {{"verify", "f", "--read-only"}, nullptr},
        {{"verify", "f", "--read-only", "--read-only"}, "Unexpected arguments."},
        {{"verify-full", "f", "--read-only"}, "Unexpected arguments."},
        {{"export", "f", "o", "--read-only"}, "Unexpected arguments."},
        {{"repair", "f", "o", "--read-only"}, "Unexpected arguments."},
        {{"rekey", "f", "o", "fast"}, "Unexpected arguments."},
        {{"rekey", "f", "o", "fast", "4096"}, nullptr},
        {{"rekey", "f", "o", "slow", "4096"}, "Compression must be fast or off."},
        {{"rekey", "f", "o", "off", "8192"},
         "Compression chunk size must be 4096, 16384 or 65536."},
        {{"convert", "f", "o", "255"}, "Choose an available output algorithm."},
        {{"convert", "f", "o", "7"}, "Choose an available output algorithm."},
        {{"convert", "f", "o", "9x"}, "Choose an available output algorithm."},
        {{"convert", "f", "o", ""}, "Choose an available output algorithm."},
        {{"convert", "f", "o", "99999999999999999999"}, "Choose an available output algorithm."},
        {{"convert", "f", "o", "10"}, nullptr},
        {{"replace", "f", "255"}, nullptr},
        {{"replace", "f", "254"}, "Choose an available output algorithm."},
        {{"image", "/dev/sdb", "o", "9", "0"}, "Invalid device identity."},
        {{"image", "/dev/sdb", "o", "9", "-1"}, "Invalid device identity."},
        {{"image", "/dev/sdb", "o", "9", "18446744073709551616"}, "Invalid device identity."},
        {{"image", "/dev/sdb", "o", "9", "12"}, nullptr},
        {{"verify-network", "srv", "share", "p"}, nullptr},
        {{"verify-network", "srv", "share", "p", kHex}, nullptr},
        {{"verify-network", "srv", "share", "p", "--volume-id=00112233445566778899AABBCCDDEEFF"},
         "Invalid network container identity."},
        {{"verify-network", "srv", "share", "p", "--volume-id=0011223344556677889900112233445"},
         "Invalid network container identity."},
        {{"verify-network", "srv", "share", "p", "--volume-id=001122334455667788990011223344556"},
         "Invalid network container identity."},
        {{"verify-network", "srv", "share"},
         "Expected server, share, path and a local output for recovery."},
        {{"recover-network", "srv", "share", "p"},
         "Expected server, share, path and a local output for recovery."},
        {{"recover-network", "srv", "share", "p", "out", kHex}, nullptr},
        {{"verify-network", kHex}, kEngineUsage},
        {{"import-veracrypt", "a", "b"}, kEngineUsage},  // dispatched before these checks
    };
    for (const Case &c : cases) {
        // The parser expects argv as main receives it, so the program name takes index 0 and
        // counts towards argc: the row {"inspect", "f"} is parsed with a count of 3.
        std::vector<const char *> argv{"quorlin-engine"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        engine_command command;
        engine_usage_error error;
        // The vector has no null pointer after its last element, unlike the argv of main, so the
        // count passed here is the only bound the parser has.
        bool ok =
            engine_parse_command(static_cast<int>(argv.size()), argv.data(), &command, &error);
        std::string line;
        // The arguments are joined again for the failure message, since the rows have no name of
        // their own.
        for (const char *arg : c.argv) {
            line += std::string(arg) + " ";
        }
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << line << "-> " << error.message;
        } else {
            // Non-fatal checks are used here, so one wrong row does not hide the rows after it.
            EXPECT_FALSE(ok) << line;
            EXPECT_EQ(error.message, c.error) << line;
        }
    }
}

// Rows that contradict themselves would only fail at run time, on the one
// request that reaches the contradiction.
TEST(EngineCatalogue, EveryRowIsCoherent) {
    std::vector<std::string> names;
    // The loop variable must stay a reference, because the lookup below is compared by address and
    // a copy would never match.
    for (const engine_verb &verb : engine_verb_catalogue()) {
        SCOPED_TRACE(verb.name);
        EXPECT_NE(verb.handler, nullptr);
        // A lookup by name can return just one row. If two rows shared a name, at least one of
        // them would get the address of the other back and fail here.
        EXPECT_EQ(engine_find_verb(verb.name), &verb) << "names are unique";
        // Keyfiles arrive in a credential request that the set-up reads.
        if (verb.keyfiles != engine_keyfiles::refused) {
            EXPECT_EQ(verb.set_up, engine_set_up::standard);
            // Past the enclosing test, a value other than current means that new keyfiles are
            // involved, so the request has to carry the new credentials as well as the current
            // ones.
            const bool takes_new = verb.keyfiles != engine_keyfiles::current;
            EXPECT_EQ(verb.input,
                      takes_new ? engine_input::current_and_new : engine_input::current);
        }
        // Verbs without the standard set-up read no request and install no handler.
        if (verb.set_up == engine_set_up::none) {
            EXPECT_EQ(verb.input, engine_input::none);
            EXPECT_EQ(verb.sigterm, engine_sigterm::default_action);
        }
        // Positions count from 0, so a verb with 4 arguments may name positions 0 to 3. The cast
        // keeps the comparison signed, which lets a negative position through as "no such
        // argument".
        EXPECT_LT(verb.cipher_at, static_cast<int>(verb.arguments));
        EXPECT_LT(verb.device_identity_at, static_cast<int>(verb.arguments));
        // The bound is the value for the position just past the last argument: with 2 arguments
        // the positions are 0 and 1, and paths must stay below engine_path_at(2).
        EXPECT_LT(verb.paths, engine_path_at(verb.arguments)) << "paths name arguments";
        // This is an implication written as an or: a verb that can keep the cipher must have an
        // argument position where the cipher is given.
        EXPECT_TRUE(!verb.keeps_cipher || verb.cipher_at >= 0);
    }
}

TEST(EngineArguments, AcceptedValuesAreDecoded) {
    const char *argv[] = {
        "quorlin-engine", "recover-network", "srv:4450", "share", "p", "out", kHex};
    // The same command and error objects serve all five parses, so the false checks further down
    // also prove that a flag set by an earlier parse does not survive into the next.
    engine_command command;
    engine_usage_error error;
    // The count of 7 includes the program name and the option. A failed parse ends the test here,
    // as the decoded values below would mean nothing.
    ASSERT_TRUE(engine_parse_command(7, argv, &command, &error));
    // The option is taken out of the argument list, while the port stays part of the server
    // string.
    EXPECT_EQ(command.arguments, (std::vector<std::string>{"srv:4450", "share", "p", "out"}));
    ASSERT_TRUE(command.has_volume_id);
    // Bytes are stored in the order of the text: the first digit pair lands at index 0 and the
    // last, ff, at index 15.
    EXPECT_EQ(command.volume_id[0], 0x00);
    EXPECT_EQ(command.volume_id[5], 0x55);
    EXPECT_EQ(command.volume_id[15], 0xff);

    const char *zeroing[] = {"e", "export", "f", "o", "--zero-damaged"};
    ASSERT_TRUE(engine_parse_command(5, zeroing, &command, &error));
    EXPECT_TRUE(command.zero_damaged);
    EXPECT_EQ(command.arguments, (std::vector<std::string>{"f", "o"}));
    // An output of that name is a path: the option follows the output.
    const char *named[] = {"e", "export", "f", "--zero-damaged"};
    // With two arguments after the verb, the last one is needed as the output, so it cannot also
    // be the option. The flag was true after the parse before, so it has to be cleared here.
    ASSERT_TRUE(engine_parse_command(4, named, &command, &error));
    EXPECT_FALSE(command.zero_damaged);
    EXPECT_EQ(command.arguments, (std::vector<std::string>{"f", "--zero-damaged"}));

    const char *reading[] = {"e", "verify", "f", "--read-only"};
    ASSERT_TRUE(engine_parse_command(4, reading, &command, &error));
    EXPECT_TRUE(command.read_only);
    EXPECT_FALSE(command.zero_damaged);
    EXPECT_EQ(command.arguments, (std::vector<std::string>{"f"}));

    // After the verb come device, output, algorithm and identity, then the optional compression
    // pair. The two numbers are decoded into fields and still remain in the argument list, while
    // the pair is removed from it, which leaves 4 arguments.
    const char *image[] = {"e", "image", "/dev/sdb", "o", "10", "77", "fast", "65536"};
    ASSERT_TRUE(engine_parse_command(8, image, &command, &error));
    EXPECT_EQ(command.algorithm, 10u);
    EXPECT_EQ(command.device_identity, 77u);
    EXPECT_TRUE(command.has_compression_pair);
    EXPECT_TRUE(command.compression);
    EXPECT_EQ(command.chunk_size, 65536u);
    EXPECT_EQ(command.arguments.size(), 4u);
}

}  // namespace
