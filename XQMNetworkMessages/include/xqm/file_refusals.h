// The refusals of local files that the engine and its clients word alike: a
// client checks what it can before it asks for a password, and the engine
// says the same when it is the first to meet the file.
#pragma once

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
