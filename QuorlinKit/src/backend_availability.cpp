// FUSE availability from the file tree: the libfuse 3 library and its
// version, the FUSE device and the setuid mount helper.
#include "quorlin/backend_availability.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "runtime/runtime.h"

#ifndef BV_LIBRARY_ARCHITECTURE
// The value must stay a string literal, because components() joins it to its neighbouring path
// pieces at compile time.
#define BV_LIBRARY_ARCHITECTURE "x86_64-linux-gnu"
#endif

namespace quorlin {

namespace {

// Compared element by element as numbers, so 3.9.7 is below the minimum although "9" sorts after
// "14" as text.
constexpr std::array<std::int64_t, 3> kMinimum{3, 14, 0};
constexpr std::string_view kLibraryPrefix = "libfuse3.so.";

// Places an absolute path below another root. One trailing slash is dropped from the root, so
// "/mnt/" and "/dev/fuse" give "/mnt/dev/fuse"; an empty root or "/" leaves the path as it is.
std::string under(const std::string &root, const std::string &path) {
    if (root.empty() || root == "/") {
        return path;
    }
    return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

// lstat does not follow links, so a symbolic link that points to a device does not count as one.
bool characterDevice(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The mount helper must stay the superuser's setuid program: the kernel
// trusts it to mount for unprivileged users.
bool setuidHelper(const std::string &path) {
    struct stat st {};
    // stat follows links, so type, owner and setuid bit are those of the final target.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & S_ISUID) == 0) {
        return false;
    }
    return xqm_trusted_root_path(path.c_str()) == 1;
}

bool trustedFile(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           xqm_trusted_root_path(path.c_str()) == 1;
}

}  // namespace

// The order is a contract: current() picks the device as element 0, the helper as 1 and the
// library as 2.
const std::array<std::string, 3> &BackendAvailability::components() {
    static const std::array<std::string, 3> paths{
        "/dev/fuse",
        "/usr/bin/fusermount3",
        "/usr/lib/" BV_LIBRARY_ARCHITECTURE "/libfuse3.so.3",
    };
    return paths;
}

// Presence, version and completeness are gathered independently. A library that exists but fails
// trustedFile leaves `installed` true and is still listed as missing, while an absent one is both
// not installed and missing.
BackendAvailability BackendAvailability::current(const std::string &root) {
    BackendAvailability availability;
    const std::string library = under(root, components()[2]);
    char resolved[PATH_MAX];
    struct stat st {};
    // realpath has to run first, since it fills the buffer that stat and the version parsing read.
    if (realpath(library.c_str(), resolved) != nullptr && stat(resolved, &st) == 0 &&
        S_ISREG(st.st_mode)) {
        availability.installed = true;
        std::string_view name(resolved);
        name.remove_prefix(name.rfind('/') + 1);
        // The version comes from the name of the resolved file: "libfuse3.so.3.14.0" yields
        // "3.14.0". A library that is no link resolves to "libfuse3.so.3" and yields just "3",
        // which later reads as 3.0.0 and is too old.
        if (name.starts_with(kLibraryPrefix) && name.size() > kLibraryPrefix.size()) {
            availability.version = std::string(name.substr(kLibraryPrefix.size()));
        }
    }
    const std::string device = under(root, components()[0]);
    if (!characterDevice(device)) {
        availability.missingComponents.push_back(device);
    }
    const std::string helper = under(root, components()[1]);
    if (!setuidHelper(helper)) {
        availability.missingComponents.push_back(helper);
    }
    if (!trustedFile(library)) {
        availability.missingComponents.push_back(library);
    }
    return availability;
}

// Accepts one to three dotted decimal numbers and fills absent ones with zero, so "3.14" becomes
// {3, 14, 0}. Empty text, "3..1", "3.14.", "3.14-rc1" and a fourth number give no value.
std::optional<std::array<std::int64_t, 3>> BackendAvailability::versionComponents(
    std::string_view text) {
    std::array<std::int64_t, 3> parts{0, 0, 0};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Testing the count before the digits keeps a fourth part from being written past the end
        // of the array.
        if (count == 3 || part.empty()) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            // Checks before multiplying, so the sum cannot overflow: after 922337203685477580 a
            // digit 7 still fits and gives INT64_MAX, while an 8 is refused.
            if (value > (INT64_MAX - (c - '0')) / 10) {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        parts[count++] = value;
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

namespace {

// An unknown version and one that does not parse both count as unsupported.
bool versionSupported(const std::optional<std::string> &version) {
    if (!version) {
        return false;
    }
    const auto parts = BackendAvailability::versionComponents(*version);
    return parts && *parts >= kMinimum;
}

}  // namespace

// Looks only at the FUSE installation, so it can be true while mountingBlockers() still names a
// blocker.
bool BackendAvailability::supportsMounting() const {
    return installed && versionSupported(version) && missingComponents.empty();
}

// Reports one issue, the most basic first: a missing library hides a version problem, which in
// turn hides missing components.
std::optional<std::string> BackendAvailability::setupIssue() const {
    if (!installed) {
        return "Install FUSE 3 (the fuse3 package) to mount containers in the file manager.";
    }
    if (!versionSupported(version)) {
        return "Update FUSE 3 to mount containers in the file manager.";
    }
    if (!missingComponents.empty()) {
        return "The FUSE installation is incomplete. Reinstall the fuse3 package before mounting.";
    }
    return std::nullopt;
}

// Unlike setupIssue(), this collects the blockers side by side; only the first two exclude each
// other, as a version matters only once the library is found. The list is never empty because of
// the last entry.
std::vector<std::string> BackendAvailability::mountingBlockers() const {
    std::vector<std::string> blockers;
    if (!installed) {
        blockers.emplace_back("fuseNotInstalled");
    } else if (!versionSupported(version)) {
        blockers.emplace_back("fuseVersionUnsupported");
    }
    if (!missingComponents.empty()) {
        blockers.emplace_back("fuseComponentsMissing");
    }
    // The writing backends are still experimental: no FUSE version counts
    // as qualified yet.
    blockers.emplace_back("backendNotQualified");
    return blockers;
}

}  // namespace quorlin
