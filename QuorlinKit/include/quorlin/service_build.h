// The build fingerprint of a mount service and its neighbours, and the
// identity of a running service instance.
#pragma once

#include <cstdint>
#include <string>

#include "quorlin/json.h"

namespace quorlin {

// Who answers on the control socket: a random instance drawn at each start,
// the process (pid and start time), the executable and its fingerprint, and
// whether it could be replaced at the moment the reply was built.
struct MountServiceInfo {
    Uuid instance;
    std::int32_t pid = 0;
    std::uint64_t start = 0;
    std::string path;
    std::string build;
    bool canRestart = false;

    // All six keys are required.
    static MountServiceInfo fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const MountServiceInfo &) const = default;
};

class ServiceBuild {
  public:
    ServiceBuild() = delete;

    // 64 lower-case hexadecimal digits: SHA-256 over the contents of the
    // service file, "quorlin-mount-worker" beside it and, where they exist,
    // the engine, the workers, the guard and the filesystem processes beside
    // it, concatenated in a fixed order. Throws "file" when a required file,
    // or an optional one that exists, cannot be read.
    static std::string fingerprint(const std::string &service);

    // "quorlin-service" in the directory of the running executable (its own
    // path from the system, links resolved), where every program of one
    // build lands. Computed once per process; throws "file" when the
    // executable's path cannot be found, again on every call.
    static const std::string &bundledService();

    // fingerprint(bundledService()), computed once per process; a failure is
    // recorded and thrown again to every later caller without a new attempt.
    static const std::string &bundledFingerprint();

    // The path a service reports as its own: the directory of its running
    // executable with links resolved, then "quorlin-service".
    static std::string runningServicePath();
};

}  // namespace quorlin
