// The network commands through the real brimvale and engine: prepare-network
// making a network-compatible copy, the refusals of verify-network,
// verify-network-full and recover-network with their texts and statuses, and
// the three operations against a real smbd on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "cli_support.h"
#include "testsupport/smb_server.h"
#include "testsupport/temp_dir.h"

namespace {

using clitest::brimvale;
using testsupport::SmbServer;

const char kSecrets[] = R"({"newPassword":"first","confirmation":"first"})";
const char kRekey[] = R"({"password":"first","newPassword":"shared","confirmation":"shared"})";

const std::string kShape = "Expected SERVER SHARE PATH and a local output for recovery.";
const std::string kSource =
    "Enter an ASCII hostname or IPv4 address, an optional port from 1 to 65535, a share and a "
    "relative container path without credentials, traversal or alternate streams.";
const std::string kNoTerminal =
    "Could not read a password. Use --credentials-stdin for create or rekey, or "
    "--password-stdin for other credential operations without a terminal.";
const std::string kBadRecord =
    "Expected credential JSON with user, networkPassword and password; domain and systemKey are "
    "optional.";

std::string credentials(const std::string &containerPassword) {
    return std::string(R"({"user":")") + SmbServer::user() + R"(","networkPassword":")" +
           SmbServer::password() + R"(","password":")" + containerPassword + R"("})";
}

TEST(CliNetwork, RefusalsComeBeforeAnyCredentialIsRead) {
    const std::string volume = "00112233445566778899aabbccddeeff";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    const std::vector<Case> cases{
        // Word counts, the same text for every command.
        {{"verify-network", "server", "share"}, 1, kShape},
        {{"verify-network", "server", "share", "c.xqm", "out.xqm"}, 1, kShape},
        {{"verify-network-full"}, 1, kShape},
        {{"verify-network-full", "server", "share", "c.xqm", "out.xqm"}, 1, kShape},
        {{"recover-network", "server", "share", "c.xqm"}, 1, kShape},
        {{"recover-network", "server", "share", "c.xqm", "out.xqm", "more"}, 1, kShape},
        // The location, judged before the prompts.
        {{"verify-network", "bad host", "share", "c.xqm"}, 1, kSource},
        {{"verify-network", "server:0", "share", "c.xqm"}, 1, kSource},
        {{"verify-network", "server:65536", "share", "c.xqm"}, 1, kSource},
        {{"verify-network", "::1", "share", "c.xqm"}, 1, kSource},
        {{"verify-network", "user@server", "share", "c.xqm"}, 1, kSource},
        {{"verify-network-full", "server", "share", "../c.xqm"}, 1, kSource},
        {{"verify-network-full", "server", "share", "/c.xqm"}, 1, kSource},
        {{"recover-network", "server", "share", "c.xqm:stream", "out.xqm"}, 1, kSource},
        {{"verify-network", "server", "share", "c.xqm", "--volume-id", "xyz"}, 1, kSource},
        {{"verify-network", "server", "share", "c.xqm", "--volume-id",
          "00112233445566778899AABBCCDDEEFF"},
         1,
         kSource},
        // Options these commands do not take.
        {{"verify-network", "server", "share", "c.xqm", "--password-stdin"},
         1,
         "Use --credentials-stdin for creation, conversion or replacement, or --password-stdin "
         "for other credential operations."},
        {{"recover-network", "server", "share", "c.xqm", "out.xqm", "--algorithm", "XOR"},
         1,
         "Use --algorithm with an encryption algorithm name for create, image, convert or "
         "replace."},
        {{"recover-network", "server", "share", "c.xqm", "out.xqm", "--experimental-compression",
          "fast", "4096"},
         1,
         "Use --experimental-compression off|fast CHUNK_BYTES with create, image, rekey, convert "
         "or replace."},
        {{"verify-network", "server", "share", "c.xqm", "--portable-keyfile"},
         1,
         "Use --portable-keyfile with a supported local operation."},
        {{"verify-network", "server", "share", "c.xqm", "--label", "X"},
         1,
         "Use --label with a mount name."},
        {{"verify-network", "server", "share", "c.xqm", "--volume-id", volume, "--volume-id",
          volume},
         1,
         "Unknown option. Run brimvale --help."},
        // A good location reaches the credential input.
        {{"verify-network", "server", "share", "c.xqm"}, 2, kNoTerminal},
        {{"recover-network", "10.0.0.1:445", "share", "dir/c.xqm", "out.xqm", "--volume-id",
          volume},
         2,
         kNoTerminal},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.arguments) {
            joined += " " + a;
        }
        SCOPED_TRACE(joined);
        // The input would be a valid record: none of these reads it.
        const auto result = brimvale(c.arguments, credentials("x"));
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err + "\n");
    }
}

