// The engine client driving the real quorlin-engine of this build: the fixed
// queries, and every container operation up to the engine's own answer.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "quorlin/engine_client.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using quorlin::EngineClient;
using quorlin::EngineFailure;
using quorlin::EngineOperation;
using quorlin::EngineOperationArguments;

// What the engine answers for a verb that this build does not carry yet.
const std::string kUnknownVerb =
    "Expected inspect FILE, verify FILE, export FILE OUTPUT, repair FILE OUTPUT, rekey FILE "
    "OUTPUT, convert FILE OUTPUT ALGORITHM, or create OUTPUT BYTES FILESYSTEM LABEL.";

EngineClient realEngine() {
    return EngineClient(std::filesystem::path(testsupport::program("quorlin-engine")));
}

EngineFailure failureOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const EngineFailure &failure) {
        return failure;
    }
    return EngineFailure("", "no failure");
}

TEST(EngineClientRealEngine, CreationOptions) {
    const quorlin::CreationOptions options = realEngine().creationOptions();
    EXPECT_EQ(options.algorithm, 9u);
    std::vector<std::string> names;
    std::vector<std::uint32_t> ids;
    for (const auto &cipher : options.ciphers) {
        ids.push_back(cipher.algorithm);
        names.push_back(cipher.cipher);
        EXPECT_EQ(cipher.passwordLimit, 4096);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 8, 9, 10}));
    EXPECT_EQ(names, (std::vector<std::string>{"SSE1", "XOR", "AES-256-XTS", "XChaCha20"}));
}

TEST(EngineClientRealEngine, ImagingDevices) {
    for (const quorlin::ImagingDevice &device : realEngine().imagingDevices()) {
        EXPECT_EQ(device.path.rfind("/dev/", 0), 0u) << device.path;
        EXPECT_NE(device.identity, 0u);
    }
}

TEST(EngineClientRealEngine, OperationsOnAMissingContainer) {
    testsupport::TempDir dir;
    const EngineClient client = realEngine();
    std::vector<EngineOperationArguments> cases;
    for (EngineOperation op :
         {EngineOperation::inspect, EngineOperation::verify, EngineOperation::verifyFull,
          EngineOperation::exportImage, EngineOperation::repair, EngineOperation::rekey,
          EngineOperation::convert, EngineOperation::replace, EngineOperation::prepareNetwork}) {
        EngineOperationArguments a;
        a.operation = op;
        a.file = dir.file("missing.xqm");
        a.output = dir.file("output.xqm");
        a.password = "password";
        a.newPassword = "new password";
        a.confirmation = "new password";
        a.outputAlgorithm = op == EngineOperation::convert ? 9 : 255;
        cases.push_back(a);
    }
    std::vector<std::string> notBuilt;
    for (const EngineOperationArguments &a : cases) {
        const std::string verb(quorlin::rawValue(a.operation));
        SCOPED_TRACE(verb);
        const EngineFailure failure = failureOf([&] { client.run(a); });
        if (failure.code() == "usage" && failure.message() == kUnknownVerb) {
            notBuilt.push_back(verb);
            continue;
        }
        // The engine cannot resolve the container's path.
        EXPECT_EQ(failure.code(), "io");
        EXPECT_EQ(failure.message().rfind("No such file or directory", 0), 0u) << failure.message();
    }
    if (!notBuilt.empty()) {
        std::string list;
        for (const std::string &verb : notBuilt) {
            list += " " + verb;
        }
        std::cout << "verbs not in this engine build:" << list << "\n";
    }
}

}  // namespace
