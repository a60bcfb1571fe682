// The options of a volume's FUSE mount that the mount service decides: one
// record, one table of its fields, and one word that carries the record from
// the service through the mount worker (which forwards it unread) to the
// filesystem process, where the runtime maps it to FUSE options.
//
// The word: "--mount-options=" followed by NAME=VALUE fields joined by "&",
// every byte of a value outside A-Z, a-z, 0-9, "-", ".", "_" and "~" written
// as "%" and two upper-case hexadecimal digits, so that no value can add a
// field or an option. Flags are "0" or "1". A word without that beginning is
// the earlier form: the volume name alone, every other field at its default.
//
// An option is added here (a member and its row) and in the runtime's
// mapping (fsruntime/serving.h: bv_fuse_mount_options). A row with a JSON key
// is stored under that key in the mount preferences and travels from there
// unchanged; a row without one is filled in by the service.
#pragma once

#include <string>

struct bv_mount_options {
    // The session reads only: the volume mounts read-only. The filesystem
    // process mounts read-only whenever its device is, whatever this says.
    bool read_only = false;
    // The name the service chose for the volume.
    std::string volume_name;

    bool operator==(const bv_mount_options &) const = default;
};

// One field of the record: its name in the word, the mount preference that
// stores it (null when the service fills it in), and the member, a flag or a
// text (exactly one of the two set).
struct bv_mount_option_field {
    const char *name;
    const char *json_key;
    bool bv_mount_options::*flag;
    std::string bv_mount_options::*text;
};

// clang-format off
inline constexpr bv_mount_option_field kMountOptionFields[] = {
    // name, JSON key, flag, text
    {"ro",      nullptr, &bv_mount_options::read_only, nullptr},
    {"volname", nullptr, nullptr,                      &bv_mount_options::volume_name},
};
// clang-format on

inline constexpr char kMountOptionsPrefix[] = "--mount-options=";

// The word of a record: every field, in the table's order.
std::string bv_mount_options_encode(const bv_mount_options &options);

// Reads a word into `out`: true, or false (with `out` unspecified) for a word
// that begins with the prefix but is not made as above: an unknown or
// repeated field, a field without "=", a bad or NUL escape, a byte that
// should have been escaped, or a flag other than "0" and "1". Fields the word
// leaves out keep their defaults.
bool bv_mount_options_decode(const char *word, bv_mount_options *out);
