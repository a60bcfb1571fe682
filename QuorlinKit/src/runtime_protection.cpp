// The kit's wrappers of process hardening, the boot identifier, socket naming
// and the session bus a program adopts.
#include "quorlin/runtime_protection.h"

#include <csignal>

#include "kit_system.h"
#include "platform/hardening.h"
#include "platform/process_info.h"
#include "platform/session_bus.h"
#include "platform/user_dirs.h"
#include "runtime/runtime.h"

namespace quorlin {

// Turns the platform layer's status codes into exceptions or result flags for the program.
// Preparing the process ignores SIGPIPE, so that a write to a closed peer fails with EPIPE instead
// of ending the process, and then throws if the secrets protection is refused. The boot identifier
// and the socket path also throw on failure, while the noexcept steps report it in their result
// and leave the decision to the caller.
void RuntimeProtection::prepare() {
    signal(SIGPIPE, SIG_IGN);
    if (bv_protect_secret_process() != 0) {
        throw EngineFailure("protection",
                            "Could not disable core dumps. Brimvale will not accept credentials.");
    }
}

bool RuntimeProtection::keepToolkitRuntimePrivate() noexcept {
    return bv_toolkit_runtime_dir() == 0;
}

std::string RuntimeProtection::bootIdentifier() {
    char id[128] = {};
    // An empty identifier counts as a failure too, because a login record built from it could not
    // tell one boot from another.
    if (bv_boot_id(id, sizeof id) != 0 || id[0] == '\0') {
        throw EngineFailure("identity",
                            "Cannot identify this Linux boot. The operation was stopped.");
    }
    return id;
}

std::string RuntimeProtection::socketPath(const std::string &name) {
    char path[1024] = {};
    if (xqm_socket_name(name.c_str(), path, sizeof path) != 0) {
        throw EngineFailure("service", "Cannot prepare the private service socket.");
    }
    return path;
}

std::string RuntimeProtection::executableDirectory() {
    return detail::executableDirectory();
}

bool RuntimeProtection::detachAsDaemon() noexcept {
    return xqm_background() == 0;
}

RuntimeProtection::SessionBusAdoption RuntimeProtection::adoptSessionBus() noexcept {
    SessionBusAdoption adoption;
    adoption.adopted = bv_session_bus_adopt(&adoption.refused) == 0;
    return adoption;
}

}  // namespace quorlin
