// Process hardening, the boot identifier and socket naming for the kit's
// callers, failing with EngineFailure.
#pragma once

#include <string>

#include "quorlin/engine_failure.h"

namespace quorlin {

class RuntimeProtection {
  public:
    RuntimeProtection() = delete;

    // Ignores SIGPIPE, then disables core dumps (core-file limit 0 and the
    // process marked not dumpable). The app, the tool and the service call it
    // at start, before any credential is handled. Throws "protection".
    static void prepare();
    // Gives the desktop toolkit the user's private runtime folder (the
    // per-user temporary directory) when the session names none, so that it
    // makes nothing under /tmp. Call before the toolkit starts, while the
    // process has one thread. false when no private folder could be found;
    // the toolkit then chooses its own.
    static bool keepToolkitRuntimePrivate() noexcept;
    // The identifier of the current boot; throws "identity".
    static std::string bootIdentifier();
    // The effective path of a socket name (xqm_socket_name); throws "service".
    static std::string socketPath(const std::string &name);
    // The directory of the running executable, symbolic links resolved (the
    // programs and the documents installed with them sit there); empty when
    // it cannot be found.
    static std::string executableDirectory();
    // Detaches as a daemon: two forks, a new session, the working directory
    // "/" and the standard streams on the null device. false when a step
    // failed; the process that failed should then end at once.
    static bool detachAsDaemon() noexcept;
    // What adoptSessionBus() found.
    struct SessionBusAdoption {
        // 0 when the starting client handed over no address or the one it
        // handed over was taken; else why it was refused, as a project code:
        // -XQM_EINVAL not one socket file by a plain absolute path,
        // -XQM_EACCES the socket or a folder on its path is not the user's,
        // is a link or may be changed by others, -XQM_ENOENT no socket there,
        // -XQM_ENAMETOOLONG too long.
        int refused = 0;
        // Whether a bus was adopted (the handed-over one, or the runtime
        // folder's).
        bool adopted = false;
    };
    // Makes the user's session bus, as the platform checks it (the address
    // the starting client handed over, else the runtime folder's bus), the
    // one this process's D-Bus library connects to, or none: the mount
    // service reaches the keyring through it. Changes the environment, so
    // only a program's entry calls it, while the process has one thread.
    static SessionBusAdoption adoptSessionBus() noexcept;
};

}  // namespace quorlin
