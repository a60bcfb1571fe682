// The refusals of local files that the engine and its clients word alike: a
// client checks what it can before it asks for a password, and the engine
// says the same when it is the first to meet the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A path that is not UTF-8: the engine's arguments and results, and the
// service's requests, carry paths as text.
inline constexpr char kPathNotUtf8[] =
    "File paths must be valid UTF-8. Rename the file or folder and try again.";

// An output whose folder does not exist (or is not a folder).
inline constexpr char kOutputFolderMissing[] =
    "The destination folder does not exist. Choose an existing folder.";

// A container whose lock another operation or mount holds.
inline constexpr char kContainerInUse[] =
    "The container is in use. A writer or recovery operation requires every other client to "
    "unmount.";

// An output's folder that is not a private folder of the user's own.
inline constexpr char kOutputFolderNotPrivate[] =
    "Choose a local destination folder owned by your account that other users cannot modify.";

// An output's folder of the user's own that the user may not write into
// (its mode, or a read-only filesystem).
inline constexpr char kOutputFolderNotWritable[] =
    "The destination folder cannot be written by your account. Nothing was created or changed; "
    "choose a folder you can write to.";

// A source file that is not there, named as the caller was given it:
// "'<path>' does not exist. Check the file's name and folder."
inline std::string bv_missing_file_text(std::string_view path) {
    return "'" + std::string(path) + "' does not exist. Check the file's name and folder.";
}

// A container that a writable mount can only open for reading.
inline constexpr char kContainerReadOnly[] =
    "This container can only be read: its file or the filesystem holding it is read-only. Mount "
    "it read-only, or move it to a folder you can write to.";

// What a writable mount needs of its container file besides write access: a
// file of the user's own, with one name, that no other account may open, so
// that nobody else sees or changes what the session writes.
enum class bv_writable_file { accepted, other_owner, other_names, shared_access };

constexpr bv_writable_file bv_writable_file_check(uint32_t owner, uint32_t user, uint64_t links,
                                                  uint32_t mode) {
    if (owner != user) {
        return bv_writable_file::other_owner;
    }
    if (links != 1) {
        return bv_writable_file::other_names;
    }
    return (mode & 077) != 0 ? bv_writable_file::shared_access : bv_writable_file::accepted;
}

// The refusal of a container file that bv_writable_file_check() does not
// accept, naming the file as `path` and saying what to change.
inline std::string bv_writable_file_text(bv_writable_file refusal, std::string_view path) {
    const std::string named = "'" + std::string(path) + "'";
    switch (refusal) {
        case bv_writable_file::other_owner:
            return named +
                   " belongs to another account, and a writable mount needs a container file of "
                   "your own. Mount it read-only, or copy it and mount your copy (cp, then chmod "
                   "600 on the copy).";
        case bv_writable_file::other_names:
            return named +
                   " has more than one name (hard links), and a writable mount needs a container "
                   "file with one name. Remove its other names, or mount it read-only.";
        case bv_writable_file::shared_access:
            return "Other accounts may open " + named +
                   ", and a writable mount needs a container file only you can open. Run chmod "
                   "600 " +
                   named + " and mount it again, or mount it read-only.";
        case bv_writable_file::accepted:
            break;
    }
    return {};
}

// A container on a filesystem that writable mounts do not write containers
// on (the platform's list: ext4, XFS, Btrfs and tmpfs).
inline constexpr char kContainerStorageNotWritable[] =
    "A writable mount needs its container on a local ext4, XFS, Btrfs or tmpfs filesystem. Move "
    "the container to a folder on one, or mount it read-only.";
