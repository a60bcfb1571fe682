// The kinds of mount a session can have, one row each: the name that session
// records and the engine's verification carry, the programs that serve it,
// the road the service takes to mount it, and what its access and record
// version follow from. Every rule that depends on the kind of mount reads
// this table rather than the name. A new kind is its enumerator and its row,
// both here; a guest filesystem served by a direct worker brings the rest in
// its folder of filesystems/.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorlin {

// The kinds of mount, each that of one row of kMountBackends below.
enum class MountBackendKind { diskImage, exfat, ext4, ntfs, apfs };

// How the service mounts a session: a worker with its own filesystem
// process, the read-only disk-image worker with a guest driver, or the
// writable disk-image worker behind the APFS guard.
enum class MountRoad { direct, diskImage, writableImage };

// What a stored record of the kind must carry in its preferences.
enum class RecordPreferences { optional, required, writable };

struct MountBackend {
    MountBackendKind kind;
    // The session record's `filesystemBackend` and the verification's
    // `experimentalWriteBackend`; null for the read-only disk image, whose
    // records carry none.
    const char *name;
    // The worker program, beside the service.
    const char *worker;
    // Whether the worker starts a filesystem process of its own, the
    // worker's name followed by "-filesystem".
    bool filesystemProcess;
    // The program that shows the volume at the user's mount point, beside
    // the service; null where the worker's own volume is the user's.
    const char *guard;
    MountRoad road;
    // The verification's `filesystemType` of the guest this kind serves;
    // null for the disk image, which serves any guest.
    const char *filesystemType;
    // Whether a read-only mount of that guest takes this kind rather than
    // the disk image, and the filesystem text of verifications that carry
    // no `filesystemType`.
    bool readsDirectly;
    const char *legacyFilesystem;
    // Whether a session writes whatever its preferences say, and whether it
    // writes when its preferences ask for it. A kind that writes only on
    // request is told so by its worker's argument "write".
    bool alwaysWrites;
    bool writesOnRequest;
    // The lowest mount request version that may ask this kind to write.
    std::int64_t writeRequestVersion;
    // Whether the mounted volume's read-only flag shows the session's
    // access; a volume that enforces read-only itself is mounted writable.
    bool volumeShowsAccess;
    // The record versions of a read-only and of a writable session, and
    // what a stored record's preferences must be.
    std::int64_t readOnlyVersion;
    std::int64_t writableVersion;
    RecordPreferences recordPreferences;

    // Whether the worker is told to write (the argument "write").
    bool toldToWrite() const { return writesOnRequest && !alwaysWrites; }
    // Whether a mount that asks to write gets a writable volume here: no
    // driver on this platform writes the guest of the writable disk image
    // (APFS), so such a container mounts read-only.
    bool writesHere() const { return writesOnRequest && road != MountRoad::writableImage; }
};

// The table. A row on the direct road names a guest filesystem whose folder
// under filesystems/ holds the rest of it: the program that serves it (the
// worker's name followed by "-filesystem"), its worker's kind
// (worker_kind/<name>.cpp) and the mount tests' row of it
// (tests/filesystem_row.cpp); the tests of this table and of the mounts
// check that each is there.
// clang-format off
inline constexpr auto kMountBackends = std::to_array<MountBackend>({
    // kind, name, worker, filesystem process, guard, road,
    // filesystem type, reads directly, legacy filesystem text,
    // always writes, writes on request, write request version, volume shows access,
    // versions read-only and writable, record preferences
    {MountBackendKind::diskImage, nullptr, "quorlin-mount-worker", false, nullptr, MountRoad::diskImage,
     nullptr, false, nullptr,
     false, false, 0, true,
     3, 3, RecordPreferences::optional},
    {MountBackendKind::exfat, "exfat", "quorlin-exfat-worker", true, nullptr, MountRoad::direct,
     "exfat", false, nullptr,
     true, true, 6, true,
     4, 4, RecordPreferences::optional},
    {MountBackendKind::ext4, "ext4", "quorlin-ext4-worker", true, nullptr, MountRoad::direct,
     "ext", true, "Linux Ext2/3/4 Superblock verified @ LBA 2",
     false, true, 7, false,
     6, 7, RecordPreferences::required},
    {MountBackendKind::ntfs, "ntfs", "quorlin-ntfs-worker", true, nullptr, MountRoad::direct,
     "ntfs", false, nullptr,
     true, true, 7, true,
     8, 8, RecordPreferences::writable},
    {MountBackendKind::apfs, "apfs", "quorlin-apfs-worker", false, "quorlin-apfs-guard", MountRoad::writableImage,
     "apfs", false, nullptr,
     true, true, 7, true,
     5, 5, RecordPreferences::optional},
});
// clang-format on

// Every row, in the table's order.
std::span<const MountBackend> mountBackends();

// The row of a recorded `filesystemBackend` (none: the read-only disk
// image); null for a name this build does not know.
const MountBackend *mountBackend(const std::optional<std::string> &name);

// The row of a kind.
const MountBackend &mountBackend(MountBackendKind kind);

// The row that mounts a read-only guest of a verification's
// `filesystemType` (or, without one, its filesystem text) directly; null
// where the disk image mounts it.
const MountBackend *directReader(const std::optional<std::string> &filesystemType,
                                 const std::string &filesystem);

// The row that serves guests of a verification's `filesystemType`; null
// for a type no row serves.
const MountBackend *servingFilesystem(const std::optional<std::string> &filesystemType);

// Whether a recorded `filesystemBackend` is the row of `kind`.
bool isMountBackend(const std::optional<std::string> &name, MountBackendKind kind);

}  // namespace quorlin
