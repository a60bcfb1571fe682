// The network engine commands: verify-network, verify-network-full and
// recover-network, each one engine operation on a container that lies on an
// SMB share.
#include <string>

#include "../credential_input.h"
#include "../output.h"
#include "../quorlin_command.h"
#include "quorlin/engine_client.h"
#include "quorlin/engine_failure.h"
#include "quorlin/network_source.h"

namespace quorlin::cli {

namespace {

const char *const kNetworkShape = "Expected SERVER SHARE PATH and a local output for recovery.";

// Runs one network operation from typed words to printed result. The order matters: the location
// and output checks come before the credential prompts, and prepareNetwork needs the secrets that
// dropPasswords then resets.
void runNetwork(const Invocation &in, NetworkOperation operation) {
    const bool recover = operation == NetworkOperation::recover;
    // words[0] is the command itself, so verifying needs 4 words (command, server, share, path)
    // and recovery 5, with the local output in words[4]. The later indexing relies on this check.
    if (in.words.size() != (recover ? 5u : 4u)) {
        throw EngineFailure("usage", kNetworkShape);
    }
    NetworkSource source{in.words[1], in.words[2], in.words[3], in.volumeID};
    // A bad location, or a local output the recovery could not write, is
    // refused before anyone is asked for credentials.
    source.validate();
    if (recover) {
        EngineClient::checkOutput(operation, in.words[4]);
    }

    CommandSecrets secrets;
    readNetworkCredentials(in.credentialsFromInput, secrets);

    NetworkOperationArguments arguments;
    arguments.operation = operation;
    arguments.source = std::move(source);
    if (recover) {
        arguments.output = in.words[4];
    }
    // These are views into secrets, not copies held by arguments, so secrets has to stay filled
    // until prepareNetwork has returned.
    arguments.user = secrets.user.view();
    arguments.domain = secrets.domain.view();
    arguments.networkPassword = secrets.networkPassword.view();
    arguments.password = secrets.password.view();
    arguments.systemKey = secrets.systemKey.view();

    const PreparedEngineOperation prepared = EngineClient().prepareNetwork(arguments);
    secrets.dropPasswords();
    const ContainerInfo info = QuorlinCommand::interruptible(
        [&](Cancellation *cancellation) { return prepared.run(cancellation); });

    if (in.json) {
        printJson(info.toJson());
        return;
    }
    // The wording follows the result, not the command: unless fullVerified is true the line says
    // "Quick check", and a container without a volume ID prints "unknown".
    printLine(std::string(info.fullVerified == true ? "Full verification" : "Quick check") +
              " passed. Volume ID: " + info.volumeID.value_or("unknown"));
    if (recover) {
        printLine("Verified local recovery copy: " + in.words[4] +
                  ". Check its files before removing the remote original.");
    }
}

}  // namespace

namespace commands {

void verifyNetwork(const Invocation &in) {
    runNetwork(in, NetworkOperation::verify);
}

void verifyNetworkFull(const Invocation &in) {
    runNetwork(in, NetworkOperation::verifyFull);
}

void recoverNetwork(const Invocation &in) {
    runNetwork(in, NetworkOperation::recover);
}

}  // namespace commands

}  // namespace quorlin::cli
