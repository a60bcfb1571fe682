// Path resolution and the checks every operation of the ext layer shares.
#include "ext_directory_index.h"
#include "ext_internal.h"
#include "ext_paths.h"

#include "platform/errors.h"
#include "platform/text_normalization.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// ext4 keeps names of up to 255 bytes: a longer component names nothing
// that can exist, and Linux answers ENAMETOOLONG for it, never ENOENT,
// whatever the operation.
constexpr size_t kMaxLeafName = 255;
constexpr size_t kMaxPath = 1023;
constexpr uint32_t kImmutableFlag = 0x10;
constexpr uint32_t kAppendOnlyFlag = 0x20;

// Finds one component in `dir` under its exact bytes, its NFD and its NFC
// spelling, so that names written in either form stay reachable. 0 with the
// entry, -XQM_ENOENT with `stored` set to the name a creation uses (the
// given bytes: Linux programs list a file back under the bytes they created
// it with), -XQM_EILSEQ when two spellings name different entries.
int find_component(ext2_ino_t dir, std::string_view component, ext2_ino_t *found,
                   std::string *stored) {
    int matches = 0;
    ext2_ino_t candidate = 0;
    int result = ext_directory_find(dir, component, &candidate);
    if (result < 0) {
        return result;
    }
    if (result == 1) {
        ++matches;
        *found = candidate;
        *stored = component;
    }
    std::string decomposed;
    std::string composed;
    int normalized = bv_text_normalize(component, BV_NFD, &decomposed);
    if (normalized == 0) {
        normalized = bv_text_normalize(component, BV_NFC, &composed);
    }
    if (normalized != 0) {
        return normalized;
    }
    std::string_view last_tried = component;
    for (std::string_view form : {std::string_view(decomposed), std::string_view(composed)}) {
        if (form == component || form == last_tried) {
            continue;
        }
        result = ext_directory_find(dir, form, &candidate);
        if (result < 0) {
            return result;
        }
        if (result == 1) {
            ++matches;
            *found = candidate;
            *stored = form;
        }
        last_tried = form;
    }
    if (matches >= 2) {
        return -XQM_EILSEQ;
    }
    if (matches == 0) {
        *stored = component;
        return -XQM_ENOENT;
    }
    return 0;
}

// The answers of find_component, kept until a directory entry changes: every
// request names its file by path, so the same few names of a directory are
// looked up several times per file an unpacker writes, each with up to three
// look-ups and two normalisations.
// This process is the volume's only writer, and every operation that adds,
// removes or renames an entry forgets them all first (ext_names_changed).
// Names are wiped when forgotten at the end (ext_names_wipe).
struct KnownName {
    bool valid = false;
    ext2_ino_t dir = 0;
    int result = 0;  // 0, -XQM_ENOENT or -XQM_EILSEQ
    ext2_ino_t found = 0;
    uint16_t length = 0;
    uint16_t stored_length = 0;
    char name[kMaxLeafName + 1];
    char stored[kMaxLeafName + 1];
};
constexpr size_t kKnownNames = 64;

struct KnownNames {
    std::array<KnownName, kKnownNames> entries{};
    size_t next = 0;  // the entry the next new answer replaces
};

KnownNames &known_names() {
    static KnownNames names;
    return names;
}

const KnownName *known_name(ext2_ino_t dir, std::string_view component) {
    for (const KnownName &known : known_names().entries) {
        if (known.valid && known.dir == dir && known.length == component.size() &&
            std::memcmp(known.name, component.data(), component.size()) == 0) {
            return &known;
        }
    }
    return nullptr;
}

