// Whole-file reads, atomic replacement and file failures for the kit's stores.
#include "kit_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "kit_system.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace quorlin::detail {

// Reads whole files, replaces files in one step and takes paths apart as text. System errors pass
// through fileFailure, which turns an errno value into an EngineFailure with the action and the
// path. writeAtomically relies on a fixed order: write a temporary file beside the target, flush
// it, rename it, then flush the directory. Until the rename succeeds the old file is untouched.
EngineFailure fileFailure(std::string_view action, const std::string &path, int error) {
    std::string message = "Cannot ";
    message += action;
    message += " \"" + path + "\": ";
    message += bv_strerror(bv_error_from_errno(error));
    message += ".";
    return EngineFailure("file", message);
}

// Starts at the descriptor's current position and leaves it open. A result longer than limit is
// the caller's sign that the file is too big, not an error raised here.
Bytes readAll(int fd, const std::string &path, std::optional<std::size_t> limit) {
    Bytes out;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fileFailure("read", path, errno);
        }
        if (n == 0) {
            return out;
        }
        out.insert(out.end(), chunk, chunk + n);
        if (limit && out.size() > *limit) {
            // A chunk can overshoot: with a limit of 100, a first read of 65536 bytes is cut to
            // 101.
            out.resize(*limit + 1);
            return out;
        }
    }
}

namespace {

std::string directoryOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // The root needs its own case, since "/a" would otherwise give an empty directory name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A random 12-digit hexadecimal tag for a temporary name.
std::string randomTag() {
    std::uint8_t bytes[6];
    if (!secureRandom(bytes)) {
        throw EngineFailure("file", "Cannot draw a temporary file name.");
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string tag;
    for (std::uint8_t b : bytes) {
        tag.push_back(kDigits[b >> 4]);
        tag.push_back(kDigits[b & 15]);
    }
    return tag;
}

}  // namespace

void writeAtomically(const std::string &path, std::span<const std::uint8_t> bytes) {
    const std::string directory = directoryOf(path);
    // The temporary file, the rename and the cleanup all go through this descriptor, so they stay
    // in one directory even if its path changes meanwhile. A rename is atomic only within one file
    // system.
    UniqueFd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        throw fileFailure("open the folder of", path, errno);
    }
    const std::string temporary = "." + baseOf(path) + "." + randomTag() + ".tmp";
    UniqueFd file(openat(dir.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        throw fileFailure("create a temporary file for", path, errno);
    }
    // Takes the error as an argument because closing and unlinking may change errno before the
    // message is built.
    auto discard = [&](int error, std::string_view action) {
        file.reset();
        unlinkat(dir.get(), temporary.c_str(), 0);
        return fileFailure(action, path, error);
    };
    // The mode given to openat is reduced by the umask; this sets exactly 0600.
    if (fchmod(file.get(), 0600) != 0) {
        throw discard(errno, "protect");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes sets no errno, so EIO stands in for it. A short write is no
        // failure: the loop goes on from done.
        if (n <= 0) {
            throw discard(n < 0 ? errno : EIO, "write");
        }
        done += static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (xqm_platform_sync(file.get()) != 0) {
        throw discard(errno, "write");
    }
    file.reset();
    if (renameat(dir.get(), temporary.c_str(), dir.get(), baseOf(path).c_str()) != 0) {
        const int error = errno;
        unlinkat(dir.get(), temporary.c_str(), 0);
        throw fileFailure("replace", path, error);
    }
    // The rename itself must survive a crash too.
    xqm_platform_sync(dir.get());
}

// Resolves "a//b/../c/" to "/a/c": the empty parts are skipped and ".." removes b. Where b is a
// symbolic link, the system itself could resolve that path elsewhere.
std::string normalizedAbsolute(const std::string &path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    std::string out;
    for (const std::string &part : parts) {
        out += "/" + part;
    }
    // No parts are left for an empty path, "/" or "..", and each of them gives the root.
    return out.empty() ? "/" : out;
}

std::string lastComponent(const std::string &path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace quorlin::detail
