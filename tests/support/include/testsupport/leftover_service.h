// Ends a mount service that a test started through a client and left
// running, found by the pid file in its runtime directory.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testsupport {

// SIGKILL to the pid of `runtime`/service.pid, but only while that pid still
// runs `program`: the file outlives a stopped service, and its pid may have
// been reused by then.
inline void killLeftoverService(const std::string &runtime, const std::string &program) {
    std::ifstream file(runtime + "/service.pid");
    pid_t pid = 0;
    if (!(file >> pid) || pid <= 0) {
        return;
    }
    std::error_code error;
    const std::filesystem::path running =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && running == std::filesystem::path(program)) {
        kill(pid, SIGKILL);
    }
}

}  // namespace testsupport
