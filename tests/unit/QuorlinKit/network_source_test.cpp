// Network locations: the server, share, path and volume identity rules, the
// engine arguments and the JSON form.
#include "quorlin/network_source.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorlin::EngineFailure;
using quorlin::NetworkOperation;
using quorlin::NetworkSource;

// Turns validate() into a yes or no, and on refusal also checks the code and the full message.
// Every broken rule gives the same failure, so the tables below can say that a location is refused
// but not which rule refused it.
bool valid(const NetworkSource &source) {
    try {
        source.validate();
        return true;
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.code(), "networkSource");
        EXPECT_EQ(failure.message(),
                  "Enter an ASCII hostname or IPv4 address, an optional port from 1 to 65535, a "
                  "share and a relative container path without credentials, traversal or "
                  "alternate streams.");
        return false;
    }
}

// Share and path are fixed to values that pass, so the server text alone decides the result.
NetworkSource withServer(const std::string &server) {
    return NetworkSource{server, "share", "dir/c.xqm", std::nullopt};
}

TEST(NetworkSourceRules, Servers) {
    // Three labels of 63 with their dots make 192 characters, and 61 more make 253, the longest
    // host accepted. Adding "c" later gives 254 while the last label is only 62 long, so that case
    // fails on total length and not on label length.
    const std::string label63(63, 'a');
    const std::string host253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(host253.size(), 253u);
    struct Case {
        std::string server;
        bool ok;
    } cases[] = {
        {"nas.example", true},
        {"nas.example:445", true},
        {"nas:00445", true},
        {"nas:0", false},
        {"nas:65535", true},
        {"nas:65536", false},
        {"nas:", false},
        {"nas:+445", false},
        {"nas:445:1", false},
        {"::1", false},
        {"192.168.1.20", true},
        {"192.168.1.20:8445", true},
        {"192.168.01.20", false},
        {"192.168.0.20", true},
        {"192.168.1.256", false},
        {"1.2.3", false},
        {"12345", false},
        {host253, true},
        {host253 + "c", false},
        {std::string(64, 'a') + ".example", false},
        {"a..b", false},
        {".nas", false},
        {"nas.", false},
        {"-nas", false},
        {"nas-", false},
        {"n-as", true},
        {"my_nas", false},
        {"n\xc3\xa4s", false},
        {"user@nas", false},
        {"user:pw@nas", false},
        {"", false},
        {"nas example", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(valid(withServer(c.server)), c.ok) << c.server.substr(0, 40);
    }
}

TEST(NetworkSourceRules, SharesPathsAndIdentities) {
    // A share is one component of at most 255 characters. A path is relative, at most 4096 long,
    // with no empty, "." or ".." component; a single component of 4096 passes, so the share limit
    // does not apply to it. A volume ID is exactly 32 lower-case hex digits: 31, 33 or upper case
    // fail.
    struct Case {
        std::string share, path;
        std::optional<std::string> volumeID;
        bool ok;
    } cases[] = {
        {"share", "c.xqm", std::nullopt, true},
        {"share", "a/b/c.xqm", std::nullopt, true},
        {std::string(255, 's'), "c", std::nullopt, true},
        {std::string(256, 's'), "c", std::nullopt, false},
        {"", "c", std::nullopt, false},
        {".", "c", std::nullopt, false},
        {"..", "c", std::nullopt, false},
        {"a/b", "c", std::nullopt, false},
        {"a:b", "c", std::nullopt, false},
        {"a\\b", "c", std::nullopt, false},
        {"share", "", std::nullopt, false},
        {"share", "/c", std::nullopt, false},
        {"share", "c/", std::nullopt, false},
        {"share", "a//c", std::nullopt, false},
        {"share", "./c", std::nullopt, false},
        {"share", "a/../c", std::nullopt, false},
        {"share", "a\\c", std::nullopt, false},
        {"share", "c.xqm:stream", std::nullopt, false},
        {"share", "a\tc", std::nullopt, false},
        {"share",
         "a\xe2\x80\x8b"
         "c",
         std::nullopt, false},  // zero-width space (Cf)
        {"share", std::string(4096, 'p'), std::nullopt, true},
        {"share", std::string(4097, 'p'), std::nullopt, false},
        {"share", "c", std::string("0123456789abcdef0123456789abcdef"), true},
        {"share", "c", std::string("0123456789abcdef0123456789abcde"), false},
        {"share", "c", std::string("0123456789abcdef0123456789abcdef0"), false},
        {"share", "c", std::string("0123456789ABCDEF0123456789ABCDEF"), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(valid(NetworkSource{"nas", c.share, c.path, c.volumeID}), c.ok)
            << c.share.substr(0, 20) << " " << c.path.substr(0, 20);
    }
}

TEST(NetworkSourceForms, ArgumentsNamesAndJson) {
    // Without a volume ID the identity argument list is empty, and the JSON leaves the key out
    // instead of writing null.
    NetworkSource source{"nas:445", "vault", "team/box.xqm", std::nullopt};
    EXPECT_EQ(source.arguments(), (std::vector<std::string>{"nas:445", "vault", "team/box.xqm"}));
    EXPECT_TRUE(source.identityArgument().empty());
    EXPECT_EQ(source.name(), "box.xqm");
    EXPECT_EQ(source.displayPath(), "smb://nas:445/vault/team/box.xqm");
    EXPECT_EQ(quorlin::json::dump(source.toJson()),
              R"({"path":"team/box.xqm","server":"nas:445","share":"vault"})");
    // The identity is a separate option and not part of arguments(), which holds just server,
    // share and path in that order.
    source.volumeID = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(source.identityArgument(),
              (std::vector<std::string>{"--volume-id=0123456789abcdef0123456789abcdef"}));
    EXPECT_EQ(NetworkSource::fromJson(source.toJson()), source);
    // A path without a slash is its own name.
    EXPECT_EQ((NetworkSource{"n", "s", "one", std::nullopt}.name()), "one");
    // The path key is required, so leaving it out throws, whereas a null volumeID in the next
    // check reads as no identity.
    EXPECT_THROW(quorlin::json::decode<NetworkSource>(R"({"server":"n","share":"s"})"),
                 EngineFailure);
    EXPECT_EQ(quorlin::json::decode<NetworkSource>(
                  R"({"server":"n","share":"s","path":"p","volumeID":null})")
                  .volumeID,
              std::nullopt);
}

TEST(NetworkOperationTable, RawValues) {
    EXPECT_EQ(quorlin::rawValue(NetworkOperation::verify), "verify-network");
    EXPECT_EQ(quorlin::rawValue(NetworkOperation::verifyFull), "verify-network-full");
    EXPECT_EQ(quorlin::rawValue(NetworkOperation::recover), "recover-network");
    EXPECT_EQ(quorlin::networkOperationFromRaw("recover-network"), NetworkOperation::recover);
    // Lookup takes the raw text and not the enumerator's name: "verify" and "verifyFull" are
    // enumerators, but their raw values are "verify-network" and "verify-network-full".
    EXPECT_EQ(quorlin::networkOperationFromRaw("verify"), std::nullopt);
    EXPECT_EQ(quorlin::networkOperationFromRaw("verifyFull"), std::nullopt);
}

}  // namespace