void remember_name(ext2_ino_t dir, std::string_view component, int result, ext2_ino_t found,
                   const std::string &stored) {
    if ((result != 0 && result != -XQM_ENOENT && result != -XQM_EILSEQ) ||
        component.size() > kMaxLeafName || stored.size() > kMaxLeafName) {
        return;
    }
    KnownNames &names = known_names();
    KnownName &known = names.entries[names.next];
    names.next = (names.next + 1) % kKnownNames;
    known.valid = true;
    known.dir = dir;
    known.result = result;
    known.found = found;
    known.length = static_cast<uint16_t>(component.size());
    std::memcpy(known.name, component.data(), component.size());
    known.stored_length = static_cast<uint16_t>(stored.size());
    std::memcpy(known.stored, stored.data(), stored.size());
}

// find_component through the names kept.
int find_known_component(ext2_ino_t dir, std::string_view component, ext2_ino_t *found,
                         std::string *stored) {
    if (const KnownName *known = known_name(dir, component); known != nullptr) {
        *found = known->found;
        stored->assign(known->stored, known->stored_length);
        return known->result;
    }
    ext2_ino_t entry = 0;
    const int result = find_component(dir, component, &entry, stored);
    remember_name(dir, component, result, entry, *stored);
    *found = entry;
    return result;
}

int read_inode(ext2_ino_t ino, ext2_inode *inode) {
    return ext_error_code(ext2fs_read_inode(ext_volume().filesystem, ino, inode));
}

}  // namespace

int ext_resolve(const char *path, ext2_ino_t *ino, ext2_inode *inode, std::string *leaf) {
    ext2_filsys fs = ext_volume().filesystem;
    ext2_ino_t current = EXT2_ROOT_INO;
    std::string_view rest(path);
    for (;;) {
        while (!rest.empty() && rest.front() == '/') {
            rest.remove_prefix(1);
        }
        if (rest.empty()) {
            *ino = current;
            return read_inode(current, inode);
        }
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        bool last = rest.find_first_not_of('/') == std::string_view::npos;
        if (component.size() > kMaxLeafName) {
            return -XQM_ENAMETOOLONG;
        }
        ext2_ino_t found = 0;
        std::string stored;
        int result = find_known_component(current, component, &found, &stored);
        if (last && leaf != nullptr) {
            if (result != 0 && result != -XQM_ENOENT) {
                return result;
            }
            if (stored.size() > kMaxLeafName) {
                return -XQM_ENAMETOOLONG;
            }
            *leaf = stored;
            if (result == -XQM_ENOENT) {
                *ino = current;
                return -XQM_ENOENT;
            }
        } else if (result != 0) {
            return result;
        }
        if (!last) {
            // A symbolic link on the way is followed from the volume root,
            // within libext2fs's nesting limit; the last component never is.
            ext2_ino_t followed = 0;
            errcode_t error = ext2fs_follow_link(fs, EXT2_ROOT_INO, current, found, &followed);
            if (error != 0) {
                return ext_error_code(error);
            }
            found = followed;
        }
        current = found;
        if (last) {
            *ino = current;
            return read_inode(current, inode);
        }
    }
}

void ext_names_changed() {
    for (KnownName &known : known_names().entries) {
        known.valid = false;
    }
}

void ext_names_wipe() {
    KnownNames &names = known_names();
    explicit_bzero(names.entries.data(), sizeof names.entries);
    names.next = 0;
    ext_directory_wipe();
}

int ext_mutable_inode(const ext2_inode &inode) {
    if (ext_write_error() != 0) {
        return -ext_write_error();
    }
    if (!LINUX_S_ISDIR(inode.i_mode) && !LINUX_S_ISLNK(inode.i_mode) &&
        !LINUX_S_ISREG(inode.i_mode)) {
        return -XQM_ENOTSUP;
    }
    if ((inode.i_flags & (kImmutableFlag | kAppendOnlyFlag)) != 0) {
        return -XQM_EPERM;
    }
    return 0;
}

