// The mount and mount-service commands: the session list, unmounting, and
// the status, restart and stop of the mount service, each one request of the
// mount client. Mounting itself still refuses before any credential is read.
#include <vector>

#include "../output.h"
#include "../quorlin_command.h"
#include "quorlin/engine_failure.h"
#include "quorlin/json.h"
#include "quorlin/mount_client.h"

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

// The session list of the mount commands: one sorted-key JSON array, or one
// line per session (and its Finder and message lines).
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
        printLine(session.id.text() + "  " + session.phase + "  " + session.path);
        if (session.phase == MountPhase::mounted) {
            printLine("  Finder: " + session.guestPath);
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
        throw EngineFailure("usage", kUnmountShape);
    }
    const std::vector<MountSession> remaining = MountClient().unmount(*id);
    if (in.json) {
        printSessions(remaining, true);
    } else {
        printLine("Unmounted.");
    }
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