TEST(CliNetwork, CredentialRecordsAreChecked) {
    const std::vector<std::string> bad{
        R"({"user":"u","password":"p"})",
        R"({"networkPassword":"n","password":"p"})",
        R"({"user":"u","networkPassword":"n"})",
        R"({"user":"u","networkPassword":7,"password":"p"})",
        R"(["u","n","p"])",
        "",
    };
    for (const std::string &input : bad) {
        SCOPED_TRACE(input);
        const auto result = brimvale(
            {"verify-network", "127.0.0.1:1", "share", "c.xqm", "--credentials-stdin"}, input);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kBadRecord + "\n");
    }
    const auto tooLong =
        brimvale({"verify-network", "127.0.0.1:1", "share", "c.xqm", "--credentials-stdin"},
                 std::string(65537, ' '));
    EXPECT_EQ(tooLong.exit_code, 2);
    EXPECT_EQ(tooLong.err, "Credential input exceeds the limit.\n");
}

class CliNetworkContainer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
        local_ = dir_.file("local.xqm");
        const auto created =
            brimvale({"create", local_, "8", "exfat", "DATA", "--credentials-stdin"}, kSecrets);
        ASSERT_EQ(created.exit_code, 0) << created.err;
    }

    // prepare-network of the local container into `output`; its volume
    // identity.
    std::string prepare(const std::string &output) {
        const auto prepared =
            brimvale({"prepare-network", local_, output, "--credentials-stdin"}, kRekey);
        EXPECT_EQ(prepared.exit_code, 0) << prepared.err;
        std::smatch match;
        const std::regex line("Volume ID: ([0-9a-f]{32})\n");
        if (!std::regex_search(prepared.out, match, line)) {
            ADD_FAILURE() << prepared.out;
            return "";
        }
        return match[1];
    }

    testsupport::TempDir dir_;
    std::string local_;
};

TEST_F(CliNetworkContainer, PrepareNetworkMakesAVerifiedCopy) {
    const std::string copy = dir_.file("network.xqm");
    const auto prepared =
        brimvale({"prepare-network", local_, copy, "--credentials-stdin"}, kRekey);
    ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
    EXPECT_EQ(prepared.err, "");
    const std::regex text(
        "Format: Quorlin compressed\nSize: 8388608 bytes\nCipher: AES-256-XTS\nCheck: "
        "[^\n]*exFAT[^\n]*\n"
        "Volume ID: [0-9a-f]{32}\nFull verification passed.\nVerified encrypted copy: " +
        copy + "\nOriginal kept: " + local_ + "\n");
    EXPECT_TRUE(std::regex_match(prepared.out, text)) << prepared.out;

    const auto verified = brimvale({"verify", copy, "--password-stdin"}, "shared");
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    const auto old = brimvale({"verify", copy, "--password-stdin"}, "first");
    EXPECT_EQ(old.exit_code, 2);

    // JSON: one sorted record that names the copy's identity.
    const auto json = brimvale(
        {"prepare-network", local_, dir_.file("second.xqm"), "--credentials-stdin", "--json"},
        kRekey);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_TRUE(std::regex_match(json.out, std::regex("\\{.*\"volumeID\":\"[0-9a-f]{32}\".*\\}\n")))
        << json.out;
}

}  // namespace
