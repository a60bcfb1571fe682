// The mount and mount-service commands: mounting a container file or a
// network container, the session list, unmounting, and the status, restart
// and stop of the mount service, each through the mount client.
#include <algorithm>
#include <string>
#include <vector>

#include "../credential_input.h"
#include "../output.h"
#include "../quorlin_command.h"
#include "quorlin/engine_failure.h"
#include "quorlin/json.h"
#include "quorlin/mount_client.h"

namespace quorlin::cli {

namespace {

const char *const kUnmountShape =
    "Use {tool} sessions to find the session UUID, then {tool} unmount UUID.";
const char *const kFindSession = "Use {tool} sessions to find the session UUID.";
const char *const kIncorrectArguments = "Incorrect arguments. Run {tool} --help.";
const char *const kNetworkShape = "Expected SERVER SHARE PATH and a local output for recovery.";
// Where the service's partition refusal sends the desktop app's user, and
// where the tool's user chooses the partition instead.
const char *const kAppPartitionPlace = " Choose a partition number in Advanced,";
const char *const kToolPartitionPlace = " Choose a partition number with --partition,";

// Runs a prepared mount; a refusal that sends the user to the desktop app's
// Advanced settings for a partition names the tool's option instead.
template <class Run>
std::vector<MountSession> runMount(Run &&run) {
    try {
        return run();
    } catch (const EngineFailure &failure) {
        std::string message = failure.message();
        const std::size_t at = message.find(kAppPartitionPlace);
        if (failure.code() != "partition" || at == std::string::npos) {
            throw;
        }
        message.replace(at, std::string_view(kAppPartitionPlace).size(), kToolPartitionPlace);
        throw EngineFailure(failure.code(), message);
    }
}

// The session list of the mount commands: one sorted-key JSON array, or one
// line per session (and its file-manager and message lines).
void printSessions(const std::vector<MountSession> &sessions, bool json) {
    if (json) {
        Json list = Json::array();
        for (const MountSession &session : sessions) {
            list.push_back(session.toJson());
        }
        printJson(list);
        return;
    }
    if (sessions.empty()) {
        printLine("No mounted containers.");
        return;
    }
    for (const MountSession &session : sessions) {
        printLine(session.id.text() + "  " + mountPhaseName(session.phase) + "  " + session.path);
        if (session.phase == MountPhase::mounted) {
            printLine("  File manager: " + session.guestPath);
        }
        if (session.message) {
            printLine("  " + *session.message);
        }
    }
}

void printStatus(const MountStatus &status, bool json) {
    if (json) {
        printJson(status.toJson());
        return;
    }
    printLine(std::string("Mount service: ") +
              (status.serviceUpdateAvailable ? "update available" : "current"));
    printLine(status.canRestartService
                  ? "Service can restart."
                  : "Unmount containers and finish recovery before restarting the service.");
    for (const std::string &warning : status.warnings) {
        printLine(warning);
    }
}

}  // namespace

namespace commands {

void sessions(const Invocation &in) {
    printSessions(MountClient().sessions(), in.json);
}

void stopService(const Invocation &in) {
    MountClient().stopService();
    if (in.json) {
        printLine(R"({"stopped":true})");
    } else {
        printLine("Mount service stopped.");
    }
}

void serviceStatus(const Invocation &in) {
    printStatus(MountClient().status(), in.json);
}

void restartService(const Invocation &in) {
    printStatus(MountClient().restartService(), in.json);
}

void unmount(const Invocation &in) {
    const std::optional<Uuid> id =
        in.words.size() == 2 ? Uuid::parse(in.words[1]) : std::optional<Uuid>();
    if (!id) {
        throw EngineFailure("usage", toolText(kUnmountShape));
    }
    const MountClient client;
    // The service answers an unmount of a session it does not hold as done
    // (the app's list may be older than a session's end); the tool's user
    // named this one.
    const std::vector<MountSession> before = client.sessions();
    if (std::none_of(before.begin(), before.end(),
                     [&](const MountSession &session) { return session.id == *id; })) {
        throw EngineFailure(
            "session", "There is no mount session " + in.words[1] + ". " + toolText(kFindSession));
    }
    const std::vector<MountSession> remaining = client.unmount(*id);
    if (in.json) {
        printSessions(remaining, true);
    } else {
        printLine("Unmounted.");
    }
}

void mount(const Invocation &in) {
    if (in.words.size() != 2) {
        throw EngineFailure("usage", toolText(kIncorrectArguments));
    }
    // What the service and its worker check of the file and the request
    // without a secret is refused before anyone is asked for the password.
    MountClient::checkContainer(in.words[1]);
    MountClient::checkAccess(in.mountPreferences(), in.partition);
    if (in.experimentalWrite) {
        MountClient::checkWritableContainer(in.words[1]);
    }
    CommandSecrets secrets;
    readContainerPassword(in.passwordFromInput, secrets);
    if (in.portableKeyfile) {
        readExistingKeyfile(secrets);
    }
    const PreparedMountOperation prepared = MountClient().prepareMount(
        in.words[1], secrets.password.view(), "", CredentialRequest::kAutomaticAlgorithm,
        in.partition, in.mountPreferences(), std::nullopt, false, secrets.keyfileBytes());
    secrets.dropPasswords();
    // Not cancellable: once sent, a local mount runs to its end.
    printSessions(runMount([&] { return prepared.run(); }), in.json);
}

void mountNetwork(const Invocation &in) {
    if (in.words.size() != 4) {
        throw EngineFailure("usage", kNetworkShape);
    }
    const NetworkSource source{in.words[1], in.words[2], in.words[3], in.volumeID};
    // A bad location or access is refused before anyone is asked for
    // credentials.
    source.validate();
    MountClient::checkAccess(in.mountPreferences(), in.partition);
    CommandSecrets secrets;
    readNetworkCredentials(in.credentialsFromInput, secrets);
    const PreparedMountOperation prepared = MountClient().prepareMount(
        source, secrets.user.view(), secrets.domain.view(), secrets.networkPassword.view(),
        secrets.password.view(), secrets.systemKey.view(), in.partition, in.mountPreferences());
    secrets.dropPasswords();
    const std::vector<MountSession> sessions = runMount([&] {
        return QuorlinCommand::interruptible(
            [&](Cancellation *cancellation) { return prepared.run(cancellation); });
    });
    printSessions(sessions, in.json);
}

}  // namespace commands

}  // namespace quorlin::cli
