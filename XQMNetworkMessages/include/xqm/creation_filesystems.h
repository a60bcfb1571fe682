// The guest filesystems the engine's create verb formats, as its command line
// names them, with the smallest size each formatter makes a valid volume at,
// and the texts of the refusals that follow from them. The engine judges a
// creation by them; a client checks the same words before it asks anyone for
// a new password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct bv_creation_filesystem {
    const char *name;          // the word of the create verb's command line
    const char *display_name;  // as the user reads it in messages
    uint64_t minimum_mib;      // below it the formatter makes no valid volume
};

// The smallest whole-MiB images each formatter accepts with the engine's
// arguments, found by running it on growing images:
// - FAT32 needs 65525 clusters; with the 512-byte clusters mkfs.fat picks for
//   small images, 32 MiB gives 64496 and 33 MiB the first valid count
//   (below that mkfs.fat only warns, and its volume is no valid FAT32).
// - mkfs.exfat aligns the cluster heap to a 1 MiB boundary and refuses 1 and
//   2 MiB ("boundary alignment is too big").
// - mkapfs refuses containers under 128 MiB.
// - mke2fs makes a volume at 1 MiB (without a journal below 8 MiB).
// - mkntfs counts a 1 MiB image as 1023 KiB and refuses it as under its 1 MiB
//   minimum.
inline constexpr bv_creation_filesystem kCreationFilesystems[] = {
    {"fat32", "FAT32", 33}, {"exfat", "exFAT", 3}, {"apfs", "APFS", 128},
    {"ext4", "ext4", 1},    {"ntfs", "NTFS", 2},
};

// The row of a create verb's filesystem word (exact, case-sensitive), or null.
constexpr const bv_creation_filesystem *bv_creation_filesystem_named(std::string_view name) {
    for (const bv_creation_filesystem &filesystem : kCreationFilesystems) {
        if (name == filesystem.name) {
            return &filesystem;
        }
    }
    return nullptr;
}

// The refusal of an unknown filesystem, a size of 0 or a label the
// filesystem cannot carry (code "creation").
inline constexpr char kCreationRequestInvalid[] =
    "Choose FAT32, exFAT, APFS, ext4, or NTFS, a positive whole size in MiB, and a valid volume "
    "name.";

// The refusal of a size below the filesystem's minimum (code "creation"):
// "<display name> needs a size of at least <minimum> MiB. Choose a larger size
// or another filesystem."
inline std::string bv_creation_size_text(const bv_creation_filesystem &filesystem) {
    return std::string(filesystem.display_name) + " needs a size of at least " +
           std::to_string(filesystem.minimum_mib) +
           " MiB. Choose a larger size or another filesystem.";
}
