// Linux stand-ins for fstatfs MNT_LOCAL (statfs magic numbers, and for FUSE the
// mount's type in /proc/self/mountinfo), for the extended ACL queries (POSIX
// ACLs through libacl), for access() on an open folder (faccessat2) and for
// the largest file size of a volume (the kernel's s_maxbytes per statfs type).
#include "platform/filesystem.h"
#include "platform/unique_fd.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace {

// Not every kernel header names these two.
constexpr uint64_t kGfs2Magic = 0x01161970;
constexpr uint64_t kLustreMagic = 0x0BD00BD0;

constexpr uint64_t kNetworkMagics[] = {
    NFS_SUPER_MAGIC, SMB_SUPER_MAGIC,   CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC,
    AFS_SUPER_MAGIC, AFS_FS_MAGIC,      CEPH_SUPER_MAGIC, V9FS_MAGIC,
    kGfs2Magic,      OCFS2_SUPER_MAGIC, kLustreMagic,     CODA_SUPER_MAGIC,
};

// Mount-table names of the same filesystems.
constexpr std::string_view kNetworkTypes[] = {
    "nfs", "nfs4", "smbfs", "smb3",  "cifs",   "afs",  "ceph",
    "9p",  "gfs",  "gfs2",  "ocfs2", "lustre", "coda",
};

