// Filesystem properties the container core relies on: whether storage is local,
// whether an access control list lets others write, whether this process may
// write into a folder, the largest file a filesystem holds, and the mount table
// parser behind the local-storage test.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 when the filesystem holding the descriptor is local storage; -1 with ENOTSUP
// when it is a network filesystem (NFS, SMB/CIFS, AFS, Ceph, 9P, GFS2, OCFS2,
// Lustre, Coda) or a FUSE filesystem not backed by a block device; -1 with the
// errno of fstatfs when that fails. Stands in for fstatfs MNT_LOCAL.
int xqm_platform_local_storage(int descriptor) noexcept;

// 1 when the descriptor's POSIX access ACL has an entry for another user or
// group that grants write permission (whatever the mask currently lets
// through), or when the ACL cannot be read or walked; 0 when no such entry exists
// or the filesystem has no ACLs.
int xqm_platform_acl_writable(int descriptor) noexcept;

// 0 when this process may create entries in the directory of the descriptor
// (write and search permission for its effective ids, as the kernel judges a
// new file there: mode, ACL and security modules alike); -XQM_EROFS when it
// may not, because of those or because the filesystem is mounted read-only;
// the code of the failure when the check itself fails.
int xqm_platform_directory_writable(int directory) noexcept;

// 0: no filesystem is exempted from the ownership rules here.
int xqm_platform_owned_exfat() noexcept;

// 1 when the filesystem holding the descriptor is one the engine itself writes
// containers on (ext4, xfs, btrfs, tmpfs: the statfs f_type), 0 for any other,
// or a negative project code when fstatfs fails. Stands in for the design's
// rule that a container mounted for writing lies on an "apfs" volume.
int bv_filesystem_holds_writable_containers(int descriptor) noexcept;

// The largest size in bytes of a regular file on the filesystem holding the
// descriptor (which may be an O_PATH one), as the kernel enforces it, in
// *limit; 0 there when nothing reliable is known, and the write itself finds
// out. 0, or a negative project code when fstatfs fails.
int bv_filesystem_file_size_limit(int descriptor, uint64_t *limit) noexcept;

// The figure behind bv_filesystem_file_size_limit for a filesystem of statfs
// f_type `magic` and f_bsize `block_size`, whose pathconf answers
// `file_size_bits` for _PC_FILESIZEBITS: the kernel's own limit where the type
// is known here; else what FILESIZEBITS says, except its 32, which glibc
// answers for every type it does not know (tmpfs among them); else 0.
uint64_t bv_filesystem_file_size_limit_of(uint64_t magic, uint64_t block_size,
                                          long file_size_bits) noexcept;

// True for the statfs f_type magic numbers of network filesystems.
bool bv_filesystem_magic_is_network(uint64_t magic) noexcept;

// Locality of a filesystem by its mount-table type name ("ext4", "nfs4",
// "fuse.sshfs", "fuseblk", ...): 1 local, 0 network or FUSE without a block device.
int bv_filesystem_type_is_local(const char *type) noexcept;

// Looks up the filesystem type of the mount whose device is major:minor in the
// text of /proc/self/mountinfo (`length` bytes, need not be terminated) and
// copies it into `type` (terminated). 0 when found; -XQM_ENOENT when no line
// names the device; -XQM_ENAMETOOLONG when the type does not fit `size`;
// -XQM_EINVAL for a line that cannot be parsed where the device matched.
int bv_mountinfo_type(const char *text, size_t length, unsigned major, unsigned minor, char *type,
                      size_t size) noexcept;

// 1 when the mount of device major:minor in the mountinfo text is local, 0 when
// it is not, a negative project code when it cannot be found (bv_mountinfo_type).
int bv_mountinfo_device_local(const char *text, size_t length, unsigned major,
                              unsigned minor) noexcept;
