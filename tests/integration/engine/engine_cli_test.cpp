// The engine program as its clients see it: whole event lines and exit
// statuses, through the real binary.
#include "testsupport/process.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

namespace {

using testsupport::program;
using testsupport::run_process;

testsupport::ProcessResult engine(std::vector<std::string> args) {
    args.insert(args.begin(), program("quorlin-engine"));
    return run_process(args);
}

TEST(EngineProgram, CreationOptionsListsTheSupportedCiphers) {
    auto result = engine({"creation-options"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out,
              "{\"version\":1,\"event\":\"result\",\"algorithm\":9,\"ciphers\":["
              "{\"algorithm\":1,\"cipher\":\"SSE1\",\"passwordLimit\":4096},"
              "{\"algorithm\":8,\"cipher\":\"XOR\",\"passwordLimit\":4096},"
              "{\"algorithm\":9,\"cipher\":\"AES-256-XTS\",\"passwordLimit\":4096},"
              "{\"algorithm\":10,\"cipher\":\"XChaCha20\",\"passwordLimit\":4096}]}\n");
    EXPECT_EQ(result.err, "");
}

TEST(EngineProgram, DevicesIsACompleteArray) {
    auto result = engine({"devices"});
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_GE(result.out.size(), 2u);
    EXPECT_EQ(result.out.rfind("{\"version\":1,\"event\":\"result\",\"devices\":[", 0), 0u);
    EXPECT_EQ(result.out.substr(result.out.size() - 3), "]}\n");
}

TEST(EngineProgram, UsageFailuresAreOneErrorLineWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{},
         "Expected inspect FILE, verify FILE, export FILE OUTPUT, repair FILE OUTPUT, rekey "
         "FILE OUTPUT, convert FILE OUTPUT ALGORITHM, or create OUTPUT BYTES FILESYSTEM "
         "LABEL."},
        {{"devices", "extra"}, nullptr},
        {{"convert", "a", "b", "255"}, "Choose an available output algorithm."},
        {{"verify-network", "s", "h", "p", "--volume-id=ABC"},
         "Invalid network container identity."},
    };
    for (const Case &c : cases) {
        auto result = engine(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out.rfind(
                      "{\"version\":1,\"event\":\"error\",\"code\":\"usage\",\"message\":", 0),
                  0u)
            << result.out;
        if (c.message != nullptr) {
            EXPECT_NE(result.out.find(std::string("\"") + c.message + "\"}\n"), std::string::npos)
                << result.out;
        }
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    }
}

}  // namespace
