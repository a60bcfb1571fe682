// TEMPORARY: direct system calls until the platform layer's random, locality
// and executable-path services land.
#include "kit_system.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/random.h"

namespace quorlin::detail {

bool secureRandom(std::span<std::uint8_t> buffer) noexcept {
    return bv_random_bytes(buffer.data(), buffer.size()) == 0;
}

bool onLocalStorage(int descriptor) noexcept {
    struct statfs st {};
    if (fstatfs(descriptor, &st) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0x6969:      // NFS
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x517B:      // SMB
            return false;
        default:
            return true;
    }
}

std::string executableDirectory() {
    char buffer[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) {
        return {};
    }
    std::string path(buffer, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace quorlin::detail
