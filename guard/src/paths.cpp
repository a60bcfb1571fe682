// The path walk below the backing directory.
#include "paths.h"

#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>

int parent(int root, const char *path, char name[kGuardNameMax]) {
    if (path == nullptr || path[0] != '/') {
        return -XQM_EINVAL;
    }
    // Too long is what Linux programs expect to hear for a name or a path
    // past the limits, as every other volume answers.
    if (std::strlen(path) >= kGuardPathMax) {
        return -XQM_ENAMETOOLONG;
    }
    bv_unique_fd directory(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!directory) {
        return -bv_last_error();
    }
    std::string_view rest(path + 1);
    std::string_view last;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty()) {
            continue;
        }
        if (component == "." || component == "..") {
            return -XQM_EINVAL;
        }
        if (component.size() >= kGuardNameMax) {
            return -XQM_ENAMETOOLONG;
        }
        if (!last.empty()) {
            // The component before this one is a directory to step into.
            char step[kGuardNameMax];
            std::memcpy(step, last.data(), last.size());
            step[last.size()] = '\0';
            bv_unique_fd next(
                openat(directory.get(), step, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
            if (!next) {
                return -bv_last_error();
            }
            directory = std::move(next);
        }
        last = component;
    }
    if (last.empty()) {
        std::memcpy(name, ".", 2);
    } else {
        std::memcpy(name, last.data(), last.size());
        name[last.size()] = '\0';
    }
    return directory.release();
}
