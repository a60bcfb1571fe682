// The mount worker's command line: what the service encodes each worker
// parses back unchanged, and every command line a worker's grammar does not
// describe is refused with the right usage message.
#include "xqm/worker_command.h"
#include "xqm/volume_id_argument.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The same identity as the text below, in bytes. The two must be changed together, since the tests
// compare what is made from one with the other.
const uint8_t kIdentity[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const std::string kIdentityArgument = "--volume-id=00112233445566778899aabbccddeeff";

// Parses `words` (without the program) as the worker of `grammar` does.
bv_worker_command_error parse(const std::vector<std::string> &words,
                              const bv_worker_grammar &grammar, bv_worker_command *out) {
    // The program's name takes index 0, as in a real argument vector, so the form is the word at
    // index 1.
    std::vector<const char *> argv{"quorlin-worker"};
    for (const std::string &word : words) {
        // These pointers borrow the strings in `words`. The caller has to keep that vector alive
        // for as long as it uses a command parsed from it.
        argv.push_back(word.c_str());
    }
    // The closing null matches what main receives and is left out of the count:
    // "resolve-network-host files.example" gives four entries and a count of 3.
    argv.push_back(nullptr);
    return bv_worker_command_parse(static_cast<int>(argv.size()) - 1, argv.data(), grammar, out);
}

// A std::string must not be built from a null pointer. The marker also keeps an absent field
// distinct from an empty one, which a plain "" would hide.
std::string text(const char *word) {
    return word != nullptr ? word : "<null>";
}

void expect_same(const bv_worker_command &actual, const bv_worker_command &expected) {
    EXPECT_EQ(actual.form, expected.form);
    // Fields are compared as text because the two commands may point at different copies of the
    // same words. A text field added to the command has to be added to this list, or a difference
    // in it goes unnoticed.
    for (auto member :
         {&bv_worker_command::container, &bv_worker_command::device, &bv_worker_command::inode,
          &bv_worker_command::server, &bv_worker_command::share, &bv_worker_command::path,
          &bv_worker_command::host, &bv_worker_command::mount_point,
          &bv_worker_command::activity_socket, &bv_worker_command::mount_options}) {
        EXPECT_EQ(text(actual.*member), text(expected.*member));
    }
    EXPECT_EQ(actual.write, expected.write);
    EXPECT_EQ(actual.has_volume_id, expected.has_volume_id);
    // The bytes are compared even when neither command has an identity, so a parse without one
    // must leave them as they are in a fresh command.
    EXPECT_EQ(std::memcmp(actual.volume_id, expected.volume_id, 16), 0);
}

// `form` keeps its default here, which the round trip expects to be the "mount" form. The
// container's path has a space in it and must still travel as one word. Null `mount_options` is
// for the workers whose line has no such word.
bv_worker_command local(const char *mount_options, bool write) {
    bv_worker_command command;
    command.container = "/home/u/My Container.xqm";
    command.mount_point = "/run/user/1000/quorlin/4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33";
    command.device = "2049";
    command.inode = "131077";
    command.activity_socket = "/home/u/.local/state/quorlin/s/activity.sock";
    command.mount_options = mount_options;
    command.write = write;
    return command;
}

bv_worker_command network(const char *mount_options, bool write, bool identity) {
    bv_worker_command command = local(mount_options, write);
    command.form = bv_worker_form::mount_network;
    // The network form names its container by server, share and path. The local fields are set to
    // null so that the comparison catches a parser that fills them in.
    command.container = command.device = command.inode = nullptr;
    command.server = "files.example:4445";
    command.share = "team";
    command.path = "vaults/q.xqm";
    command.has_volume_id = identity;
    if (identity) {
        std::memcpy(command.volume_id, kIdentity, 16);
    }
    return command;
}

// Each case is checked in both directions. Comparing the encoded line with the exact words fixes
// their order; the round trip alone would also pass if encoder and parser shared the same wrong
// order.
TEST(WorkerCommand, EveryFormOfEveryWorkerSurvivesTheRoundTrip) {
    bv_worker_command resolve;
    resolve.form = bv_worker_form::resolve_host;
    resolve.host = "files.example";
    // Optional words come last, in the order mount options, "write", identity. The encoder is not
    // given the grammar, so null options, a false `write` or a missing identity are what leave a
    // word out. In the exfat case "write" is the mount options text itself, and must come back as
    // that with the `write` flag still false.
    const struct {
        const char *name;
        bv_worker_grammar grammar;
        bv_worker_command command;
        std::vector<std::string> words;  // the exact line, after the program
    } cases[] = {
        {"ext4 local read-only",
         BV_WORKER_GRAMMAR_EXT4,
         local("Data", false),
         {"mount", "/home/u/My Container.xqm",
          "/run/user/1000/quorlin/4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33", "2049", "131077",
          "/home/u/.local/state/quorlin/s/activity.sock", "Data"}},
        {"ext4 local writing",
         BV_WORKER_GRAMMAR_EXT4,
         local("Data", true),
         {"mount", "/home/u/My Container.xqm",
          "/run/user/1000/quorlin/4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33", "2049", "131077",
          "/home/u/.local/state/quorlin/s/activity.sock", "Data", "write"}},
        {"ext4 network writing with identity",
         BV_WORKER_GRAMMAR_EXT4,
         network("Data", true, true),
         {"mount-network", "files.example:4445", "team", "vaults/q.xqm",
          "/run/user/1000/quorlin/4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33",
          "/home/u/.local/state/quorlin/s/activity.sock", "Data", "write", kIdentityArgument}},
        {"exfat network without identity",
         BV_WORKER_GRAMMAR_DIRECT,
         network("write", false, false),
         {"mount-network", "files.example:4445", "team", "vaults/q.xqm",
          "/run/user/1000/quorlin/4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33",
          "/home/u/.local/state/quorlin/s/activity.sock", "write"}},
        {"image local",
         BV_WORKER_GRAMMAR_IMAGE,
         local(nullptr, false),
         {"mount", "/home/u/My Container.xqm",
          "/run/user/1000/quorlin/4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33", "2049", "131077",
          "/home/u/.local/state/quorlin/s/activity.sock"}},
        {"image network with identity",
         BV_WORKER_GRAMMAR_IMAGE,
         network(nullptr, false, true),
         {"mount-network", "files.example:4445", "team", "vaults/q.xqm",
          "/run/user/1000/quorlin/4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33",
          "/home/u/.local/state/quorlin/s/activity.sock", kIdentityArgument}},
        {"writable image local",
         BV_WORKER_GRAMMAR_WRITABLE_IMAGE,
         local(nullptr, false),
         {"mount", "/home/u/My Container.xqm",
          "/run/user/1000/quorlin/4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33", "2049", "131077",
          "/home/u/.local/state/quorlin/s/activity.sock"}},
        {"resolve", BV_WORKER_GRAMMAR_IMAGE, resolve, {"resolve-network-host", "files.example"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> words = bv_worker_command_encode(c.command);
        EXPECT_EQ(words, c.words);
        bv_worker_command parsed;
        // Stops the test on a refusal, since the fields of a command that did not parse are not
        // worth comparing.
        ASSERT_EQ(parse(words, c.grammar, &parsed), bv_worker_command_error::none);
        expect_same(parsed, c.command);
    }
}

TEST(WorkerCommand, LinesOutsideAWorkersGrammarAreRefused) {
    // Prefix and length are right, so the letter case is the one thing wrong with it.
    const std::string bad_digits = "--volume-id=00112233445566778899AABBCCDDEEFF";
    using error = bv_worker_command_error;
    // Two kinds of refusal are told apart. A malformed identity on the network form gives
    // `identity`, even when the line is also far too short; a wrong form, count or word gives
    // `usage`. A well-formed identity does not make up for a missing word: the last case has six
    // words, as many as the image worker needs without an identity, but one of them is the
    // identity, so the socket is missing. On the local form even a valid identity is a `usage`
    // error.
    const struct {
        const char *name;
        bv_worker_grammar grammar;
        std::vector<std::string> words;
        error expected;
    } cases[] = {
        {"no form", BV_WORKER_GRAMMAR_EXT4, {}, error::usage},
        {"unknown form",
         BV_WORKER_GRAMMAR_EXT4,
         {"attach", "c", "m", "1", "2", "a", "v"},
         error::usage},
        {"local one word short",
         BV_WORKER_GRAMMAR_EXT4,
         {"mount", "c", "m", "1", "2", "a"},
         error::usage},
        {"local one word over",
         BV_WORKER_GRAMMAR_IMAGE,
         {"mount", "c", "m", "1", "2", "a", "v"},
         error::usage},
        {"write where the grammar has none",
         BV_WORKER_GRAMMAR_DIRECT,
         {"mount", "c", "m", "1", "2", "a", "v", "write"},
         error::usage},
        {"another word where write goes",
         BV_WORKER_GRAMMAR_EXT4,
         {"mount", "c", "m", "1", "2", "a", "v", "writes"},
         error::usage},
        {"write before the volume name",
         BV_WORKER_GRAMMAR_EXT4,
         {"mount", "c", "m", "1", "2", "a", "write", "v"},
         error::usage},
        {"identity on the local form",
         BV_WORKER_GRAMMAR_EXT4,
         {"mount", "c", "m", "1", "2", "a", "v", kIdentityArgument},
         error::usage},
        {"network form of a local-only worker",
         BV_WORKER_GRAMMAR_WRITABLE_IMAGE,
         {"mount-network", "s", "h", "p", "m", "a"},
         error::usage},
        {"resolve on a worker that resolves nothing",
         BV_WORKER_GRAMMAR_WRITABLE_IMAGE,
         {"resolve-network-host", "files.example"},
         error::usage},
        {"resolve with two hosts",
         BV_WORKER_GRAMMAR_IMAGE,
         {"resolve-network-host", "a", "b"},
         error::usage},
        {"upper-case identity digits",
         BV_WORKER_GRAMMAR_IMAGE,
         {"mount-network", "s", "h", "p", "m", "a", bad_digits},
         error::identity},
        {"short identity",
         BV_WORKER_GRAMMAR_EXT4,
         {"mount-network", "s", "h", "p", "m", "a", "v", "--volume-id=0011"},
         error::identity},
        {"malformed identity is named before the count",
         BV_WORKER_GRAMMAR_EXT4,
         {"mount-network", bad_digits},
         error::identity},
        {"identity standing where the activity socket goes",
         BV_WORKER_GRAMMAR_IMAGE,
         {"mount-network", "s", "h", "p", "m", kIdentityArgument},
         error::usage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bv_worker_command parsed;
        // Just the error is checked; what a refused parse leaves in the command is not relied on.
        EXPECT_EQ(parse(c.words, c.grammar, &parsed), c.expected);
    }
    // The messages are compared word for word, so a change of wording has to be made here as well.
    EXPECT_STREQ(bv_worker_command_error_text(error::identity),
                 "Invalid network container identity.");
    EXPECT_STREQ(bv_worker_command_error_text(error::usage),
                 "Expected a mount request from the session service.");
}

TEST(VolumeIdArgumentWriter, WritesWhatTheReaderDecodes) {
    // The buffer needs room for the 12 characters of the prefix, 32 digits and the terminator, 45
    // in all; the comparison below reads it as a C string.
    char argument[kVolumeIdArgumentSize];
    xqm_format_volume_id_argument(kIdentity, argument);
    EXPECT_EQ(argument, kIdentityArgument);
    uint8_t digits[16] = {};
    // The digits reader expects the text after the prefix, so the pointer is moved 12 characters
    // on.
    EXPECT_TRUE(
        xqm_parse_volume_id_digits(argument + std::strlen(kVolumeIdArgumentPrefix), digits));
    EXPECT_EQ(std::memcmp(digits, kIdentity, 16), 0);
    // Given the whole argument, the same reader must refuse it, because the prefix is not made of
    // digits.
    EXPECT_FALSE(xqm_parse_volume_id_digits(argument, digits));
}

}  // namespace
