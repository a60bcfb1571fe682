// The mount and mount-service commands. This build carries no mount service:
// each command checks its own words as usual and then says so, before any
// credential is read.
#include "../quorlin_command.h"
#include "quorlin/engine_failure.h"
#include "quorlin/json.h"

namespace quorlin::cli {

namespace {

const char *const kNotInstalled =
    "The mount service is not installed. Mounting and session commands are not available in "
    "this build.";
const char *const kUnmountShape =
    "Use quorlin sessions to find the session UUID, then quorlin unmount UUID.";
const char *const kIncorrectArguments = "Incorrect arguments. Run brimvale --help.";
const char *const kNetworkShape = "Expected SERVER SHARE PATH and a local output for recovery.";

[[noreturn]] void notInstalled() {
    throw EngineFailure("service", kNotInstalled);
}

}  // namespace

namespace commands {

void serviceCommand(const Invocation & /*in*/) {
    notInstalled();
}

void unmount(const Invocation &in) {
    if (in.words.size() != 2 || !Uuid::parse(in.words[1])) {
        throw EngineFailure("usage", kUnmountShape);
    }
    notInstalled();
}

void mount(const Invocation &in) {
    if (in.words.size() != 2) {
        throw EngineFailure("usage", kIncorrectArguments);
    }
    notInstalled();
}

void mountNetwork(const Invocation &in) {
    if (in.words.size() != 4) {
        throw EngineFailure("usage", kNetworkShape);
    }
    notInstalled();
}

}  // namespace commands

}  // namespace quorlin::cli
