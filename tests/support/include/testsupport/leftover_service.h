// Ends a mount service that a test started through a client and left
// running, found by the pid file in its runtime directory.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// SIGKILL to the pid of `runtime`/service.pid, but only while that pid still
// runs `program`: the file outlives a stopped service, and its pid may have
// been reused by then. The service is not dumpable, so only the superuser
// reads its executable's link; any other user knows it by its command line,
// "<program> --daemon|--foreground <runtime>".
inline void killLeftoverService(const std::string &runtime, const std::string &program) {
    std::ifstream file(runtime + "/service.pid");
    pid_t pid = 0;
    if (!(file >> pid) || pid <= 0) {
        return;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    const std::filesystem::path running = std::filesystem::read_symlink(proc + "/exe", error);
    if (!error) {
        if (running == std::filesystem::path(program)) {
            kill(pid, SIGKILL);
        }
        return;
    }
    std::ifstream commandLine(proc + "/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(commandLine, argument, '\0');) {
        arguments.push_back(argument);
    }
    if (arguments.size() == 3 && arguments[0] == program &&
        (arguments[1] == "--daemon" || arguments[1] == "--foreground") && arguments[2] == runtime) {
        kill(pid, SIGKILL);
    }
}

}  // namespace testsupport