int ext_target(const char *path, ExtTarget *out) {
    size_t length = std::strlen(path);
    if (length > kMaxPath) {
        return -XQM_ENAMETOOLONG;
    }
    std::string_view whole(path, length);
    size_t slash = whole.rfind('/');
    if (slash == std::string_view::npos) {
        return -XQM_EINVAL;
    }
    std::string_view last = whole.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        return -XQM_EINVAL;
    }
    std::string parent_path(whole.substr(0, slash));
    ext2_ino_t parent = 0;
    ext2_inode parent_inode{};
    int result = ext_resolve(parent_path.c_str(), &parent, &parent_inode, nullptr);
    if (result != 0) {
        return result;
    }
    if (!LINUX_S_ISDIR(parent_inode.i_mode)) {
        return -XQM_ENOTDIR;
    }
    result = ext_mutable_inode(parent_inode);
    if (result != 0) {
        return result;
    }
    ext2_ino_t leaf = 0;
    result = ext_resolve(path, &leaf, &out->inode, &out->name);
    out->parent = parent;
    if (result == -XQM_ENOENT) {
        out->leaf = 0;
        out->inode = {};
        return 0;
    }
    if (result != 0) {
        return result;
    }
    out->leaf = leaf;
    return ext_mutable_inode(out->inode);
}

int ext_read_large_inode(ext2_ino_t ino, ext2_inode_large *inode) {
    std::memset(inode, 0, sizeof *inode);
    return ext_error_code(ext2fs_read_inode_full(
        ext_volume().filesystem, ino, reinterpret_cast<ext2_inode *>(inode), sizeof *inode));
}

int ext_write_large_inode(ext2_ino_t ino, ext2_inode_large *inode) {
    return ext_error_code(ext2fs_write_inode_full(
        ext_volume().filesystem, ino, reinterpret_cast<ext2_inode *>(inode), sizeof *inode));
}

int ext_touch_inode(ext2_ino_t ino, bool modification) {
    ext2_inode_large inode{};
    int result = ext_read_large_inode(ino, &inode);
    if (result != 0) {
        return result;
    }
    auto now = static_cast<uint32_t>(std::time(nullptr));
    inode.i_ctime = now;
    inode.i_ctime_extra = 0;
    if (modification) {
        inode.i_mtime = now;
        inode.i_mtime_extra = 0;
    }
    return ext_write_large_inode(ino, &inode);
}

int ext_attribute_view(ext2_ino_t ino, const ext2_inode &inode, struct stat *out) {
    ExtVolume &volume = ext_volume();
    ext2_filsys fs = volume.filesystem;
    bool writable = volume.container->read_only == 0;
    // The process never changes its ids: asked once, not at every request.
    static const uid_t owner = geteuid();
    static const gid_t group = getegid();
    std::memset(out, 0, sizeof *out);
    out->st_uid = owner;
    out->st_gid = group;
    out->st_ino = ino;
    bool directory = LINUX_S_ISDIR(inode.i_mode);
    mode_t permissions = directory ? 0500 : 0400;
    if (writable) {
        permissions |= 0200;
    }
    mode_t type = inode.i_mode & LINUX_S_IFMT;
    if (ino == EXT2_ROOT_INO) {
        type = LINUX_S_IFDIR;
        permissions = 0700;
    }
    out->st_mode = type | permissions;
    out->st_nlink = inode.i_links_count;
    if (LINUX_S_ISREG(inode.i_mode)) {
        if ((inode.i_size_high & 0x80000000u) != 0) {
            return -XQM_EIO;
        }
        out->st_size = static_cast<off_t>(EXT2_I_SIZE(&inode));
    } else {
        out->st_size = inode.i_size;
    }
    out->st_blocks =
        static_cast<blkcnt_t>(ext2fs_get_stat_i_blocks(fs, const_cast<ext2_inode *>(&inode)));
    out->st_blksize = static_cast<blksize_t>(fs->blocksize);
    out->st_atim.tv_sec = static_cast<time_t>(static_cast<uint32_t>(inode.i_atime));
    out->st_mtim.tv_sec = static_cast<time_t>(static_cast<uint32_t>(inode.i_mtime));
    out->st_ctim.tv_sec = static_cast<time_t>(static_cast<uint32_t>(inode.i_ctime));
    return 0;
}
