// The guest filesystems the engine's create verb formats, as its command line
// names them, with the smallest size each formatter makes a valid volume at,
// the volume labels each carries, and the texts of the refusals that follow
// from them. The engine judges a creation by them; a client checks the same
// words before it asks anyone for a new password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct bv_creation_filesystem {
    const char *name;          // the word of the create verb's command line
    const char *display_name;  // as the user reads it in messages
    uint64_t minimum_mib;      // below it the formatter makes no valid volume
    size_t label_bytes;        // the longest label, in bytes
    // Labels of upper-case ASCII letters, digits, underscores and spaces only;
    // otherwise anything but control characters, "/", ":" and DEL.
    bool label_upper_case_only;
    // When not 0, the label must be well-formed UTF-8 of at most this many
    // UTF-16 code units (the formatter converts it to UTF-16).
    size_t label_utf16_units;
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
// The labels: FAT32 and exFAT take 11 upper-case characters, APFS 255 bytes,
// ext4 16 bytes, and mkntfs 128 UTF-16 units of well-formed UTF-8 (it fails on
// anything else).
inline constexpr bv_creation_filesystem kCreationFilesystems[] = {
    {"fat32", "FAT32", 33, 11, true, 0},  {"exfat", "exFAT", 3, 11, true, 0},
    {"apfs", "APFS", 128, 255, false, 0}, {"ext4", "ext4", 1, 16, false, 0},
    {"ntfs", "NTFS", 2, 512, false, 128},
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

// Whether the filesystem carries `label` as its volume label: 1 to its
// longest label, no space at either end, only the characters it takes.
bool bv_creation_label_valid(const bv_creation_filesystem &filesystem, std::string_view label);

// The refusal of an unknown filesystem, a size of 0 or a label the
// filesystem cannot carry (code "creation").
inline constexpr char kCreationRequestInvalid[] =
    "Choose FAT32, exFAT, APFS, ext4, or NTFS, a positive whole size in MiB, and a valid volume "
    "name.";

// Whether a container of `size` bytes fits a filesystem whose files hold at
// most `file_size_limit` bytes (0 says nothing, and fits), with 4096 bytes to
// spare for the container's own records.
constexpr bool bv_creation_size_fits(uint64_t size, uint64_t file_size_limit) {
    return file_size_limit == 0 || (file_size_limit >= 4096 && size <= file_size_limit - 4096);
}

// Whether the free space of the output's folder (`available_blocks` of
// `fragment_size` bytes) takes a creation of `size` bytes: the blank image
// and the encrypted container beside it, so twice the size, or the size
// alone when the container is written in chunks (`chunked`), plus 4096
// bytes. Counted in floating point, as the engine has always counted it.
constexpr bool bv_creation_space_enough(uint64_t available_blocks, uint64_t fragment_size,
                                        uint64_t size, bool chunked) {
    const double available =
        static_cast<double>(available_blocks) * static_cast<double>(fragment_size);
    const double needed =
        chunked ? static_cast<double>(size) + 4096 : static_cast<double>(size) * 2 + 4096;
    return available >= needed;
}

// The refusal of a size beyond the destination's file sizes (code "fileSize").
inline constexpr char kCreationFileTooLarge[] =
    "The requested size exceeds the file size supported by the destination filesystem or Linux.";

// The refusal of a size the output's folder has no space for (code "creation").
inline constexpr char kCreationSpaceShort[] =
    "Creation needs space for both an empty filesystem image and the encrypted container. Free "
    "more space or choose a smaller size.";

// The refusal of a size below the filesystem's minimum (code "creation"):
// "<display name> needs a size of at least <minimum> MiB. Choose a larger size
// or another filesystem."
inline std::string bv_creation_size_text(const bv_creation_filesystem &filesystem) {
    return std::string(filesystem.display_name) + " needs a size of at least " +
           std::to_string(filesystem.minimum_mib) +
           " MiB. Choose a larger size or another filesystem.";
}
