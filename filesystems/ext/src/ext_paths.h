// Path resolution with Unicode normalisation, the preparation of a
// modification, the mutability check, time stamps and the attribute view.
#pragma once

#include <ext2fs/ext2fs.h>
#include <sys/stat.h>

#include <string>

// Resolves a FUSE path from the root. With `leaf` the last component's
// stored (or, when it does not exist, to-be-stored) name is copied out and a
// missing leaf answers -XQM_ENOENT with `ino` set to its parent.
int ext_resolve(const char *path, ext2_ino_t *ino, ext2_inode *inode, std::string *leaf);

// Forgets every name resolution kept: called before any change to a
// directory's entries (a link, unlink, new directory or link, rename).
void ext_names_changed();
// The same, with the names kept wiped, and every directory index with
// them: when the volume is closed.
void ext_names_wipe();

// What a modifying operation acts on.
struct ExtTarget {
    ext2_ino_t parent = 0;
    ext2_ino_t leaf = 0;  // 0 when the leaf does not exist yet
    ext2_inode inode{};   // the leaf's inode when it exists
    std::string name;     // the leaf's name as stored, or as it will be
};

int ext_target(const char *path, ExtTarget *out);

// 0 when the inode may change: no sticky error, a directory, symbolic link
// or regular file, neither immutable nor append-only.
int ext_mutable_inode(const ext2_inode &inode);

// Sets the change time (and with `modification` the modification time) to
// now in whole seconds and writes the inode: 0 or a negative code.
int ext_touch_inode(ext2_ino_t ino, bool modification);

// The attributes shown for an inode: owned by the mounting user, 0500/0400
// read-only and 0700/0600 writable, the root always 0700. 0 or -XQM_EIO.
int ext_attribute_view(ext2_ino_t ino, const ext2_inode &inode, struct stat *out);

// Reads and writes the whole (large) inode record.
int ext_read_large_inode(ext2_ino_t ino, ext2_inode_large *inode);
int ext_write_large_inode(ext2_ino_t ino, ext2_inode_large *inode);
