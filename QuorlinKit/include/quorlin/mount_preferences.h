// Per-container mount options, the rule for volume names, and the clock
// values of a session's idle check.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/json.h"

struct bv_mount_options;

namespace quorlin {

struct MountPreferences {
    bool readOnly = true;
    // Unmount after this many seconds without reads; absent: never.
    std::optional<std::int64_t> idleSeconds;
    bool mountOnLogin = false;
    // Absent lets the service derive a name from the container's file name.
    std::optional<std::string> volumeLabel;
    // The options of the volume's mount that are stored under their own
    // keys (the JSON keys of the mount options table, xqm/mount_options.h),
    // by key: true or false for a flag, a string for a text. The service
    // hands them to the filesystem process as they are; absent ones keep the
    // table's defaults.
    std::map<std::string, Json> mountOptions;

    // Sets the fields of `options` (xqm/mount_options.h) that are stored
    // here; the others are left as they are.
    void applyMountOptions(bv_mount_options &options) const;

    // Throws EngineFailure "label", "writeLogin" or "idle", checked in that order.
    void validate() const;

    static MountPreferences fromJson(const Json &value);
    Json toJson() const;
    void writeFields(json::ObjectWriter &w) const;
    bool operator==(const MountPreferences &) const = default;
};

class MountNaming {
  public:
    MountNaming() = delete;

    // The file names of a session directory, refused as labels in any case.
    static const std::vector<std::string> &reservedNames();

    // 1 to 100 UTF-8 bytes, no leading ".", no surrounding white space or
    // newlines, no "/", ":" or "\", no control or format character, not a
    // reserved name (folded).
    static bool isValid(std::string_view name);

    // A volume name not in `used` (compared case-, diacritic- and
    // width-insensitively): the label, or a name derived from the
    // container's file name, followed by " (n)" from n = 2 when taken.
    static std::string unique(std::string_view sourcePath, const std::optional<std::string> &label,
                              const std::vector<std::string> &used);

    // Both texts folded under the rules above, then compared.
    static bool sameName(std::string_view a, std::string_view b);
};

// Continuous-clock seconds (xqm_continuous_seconds) of a session's idle check.
struct IdleDeadline {
    double baseline = 0;
    double retryAfter = 0;  // 0: the next automatic unmount may be tried at once
    // A read-only disk image's guest driver that keeps no activity record of
    // its own (the system's APFS driver), at the last look: its I/O counts
    // (bytes read, bytes written, reads, writes: bv_process_io), whose change
    // shows whether a program asked more of the volume than its free space;
    // none before the first look.
    std::optional<std::array<std::uint64_t, 4>> guestIo;

    bool operator==(const IdleDeadline &) const = default;
};

}  // namespace quorlin
