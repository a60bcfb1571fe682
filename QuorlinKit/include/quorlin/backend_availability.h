// Whether FUSE 3 is installed and in a state that mounting can rely on,
// judged from the file tree alone, without running anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin {

// Computed afresh by every call of current(); nothing is cached.
struct BackendAvailability {
    // The libfuse 3 shared library was found.
    bool installed = false;
    // The version in the name of the file the library resolves to
    // ("libfuse3.so.3.14.0" gives "3.14.0"), when it has one.
    std::optional<std::string> version;
    // The components that failed their check, as paths under the root given
    // to current(), in the order of components().
    std::vector<std::string> missingComponents;

    // The FUSE device, the setuid mount helper and the library, relative to
    // the root of the file tree.
    static const std::array<std::string, 3> &components();
    // The oldest libfuse 3 that the filesystem programs are built and
    // tested against.
    static constexpr std::string_view minimumVersion = "3.14.0";

    // Inspects the file tree under `root` ("/" in use; tests pass a tree of
    // their own): the library and its version, then each component:
    //   /dev/fuse            a character device;
    //   /usr/bin/fusermount3 a regular file owned by the superuser with the
    //                        setuid bit, on a trusted root path;
    //   the libfuse 3 library on a trusted root path.
    // Never fails: what cannot be read counts as absent or missing.
    static BackendAvailability current(const std::string &root = "/");

    // "3.14.0" gives {3, 14, 0}; "3.14" and "3" are filled with zeros. None
    // for an empty part, a part with anything but ASCII digits, more than
    // three parts, or a part beyond a signed 64-bit number.
    static std::optional<std::array<std::int64_t, 3>> versionComponents(std::string_view text);

    bool supportsMounting() const;
    // What the user should do, or none when mounting is supported.
    std::optional<std::string> setupIssue() const;
    // Every reason that stands between this installation and a qualified
    // mounting backend, never empty: "fuseNotInstalled" or
    // "fuseVersionUnsupported", then "fuseComponentsMissing", then always
    // "backendNotQualified". Reported only; mounting is refused through
    // setupIssue() alone.
    std::vector<std::string> mountingBlockers() const;

    bool operator==(const BackendAvailability &) const = default;
};

}  // namespace quorlin
