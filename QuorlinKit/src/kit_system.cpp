// The kit's seam to the platform layer's random, locality, executable-path and
// child-process services.
#include "kit_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "platform/executable.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace quorlin::detail {

bool secureRandom(std::span<std::uint8_t> buffer) noexcept {
    return bv_random_bytes(buffer.data(), buffer.size()) == 0;
}

bool onLocalStorage(int descriptor) noexcept {
    return xqm_platform_local_storage(descriptor) == 0;
}

std::string executableDirectory() {
    char buffer[PATH_MAX + 1];
    if (xqm_platform_executable(buffer, sizeof buffer) <= 0) {
        return {};
    }
    std::string path(buffer);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return path.substr(0, slash == 0 ? 1 : slash);
}

bool isExecutableFile(const std::string &path) noexcept {
    struct stat status {};
    if (path.empty() || stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    return access(path.c_str(), X_OK) == 0;
}

void reapWhenEnded(bv_child child) noexcept {
    try {
        std::thread([child]() mutable {
            bv_child_wait(&child, -1, nullptr);
            bv_child_release(&child);
        }).detach();
    } catch (...) {
        // No thread: the child stays a zombie once it ends, which costs a
        // process table entry and nothing else.
        bv_child_release(&child);
    }
}

}  // namespace quorlin::detail