// Reads the whole mount table of this process; false with errno set on failure.
bool read_mountinfo(std::string &text) {
    bv_unique_fd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    try {
        char chunk[16384];
        for (;;) {
            ssize_t n = read(fd.get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (n == 0) {
                return true;
            }
            text.append(chunk, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

// Splits off the next space-separated field of `line`.
std::string_view next_field(std::string_view &line) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

bool parse_device(std::string_view field, unsigned &major_out, unsigned &minor_out) {
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const char *begin = field.data();
    const char *middle = begin + colon;
    const char *end = begin + field.size();
    auto first = std::from_chars(begin, middle, major_out);
    auto second = std::from_chars(middle + 1, end, minor_out);
    return first.ec == std::errc() && first.ptr == middle && second.ec == std::errc() &&
           second.ptr == end && colon > 0 && middle + 1 < end;
}

}  // namespace

int bv_filesystem_holds_writable_containers(int descriptor) noexcept {
    struct statfs fs {};
    if (fstatfs(descriptor, &fs) != 0) {
        return -bv_last_error();
    }
    switch (static_cast<uint32_t>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 share it
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return 1;
        default:
            return 0;
    }
}

uint64_t bv_filesystem_file_size_limit_of(uint64_t magic, uint64_t block_size,
                                          long file_size_bits) noexcept {
    // MAX_LFS_FILESIZE of a 64-bit kernel: the largest off_t.
    constexpr uint64_t kLargestOffset = INT64_MAX;
    switch (magic) {
        case EXT4_SUPER_MAGIC:
            // ext4_max_size(): an extent addresses 2^32 - 1 blocks (16 TiB -
            // 4 KiB with blocks of 4 KiB). ext2/3 and files without extents
            // hold less, and their write fails with EFBIG.
            if (block_size >= 1024 && block_size <= 65536 && (block_size & (block_size - 1)) == 0) {
                return (uint64_t{1} << 32) * block_size - block_size;
            }
            return 0;
        case MSDOS_SUPER_MAGIC:
            return UINT32_MAX;  // FAT's 32-bit file size: 4 GiB - 1
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case EXFAT_SUPER_MAGIC:
            return kLargestOffset;
        default:
            break;
    }
    // FILESIZEBITS counts the bits of the largest size as a signed number.
    if (file_size_bits >= 64) {
        return kLargestOffset;
    }
    if (file_size_bits > 1 && file_size_bits != 32) {
        return (uint64_t{1} << (file_size_bits - 1)) - 1;
    }
    return 0;
}

int bv_filesystem_file_size_limit(int descriptor, uint64_t *limit) noexcept {
    *limit = 0;
    struct statfs fs {};
    if (fstatfs(descriptor, &fs) != 0) {
        return -bv_last_error();
    }
    const long bits = fpathconf(descriptor, _PC_FILESIZEBITS);
    *limit = bv_filesystem_file_size_limit_of(static_cast<uint32_t>(fs.f_type),
                                              static_cast<uint64_t>(fs.f_bsize), bits);
    return 0;
}

bool bv_filesystem_magic_is_network(uint64_t magic) noexcept {
    for (uint64_t m : kNetworkMagics) {
        if (m == magic) {
            return true;
        }
    }
    return false;
}

int bv_filesystem_type_is_local(const char *type) noexcept {
    if (type == nullptr) {
        return 0;
    }
    std::string_view name(type);
    for (std::string_view n : kNetworkTypes) {
        if (name == n) {
            return 0;
        }
    }
    // A FUSE daemon reports whatever it likes about ownership and durability; only
    // the block-device flavour (ntfs-3g, exfat on a disk) is local, as on the
    // original platform where FUSE mounts are not MNT_LOCAL by default.
    if (name == "fuseblk" || name.starts_with("fuseblk.")) {
        return 1;
    }
    if (name == "fuse" || name.starts_with("fuse.")) {
        return 0;
    }
    return 1;
}

int bv_mountinfo_type(const char *text, size_t length, unsigned major, unsigned minor, char *type,
                      size_t size) noexcept {
    std::string_view rest(text, text == nullptr ? 0 : length);
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);

        // id parent major:minor root mount-point options [optional...] - type source super-options
        next_field(line);
        next_field(line);
        unsigned line_major = 0;
        unsigned line_minor = 0;
        if (!parse_device(next_field(line), line_major, line_minor) || line_major != major ||
            line_minor != minor) {
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            next_field(line);
        }
        std::string_view field;
        do {
            field = next_field(line);
        } while (!field.empty() && field != "-");
        std::string_view name = next_field(line);
        if (field.empty() || name.empty()) {
            return -XQM_EINVAL;
        }
        if (name.size() >= size) {
            return -XQM_ENAMETOOLONG;
        }
        std::memcpy(type, name.data(), name.size());
        type[name.size()] = '\0';
        return 0;
    }
    return -XQM_ENOENT;
}

int bv_mountinfo_device_local(const char *text, size_t length, unsigned major,
                              unsigned minor) noexcept {
    char type[256];
    int r = bv_mountinfo_type(text, length, major, minor, type, sizeof type);
    if (r != 0) {
        return r;
    }
    return bv_filesystem_type_is_local(type);
}

int xqm_platform_local_storage(int descriptor) noexcept {
    struct statfs fs {};
    if (fstatfs(descriptor, &fs) != 0) {
        return -1;
    }
    auto magic = static_cast<uint64_t>(static_cast<uint32_t>(fs.f_type));
    if (bv_filesystem_magic_is_network(magic)) {
        errno = ENOTSUP;
        return -1;
    }
    if (magic != FUSE_SUPER_MAGIC) {
        return 0;
    }
    // fuse and fuseblk share one magic number: tell them apart by the mount table.
    struct stat st {};
    if (fstat(descriptor, &st) != 0) {
        return -1;
    }
    std::string text;
    if (!read_mountinfo(text)) {
        return -1;
    }
    int local =
        bv_mountinfo_device_local(text.data(), text.size(), major(st.st_dev), minor(st.st_dev));
    if (local == 1) {
        return 0;
    }
    // Not local, or not found in this process's mount table: not trusted as local.
    errno = ENOTSUP;
    return -1;
}

int xqm_platform_acl_writable(int descriptor) noexcept {
    acl_t acl = acl_get_fd(descriptor);
    if (acl == nullptr) {
        return errno == ENOENT || errno == ENOTSUP ? 0 : 1;
    }
    int result = 0;
    acl_entry_t entry;
    int got = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry);
    while (got == 1) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) {
            result = 1;
            break;
        }
        // The owner, owning-group, mask and other entries are the mode bits, which
        // the callers test themselves; the named entries are the extended ACL.
        if (tag == ACL_USER || tag == ACL_GROUP) {
            acl_permset_t permissions;
            if (acl_get_permset(entry, &permissions) != 0 ||
                acl_get_perm(permissions, ACL_WRITE) != 0) {
                result = 1;  // grants writing, or cannot be read
                break;
            }
        }
        got = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry);
    }
    if (got < 0) {
        result = 1;
    }
    acl_free(acl);
    return result;
}

int xqm_platform_directory_writable(int directory) noexcept {
    // faccessat2 judges the descriptor itself (AT_EMPTY_PATH), not a path
    // that could lead elsewhere by now, with the effective ids (AT_EACCESS)
    // that an open() of a new file there uses.
    if (faccessat(directory, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
        return 0;
    }
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
        return -XQM_EROFS;
    }
    return -bv_last_error();
}

int xqm_platform_owned_exfat() noexcept {
    return 0;
}
