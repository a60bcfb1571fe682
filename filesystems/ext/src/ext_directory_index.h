// Indexes of the names in the directories the process looks into, so that a
// look-up, a new name and a removal in a large folder cost no read of the
// whole folder. Every change of a directory's entries goes through here.
#pragma once

#include <ext2fs/ext2fs.h>

#include <string>
#include <string_view>

// 1 when `name` is in directory `dir` (its inode in `*ino`), 0 when it is
// not, or a negative project code.
int ext_directory_find(ext2_ino_t dir, std::string_view name, ext2_ino_t *ino);

// Adds the entry `name` for `ino` (of libext2fs's `file_type`) to `dir`,
// growing the directory when no block has room: 0 or a libext2fs error.
errcode_t ext_directory_link(ext2_ino_t dir, const std::string &name, ext2_ino_t ino,
                             int file_type);

// Removes the entry `name` for `ino` from `dir`: 0 or a libext2fs error.
errcode_t ext_directory_unlink(ext2_ino_t dir, const std::string &name, ext2_ino_t ino);

// Forgets what is kept of the directory `ino`: its inode was freed, or its
// entries changed other than through this interface.
void ext_directory_forget(ext2_ino_t ino);

// Forgets every directory, the names wiped: when the volume is closed.
void ext_directory_wipe();
