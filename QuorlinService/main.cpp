// quorlin-service: the command line, detaching, hardening, and the exit
// status and fatal message of the per-user mount service.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "quorlin/engine_failure.h"
#include "quorlin/runtime_protection.h"
#include "quorlin/service/finder_volumes.h"
#include "quorlin/service/mount_service.h"

namespace {

// Exit statuses: 0 when the loop ended or another instance serves the
// directory, 1 for a failure (its message on standard error; nothing when
// detaching failed), 2 for any other command line (nothing printed).
constexpr int kFailure = 1;
constexpr int kUsage = 2;

enum class Mode { finderSync, daemon, foreground };

void printFatal(const std::string &message) {
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
}

}  // namespace

int main(int argc, char **argv) {
    Mode mode;
    std::string directory;
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && first == "--finder-sync") {
        mode = Mode::finderSync;
    } else if (argc == 3 && (first == "--daemon" || first == "--foreground") &&
               argv[2][0] != '\0') {
        mode = first == "--daemon" ? Mode::daemon : Mode::foreground;
        directory = argv[2];
    } else {
        return kUsage;
    }

    if (mode == Mode::daemon && !quorlin::RuntimeProtection::detachAsDaemon()) {
        // Whichever process failed to detach ends; its streams may already
        // be gone, so nothing is printed.
        _exit(kFailure);
    }
    quorlin::RuntimeProtection::SessionBusAdoption bus;
    if (mode != Mode::finderSync) {
        // Still one thread: the keyring's bus is settled before anything
        // could read the environment.
        bus = quorlin::RuntimeProtection::adoptSessionBus();
    }
    try {
        quorlin::RuntimeProtection::prepare();
        if (mode == Mode::finderSync) {
            quorlin::FinderVolumeHelper::run(STDIN_FILENO);
            return 0;
        }
        // In daemon mode a relative directory is taken from "/", where the
        // daemon now works.
        quorlin::MountService service(directory);
        service.noteSessionBus(bus);
        service.run();
        return 0;
    } catch (const std::exception &error) {
        printFatal(error.what());
        return kFailure;
    } catch (...) {
        printFatal("The mount service failed.");
        return kFailure;
    }
}
