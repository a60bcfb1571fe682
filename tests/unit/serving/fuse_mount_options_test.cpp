// The one mapping of the service's mount options to FUSE's: what each
// record and each volume gives, that no name can add an option of its own,
// and that a word the runtime cannot read mounts nothing.
#include "fsruntime/serving.h"
#include "xqm/mount_options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The last path component comes back in kNamed behind "brimvale:", so the two literals must change
// together.
constexpr char kMountPoint[] = "/run/user/1000/quorlin/4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33";
// Compared as an exact string, so the order of these options counts as much as their presence.
const std::string kPrivate = "default_permissions,nosuid,nodev,noexec";
// Starts with a comma so that it can be appended straight to kPrivate.
const std::string kNamed =
    std::string(",fsname=brimvale:4a0f1c6e-2b7d-4f1e-9a55-0c2f7e9b1d33") + ",subtype=ext4";

// Goes through the real encoder, so the cases feed the mapping a word in the encoder's own format
// rather than one typed by hand.
std::string word(bool read_only, const std::string &volume_name) {
    bv_mount_options options;
    options.read_only = read_only;
    options.volume_name = volume_name;
    return bv_mount_options_encode(options);
}

TEST(FuseMountOptions, TheRecordAndTheVolumeGiveTheOptions) {
    // These strings need names: the table keeps only their c_str() pointers, which would dangle if
    // they came from temporaries.
    const std::string writable = word(false, "Data");
    const std::string read_only = word(true, "Data");
    const std::string hostile = word(false, "x,allow_other,suid\\,dev");
    // Either read-only source is enough to put "ro," in front, and both together still give it
    // once.
    const struct {
        const char *name;
        const char *mount_options;
        bool volume_read_only;
        std::string expected;
    } cases[] = {
        {"writable", writable.c_str(), false, kPrivate + kNamed},
        {"the record reads only", read_only.c_str(), false, "ro," + kPrivate + kNamed},
        {"the volume reads only", writable.c_str(), true, "ro," + kPrivate + kNamed},
        {"both read only", read_only.c_str(), true, "ro," + kPrivate + kNamed},
        // The volume name reaches no option, whatever it holds.
        {"a name with option syntax", hostile.c_str(), false, kPrivate + kNamed},
        {"a plain word", "Test", false, kPrivate + kNamed},
        {"a plain word with a comma", "a,allow_other", false, kPrivate + kNamed},
        {"a guest's missing word", nullptr, true, "ro," + kPrivate + kNamed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bv_fuse_volume volume{kMountPoint, "/tmp/a.sock", c.mount_options, "ext4",
                                    c.volume_read_only};
        // The filler text must be gone afterwards: a success replaces the string and does not
        // append to it.
        std::string options = "untouched";
        ASSERT_EQ(bv_fuse_mount_options(volume, &options), 0);
        EXPECT_EQ(options, c.expected);
    }
}

TEST(FuseMountOptions, WhatWouldBreakTheOptionSyntaxMountsNothing) {
    const std::string fine = word(false, "Data");
    // The last component alone is 500 characters; with the 39 of kPrivate, 17 for
    // ",fsname=brimvale:" and 13 for ",subtype=ext4" the list would come to 569.
    const std::string long_point = "/run/" + std::string(500, 'p');
    // Each row spoils one input and keeps the others valid, so a refusal points at that input. A
    // comma that is harmless in a plain word above is refused behind "--mount-options=".
    const struct {
        const char *name;
        const char *mount_point;
        const char *mount_options;
        const char *subtype;
    } cases[] = {
        {"an unreadable word", kMountPoint, "--mount-options=volname=a,ro", "ext4"},
        {"an unknown field", kMountPoint, "--mount-options=allow_other=1", "ext4"},
        {"a comma in the mount point", "/run/q/a,allow_other", fine.c_str(), "ext4"},
        {"a backslash in the mount point", "/run/q/a\\,dev", fine.c_str(), "ext4"},
        {"a comma in the subtype", kMountPoint, fine.c_str(), "ext4,suid"},
        {"a backslash in the subtype", kMountPoint, fine.c_str(), "ext4\\"},
        {"options past 511 characters", long_point.c_str(), fine.c_str(), "ext4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bv_fuse_volume volume{c.mount_point, "/tmp/a.sock", c.mount_options, c.subtype,
                                    false};
        // A refusal must leave the caller's string as it was, with no half-built list in it.
        std::string options = "untouched";
        EXPECT_EQ(bv_fuse_mount_options(volume, &options), -1);
        EXPECT_EQ(options, "untouched");
    }
}

}  // namespace
