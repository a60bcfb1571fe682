// The service build fingerprint and the service identity record.
#include "quorlin/service_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <variant>

#include "kit_files.h"
#include "platform/digest.h"
#include "platform/executable.h"

namespace quorlin {

MountServiceInfo MountServiceInfo::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    MountServiceInfo info;
    info.instance = r.required<Uuid>("instance");
    info.pid = r.required<std::int32_t>("pid");
    info.start = r.required<std::uint64_t>("start");
    info.path = r.required<std::string>("path");
    info.build = r.required<std::string>("build");
    info.canRestart = r.required<bool>("canRestart");
    return info;
}

Json MountServiceInfo::toJson() const {
    json::ObjectWriter w;
    w.required("instance", instance);
    w.required("pid", pid);
    w.required("start", start);
    w.required("path", path);
    w.required("build", build);
    w.required("canRestart", canRestart);
    return w.take();
}

namespace {

// Beside the service and the mount worker, the files that join the
// fingerprint only when they exist, in this order. The design's SMB library
// is linked from the system here and therefore not part of a build.
constexpr const char *kOptionalNeighbours[] = {
    "quorlin-engine",
    "quorlin-exfat-worker",
    "quorlin-apfs-worker",
    "quorlin-apfs-guard",
    "quorlin-ext4-worker",
    "quorlin-ntfs-worker",
    "quorlin-exfat-worker-filesystem",
    "quorlin-ext4-worker-filesystem",
    "quorlin-ntfs-worker-filesystem",
};

struct StreamDeleter {
    void operator()(bv_sha256_stream *s) const noexcept { bv_sha256_free(s); }
};

std::string directoryOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string join(const std::string &directory, const char *name) {
    return directory == "/" ? "/" + std::string(name) : directory + "/" + name;
}

// Feeds the whole content of one file. A missing optional file contributes
// nothing; everything else that cannot be read fails the fingerprint.
void feedFile(bv_sha256_stream *stream, const std::string &path, bool optional) {
    detail::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (optional && errno == ENOENT) {
            return;
        }
        throw detail::fileFailure("read", path, errno);
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        throw detail::fileFailure("read", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        throw detail::fileFailure("read", path, EISDIR);
    }
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw detail::fileFailure("read", path, errno);
        }
        if (n == 0) {
            return;
        }
        if (bv_sha256_feed(stream, chunk, static_cast<size_t>(n)) != 0) {
            throw EngineFailure("file", "Cannot compute the build fingerprint.");
        }
    }
}

std::string resolvedExecutableDirectory() {
    char buffer[PATH_MAX + 1];
    if (xqm_platform_executable(buffer, sizeof buffer) <= 0) {
        throw detail::fileFailure("find", "the running program", errno);
    }
    const std::string directory = directoryOf(buffer);
    char resolved[PATH_MAX];
    if (realpath(directory.c_str(), resolved) == nullptr) {
        throw detail::fileFailure("resolve", directory, errno);
    }
    return resolved;
}

}  // namespace

std::string ServiceBuild::fingerprint(const std::string &service) {
    bv_sha256_stream *raw = nullptr;
    if (bv_sha256_begin(&raw) != 0) {
        throw EngineFailure("file", "Cannot compute the build fingerprint.");
    }
    std::unique_ptr<bv_sha256_stream, StreamDeleter> stream(raw);
    const std::string directory = directoryOf(service);
    feedFile(stream.get(), service, false);
    feedFile(stream.get(), join(directory, "quorlin-mount-worker"), false);
    for (const char *name : kOptionalNeighbours) {
        feedFile(stream.get(), join(directory, name), true);
    }
    std::uint8_t digest[32];
    if (bv_sha256_finish(stream.get(), digest) != 0) {
        throw EngineFailure("file", "Cannot compute the build fingerprint.");
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t b : digest) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

std::string ServiceBuild::runningServicePath() {
    return join(resolvedExecutableDirectory(), "quorlin-service");
}

namespace {

// The outcome of a process-wide computation: a value or the failure.
using Outcome = std::variant<std::string, EngineFailure>;

const std::string &valueOrThrow(const Outcome &outcome) {
    if (const auto *failure = std::get_if<EngineFailure>(&outcome)) {
        throw *failure;
    }
    return std::get<std::string>(outcome);
}

}  // namespace

const std::string &ServiceBuild::bundledService() {
    // Process-wide by design: the location of this build's service is fixed
    // for the life of the process.
    static const Outcome service = []() -> Outcome {
        try {
            return runningServicePath();
        } catch (const EngineFailure &failure) {
            return failure;
        }
    }();
    return valueOrThrow(service);
}

const std::string &ServiceBuild::bundledFingerprint() {
    // Process-wide by design: computed once, a failure is reported again to
    // every later caller without a new attempt.
    static const Outcome build = []() -> Outcome {
        try {
            return fingerprint(bundledService());
        } catch (const EngineFailure &failure) {
            return failure;
        }
    }();
    return valueOrThrow(build);
}

}  // namespace quorlin
