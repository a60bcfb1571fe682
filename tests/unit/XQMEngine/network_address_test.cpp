// The server argument of the network verbs: IPv4 literals and ports are taken
// as they are, and every text that breaks the host rules is refused before
// any child process is started.
#include "network_verbs.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "xqm/smb.h"

namespace {

TEST(NetworkAddress, LiteralsAndPorts) {
    struct Case {
        const char *server;
        const char *address;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:445"},
        {"127.0.0.1:445", "127.0.0.1:445"},
        {"10.1.2.3:1", "10.1.2.3:1"},
        {"192.168.200.255:65535", "192.168.200.255:65535"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        char out[NETWORK_ADDRESS_SIZE] = {};
        EXPECT_EQ(network_address(c.server, out, now_ms() + 1000, nullptr), 0);
        EXPECT_STREQ(out, c.address);
    }
}

TEST(NetworkAddress, MalformedServersAreRefusedWithoutAChild) {
    const std::string long_label = std::string(64, 'a') + ".example";
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(63, 'd');  // 255
    const std::string too_long(256, 'a');
    const char *cases[] = {
        "",
        "host.",
        "-host",
        "host-",
        "a.-b",
        "a..b",
        ".host",
        "1.2.3",
        "1.2.3.4.5",
        "010.0.0.1",
        "127.000.0.1",
        "300.1.1.1",
        "127.0.0.1:0",
        "127.0.0.1:65536",
        "127.0.0.1:",
        "127.0.0.1:44a",
        "127.0.0.1:-1",
        "host:445:1",
        "host name",
        "host_name",
        "h\xc3\xa9te",
        "user@host",
        long_label.c_str(),
        long_name.c_str(),
        too_long.c_str(),
    };
    for (const char *server : cases) {
        SCOPED_TRACE(server);
        char out[NETWORK_ADDRESS_SIZE] = {};
        // A deadline already passed: any attempt at resolving would give -60.
        EXPECT_EQ(network_address(server, out, now_ms() - 1, nullptr), -XQM_EINVAL);
    }
    char out[NETWORK_ADDRESS_SIZE];
    EXPECT_EQ(network_address(nullptr, out, now_ms() + 1000, nullptr), -XQM_EINVAL);
}

}  // namespace
