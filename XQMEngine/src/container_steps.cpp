// The container steps shared by the engine's local verbs and the mount
// workers: one table of error lines for opening and unlocking a container.
#include "engine/container_steps.h"

#include "engine/event_writer.h"
#include "platform/errors.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/file_refusals.h"
#include "xqm/image_volumes.h"
#include "xqm/lost_root.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int container_open_failure(int rc, const char *path) {
    if (rc == 0) {
        return 0;
    }
    if (rc == -XQM_EINVAL) {
        // Nothing in the file is recognised as a container: say which file,
        // and what it may be, instead of a bare "Invalid argument".
        const std::string message = "'" + std::string(path) +
                                    "' is not a Brimvale container, or it is truncated or damaged.";
        return failure("io", message.c_str());
    }
    if (rc == -XQM_ENOTSUP) {
        return failure("unsupported", "Use a Brimvale build that supports this container profile.");
    }
    if (rc == -XQM_EREMOTE) {
        return failure("localStorage",
                       "Copy the keyfile container to supported local storage before opening it.");
    }
    if (rc == -XQM_EBUSY) {
        return failure("busy", kContainerInUse);
    }
    return failure("io", bv_strerror(rc));
}

int require_regular_container(xqm_container *container, struct stat &st) {
    if (fstat(xqm_container_descriptor(container), &st) != 0 || !S_ISREG(st.st_mode)) {
        return failure("unsupported",
                       "Select a regular container file. Device access is not supported.");
    }
    return 0;
}

namespace {

// What still reads of an image's first records, each probe's read failing
// where the data failed authentication or was lost: which filesystem the
// image holds, and which of its first records and their backups are intact.
// A backup that lies in a damaged range is no backup.
struct first_records {
    image_filesystem kind = image_filesystem::unknown;
    bool sector0 = false;       // the boot sector at 0 reads (APFS: its whole superblock)
    bool superblock = false;    // ext: the superblock at 1024 reads and is one
    bool backup = false;        // the filesystem's backup of them reads and is one
    uint32_t exfat_serial = 0;  // exFAT: the volume serial of the boot sector
    uint64_t apfs_block = 0;    // APFS: the block of the latest checkpoint's superblock
    uint32_t apfs_block_size = 0;
};

bool read_at(xqm_container *container, uint8_t *buffer, size_t length, uint64_t offset) {
    return offset + length <= xqm_image_size(container) &&
           xqm_read_bytes(container, buffer, length, offset) == static_cast<int64_t>(length);
}

bool named(const uint8_t *sector, size_t at, const char *name) {
    return std::memcmp(sector + at, name, std::strlen(name)) == 0;
}

uint64_t little_endian(const uint8_t *bytes, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// The ext superblock's magic (0xEF53 at byte 56 of the superblock).
bool ext_superblock_at(xqm_container *container, uint64_t offset) {
    uint8_t superblock[1024];
    return read_at(container, superblock, sizeof superblock, offset) && superblock[56] == 0x53 &&
           superblock[57] == 0xef;
}

// The backups the filesystems keep of their first records: ext's superblock
// in group 1 (block 32768 of the 4 KiB blocks that mke2fs gives volumes of
// more than 128 MiB), exFAT's boot region from sector 12, FAT32's boot sector
// at 6 (as mkfs.fat writes it), NTFS's boot sector at the volume's last,
// APFS's container superblock in each checkpoint of the descriptor area that
// follows block 0.
constexpr uint64_t kExtBackupSuperblock = 32768ull * 4096;
constexpr uint64_t kExfatBackup = 12 * XQM_SECTOR_SIZE;
constexpr uint64_t kFat32Backup = 6 * XQM_SECTOR_SIZE;
// How far the descriptor area is looked through when block 0, which says
// where it lies, is lost: mkapfs and Apple's formatter begin it at block 1.
constexpr uint64_t kApfsCheckpointBlocks = 256;
constexpr uint32_t kApfsBlockSize = 4096;
constexpr uint32_t kApfsLargestBlock = 65536;

bool exfat_boot_at(xqm_container *container, uint64_t offset) {
    uint8_t sector[XQM_SECTOR_SIZE];
    return read_at(container, sector, sizeof sector, offset) && named(sector, 3, "EXFAT   ");
}

bool fat32_boot_at(xqm_container *container, uint64_t offset) {
    uint8_t sector[XQM_SECTOR_SIZE];
    return read_at(container, sector, sizeof sector, offset) && named(sector, 82, "FAT32   ");
}

bool ntfs_backup(xqm_container *container) {
    uint8_t sector[XQM_SECTOR_SIZE];
    const uint64_t size = xqm_image_size(container);
    return size >= XQM_SECTOR_SIZE &&
           read_at(container, sector, sizeof sector, size - XQM_SECTOR_SIZE) &&
           named(sector, 3, "NTFS    ");
}

// An APFS container superblock ("NXSB" at byte 32, object type 1) whose
// object checksum holds: Fletcher-64 over the block past its first 8 bytes,
// as Apple's APFS reference defines it.
bool apfs_superblock(const uint8_t *block, uint32_t size) {
    if (size < 64 || !named(block, 32, "NXSB") || (little_endian(block + 24, 4) & 0xffff) != 1) {
        return false;
    }
    constexpr uint64_t kModulus = 0xffffffffull;
    uint64_t first = 0;
    uint64_t second = 0;
    for (uint32_t at = 8; at + 4 <= size; at += 4) {
        first = (first + little_endian(block + at, 4)) % kModulus;
        second = (second + first) % kModulus;
    }
    const uint64_t low = kModulus - ((first + second) % kModulus);
    const uint64_t high = kModulus - ((first + low) % kModulus);
    return little_endian(block, 8) == (high << 32 | low);
}

// The latest checkpoint's container superblock, the one whose transaction
// (byte 16) is newest among those that hold.
void find_apfs_checkpoint(xqm_container *container, first_records *found, uint32_t block_size) {
    std::vector<uint8_t> block(block_size);
    uint64_t newest = 0;
    for (uint64_t number = 1; number <= kApfsCheckpointBlocks; ++number) {
        if (read_at(container, block.data(), block.size(), number * block_size) &&
            apfs_superblock(block.data(), block_size) &&
            little_endian(block.data() + 16, 8) >= newest) {
            newest = little_endian(block.data() + 16, 8);
            found->apfs_block = number;
            found->apfs_block_size = block_size;
            found->backup = true;
        }
    }
}

// APFS: the container superblock in block 0 of the size it names, else what
// the descriptor area keeps of it.
bool probe_apfs(xqm_container *container, const uint8_t *sector, bool sector0,
                first_records *found) {
    if (sector0 && named(sector, 32, "NXSB")) {
        const auto size = static_cast<uint32_t>(little_endian(sector + 36, 4));
        found->kind = image_filesystem::apfs;
        found->sector0 = false;
        if (size >= XQM_SECTOR_SIZE && size <= kApfsLargestBlock && (size & (size - 1)) == 0) {
            std::vector<uint8_t> block(size);
            found->sector0 =
                read_at(container, block.data(), size, 0) && apfs_superblock(block.data(), size);
            find_apfs_checkpoint(container, found, size);
        }
        return true;
    }
    if (!sector0) {
        find_apfs_checkpoint(container, found, kApfsBlockSize);
        if (found->backup) {
            found->kind = image_filesystem::apfs;
            return true;
        }
    }
    return false;
}

first_records probe_first_records(xqm_container *container) {
    first_records found;
    uint8_t sector[XQM_SECTOR_SIZE] = {};
    found.superblock = ext_superblock_at(container, 1024);
    const bool sector0 = read_at(container, sector, sizeof sector, 0);
    if (sector0) {
        found.sector0 = true;
        if (named(sector, 3, "NTFS    ")) {
            found.kind = image_filesystem::ntfs;
            found.backup = ntfs_backup(container);
            return found;
        }
        if (named(sector, 3, "EXFAT   ")) {
            found.kind = image_filesystem::exfat;
            found.exfat_serial = static_cast<uint32_t>(little_endian(sector + 100, 4));
            found.backup = exfat_boot_at(container, kExfatBackup);
            return found;
        }
        if (named(sector, 82, "FAT32   ")) {
            found.kind = image_filesystem::fat32;
            found.backup = fat32_boot_at(container, kFat32Backup);
            return found;
        }
        if (named(sector, 54, "FAT")) {
            found.kind = image_filesystem::fat;
            return found;
        }
        if (probe_apfs(container, sector, true, &found)) {
            return found;
        }
    }
    // ext keeps nothing in its first sector.
    found.backup = ext_superblock_at(container, kExtBackupSuperblock);
    if (found.superblock || found.backup) {
        found.kind = image_filesystem::ext4;
    } else if (!found.sector0) {
        // The first sector is damaged: what its backup says.
        found.backup = true;
        if (exfat_boot_at(container, kExfatBackup)) {
            found.kind = image_filesystem::exfat;
        } else if (fat32_boot_at(container, kFat32Backup)) {
            found.kind = image_filesystem::fat32;
        } else if (ntfs_backup(container)) {
            found.kind = image_filesystem::ntfs;
        } else {
            found.backup = false;
            (void)probe_apfs(container, sector, false, &found);
        }
    }
    return found;
}

// Plain ntfsfix marks the volume for a check by Windows, and the writable
// mount then refuses it: on Linux the step is ntfsfix -d, which clears that
// mark once the volume is consistent.
constexpr char kNtfsStep[] =
    "/usr/bin/ntfsfix -d IMAGE (not plain ntfsfix, which leaves the volume marked for a check "
    "by Windows, so that its writable mount is refused)";

// apfsprogs' checker has no repair mode.
constexpr char kApfsCheck[] = "/usr/sbin/apfsck IMAGE";
constexpr char kApfsChecksOnly[] = " apfsck only checks: nothing here repairs an APFS container.";
constexpr char kApfsNote[] =
    " apfsck only checks: nothing here repairs an APFS container, so where it finds errors "
    "convert the image as it is and copy what still reads from the new container mounted "
    "read-only.";

// No step that the filesystem's own backup makes work.
constexpr char kNoBackupStep[] =
    "No intact backup of the filesystem's first records was found outside the damaged ranges, "
    "so its checker may not recover the image; keep the container as it is and restore it from "
    "a backup if the checker fails.";

}  // namespace

image_filesystem first_records_filesystem(xqm_container *container) {
    return probe_first_records(container).kind;
}

// The checkers' plain runs give up on a blank boot sector (fsck.exfat:
// "Bad fs_name in boot sector"; fsck.fat: "Logical sector size is zero";
// apfsck: "block size is too small"): fsck.exfat restores its boot region
// from the backup only when told to go on (-b), fsck.fat never reads its
// backup boot sector, apfsck never reads a checkpoint's copy of the container
// superblock, e2fsck takes the backup superblock only when told where it is,
// and ntfsfix finds the backup boot sector at the volume's end itself.
namespace {

std::string first_records_text(const first_records &found) {
    switch (found.kind) {
        case image_filesystem::ext4:
            if (found.superblock) {
                return "Check its ext4 filesystem with /usr/sbin/e2fsck -fy IMAGE.";
            }
            return found.backup ? "Its damaged ext4 superblock is restored from the filesystem's "
                                  "backup by /usr/sbin/e2fsck -fy -b 32768 IMAGE."
                                : kNoBackupStep;
        case image_filesystem::exfat:
            if (!found.sector0) {
                return found.backup ? "Its damaged exFAT boot sector is restored from the "
                                      "filesystem's backup by /usr/sbin/fsck.exfat -b -y IMAGE."
                                    : kNoBackupStep;
            }
            if (!found.backup) {
                // fsck.exfat gives up on the boot region's checksum and has
                // no backup to take; tune.exfat, setting the serial, writes
                // the boot region again, checksum and backup included, from
                // the intact boot sector.
                char serial[16];
                std::snprintf(serial, sizeof serial, "0x%08x", found.exfat_serial);
                return std::string(
                           "Its exFAT boot sector is intact, but the boot region's "
                           "checksum and its backup are damaged: write them again with "
                           "/usr/sbin/tune.exfat -I ") +
                       serial + " IMAGE (the volume's own serial), then check it with " +
                       "/usr/sbin/fsck.exfat -y IMAGE.";
            }
            return "Check its exFAT filesystem with /usr/sbin/fsck.exfat -y IMAGE.";
        case image_filesystem::ntfs:
            return std::string(
                       "Check its NTFS filesystem, which takes a damaged boot sector from "
                       "its backup at the volume's end, with ") +
                   kNtfsStep + ".";
        case image_filesystem::fat32:
            if (!found.sector0) {
                return found.backup ? "Its damaged FAT32 boot sector is restored from the "
                                      "filesystem's backup by dd if=IMAGE of=IMAGE bs=512 skip=6 "
                                      "count=1 conv=notrunc and then /usr/sbin/fsck.fat -y IMAGE."
                                    : kNoBackupStep;
            }
            return "Its FAT32 boot sector is intact: check the filesystem with /usr/sbin/fsck.fat "
                   "-y IMAGE, which writes its other first records again.";
        case image_filesystem::fat:
            return "Check its FAT filesystem with /usr/sbin/fsck.fat -y IMAGE.";
        case image_filesystem::apfs:
            if (found.sector0) {
                return std::string("Check its APFS container with ") + kApfsCheck + "." +
                       kApfsChecksOnly;
            }
            if (found.backup) {
                return "Its damaged APFS container superblock is restored from the latest "
                       "checkpoint's copy by dd if=IMAGE of=IMAGE bs=" +
                       std::to_string(found.apfs_block_size) +
                       " skip=" + std::to_string(found.apfs_block) +
                       " count=1 conv=notrunc and then checked with " + kApfsCheck + "." +
                       kApfsChecksOnly;
            }
            return kNoBackupStep;
        case image_filesystem::unknown:
            break;
    }
    return kNoBackupStep;
}

}  // namespace

std::string first_records_step(xqm_container *container, bool *checks) {
    const std::string step = first_records_text(probe_first_records(container));
    if (checks != nullptr) {
        *checks = step != kNoBackupStep;
    }
    return step;
}

namespace {

int read_image(void *context, void *buffer, size_t length, uint64_t offset) {
    return xqm_read_bytes(static_cast<xqm_container *>(context), buffer, length, offset) ==
                   static_cast<int64_t>(length)
               ? 0
               : -1;
}

}  // namespace

std::string lost_root_text(xqm_container *container, std::string_view before,
                           std::string_view after) {
    if (container == nullptr) {
        return {};
    }
    const uint64_t size = xqm_image_size(container);
    bv_image_volume volumes[BV_IMAGE_VOLUMES_MAX];
    if (bv_image_volumes(read_image, container, size, volumes) != 1 ||
        bv_image_partitioned(volumes, 1)) {
        return {};
    }
    const bool ntfs = std::strcmp(volumes[0].kind, "ntfs") == 0;
    if (!ntfs && std::strcmp(volumes[0].kind, "exfat") != 0) {
        return {};
    }
    const bv_volume_root root = bv_image_volume_root(read_image, container, size, &volumes[0]);
    if (root == bv_volume_root::intact) {
        return {};
    }
    const std::string opening =
        std::string(before) + (ntfs ? "NTFS" : "exFAT") + std::string(after);
    return bv_lost_root_text(
        opening, ntfs,
        root == bv_volume_root::unreadable ? bv_lost_root::unreadable : bv_lost_root::blank);
}

std::string checker_step(xqm_container *container, std::string *note) {
    note->clear();
    switch (probe_first_records(container).kind) {
        case image_filesystem::ext4:
            return "/usr/sbin/e2fsck -fy IMAGE";
        case image_filesystem::exfat:
            // fsck.exfat rebuilds neither a lost cluster bitmap nor a lost
            // up-case table (the last data every session writes, which an
            // interrupted copy takes first); the filesystem process reads
            // such a volume with the standard up-case table, and only reads.
            *note =
                " Where fsck.exfat fails to read the volume's cluster bitmap or up-case table, "
                "which it does not rebuild, convert the image as it is and copy the files from "
                "the new container mounted read-only.";
            return "/usr/sbin/fsck.exfat -y IMAGE";
        case image_filesystem::ntfs:
            return kNtfsStep;
        case image_filesystem::fat32:
        case image_filesystem::fat:
            return "/usr/sbin/fsck.fat -y IMAGE";
        case image_filesystem::apfs:
            *note = kApfsNote;
            return kApfsCheck;
        case image_filesystem::unknown:
            break;
    }
    return "/usr/sbin/e2fsck -fy IMAGE for ext4, /usr/sbin/fsck.exfat -y IMAGE for exFAT, "
           "/usr/bin/ntfsfix -d IMAGE for NTFS (not plain ntfsfix), /usr/sbin/fsck.fat -y "
           "IMAGE for FAT, or /usr/sbin/apfsck IMAGE for APFS";
}

namespace {

// What an image that opened as no unencrypted one keeps in clear of an
// unencrypted guest, read as stored: a backup of its first records, or past
// an intact FAT32 boot sector the FAT it describes. An encrypted container
// keeps none of them in clear (a legacy one may keep only sector 0 so).
struct plain_guest {
    image_filesystem kind = image_filesystem::unknown;
    std::string step;
};

// The FAT32 boot sector at 0 reads, and the first FAT's first two entries
// are the ones every FAT32 volume holds: the media byte with the rest of its
// bits set, then an end of chain.
bool fat32_table_in_clear(xqm_container *container) {
    uint8_t boot[XQM_SECTOR_SIZE];
    uint8_t entries[8];
    if (!read_at(container, boot, sizeof boot, 0) || !named(boot, 82, "FAT32   ")) {
        return false;
    }
    const uint64_t sector = static_cast<uint64_t>(boot[11]) | static_cast<uint64_t>(boot[12]) << 8;
    const uint64_t reserved = static_cast<uint64_t>(boot[14]) | static_cast<uint64_t>(boot[15])
                                                                    << 8;
    if (sector < XQM_SECTOR_SIZE || sector > 4096 || (sector & (sector - 1)) != 0 ||
        reserved == 0 || !read_at(container, entries, sizeof entries, reserved * sector)) {
        return false;
    }
    return entries[0] == boot[21] && entries[1] == 0xff && entries[2] == 0xff &&
           (entries[3] & 0x0f) == 0x0f && entries[4] == 0xff && entries[5] == 0xff &&
           entries[6] == 0xff && (entries[7] & 0x07) == 0x07;
}

int read_plain_guest(xqm_container *container, void *user) {
    auto *found = static_cast<plain_guest *>(user);
    const first_records records = probe_first_records(container);
    // ext keeps nothing in sector 0 that its checker writes again: an image
    // whose sector 0 no longer reads in clear has no step of its own.
    const bool in_clear =
        ((records.kind == image_filesystem::exfat || records.kind == image_filesystem::ntfs) &&
         records.backup) ||
        (records.kind == image_filesystem::fat32 &&
         (records.backup || fat32_table_in_clear(container)));
    if (in_clear) {
        found->kind = records.kind;
        found->step = first_records_step(container);
    }
    return 0;
}

}  // namespace

int damaged_plain_image_failure(xqm_container *container, const char *path) {
    plain_guest found;
    if (xqm_read_unconfirmed_plaintext(container, read_plain_guest, &found) != 0 ||
        found.kind == image_filesystem::unknown) {
        return 0;
    }
    const char *name = found.kind == image_filesystem::exfat  ? "exFAT"
                       : found.kind == image_filesystem::ntfs ? "NTFS"
                                                              : "FAT32";
    const std::string message =
        "'" + std::string(path) + "' is not a Brimvale container: it is an unencrypted " + name +
        " image whose filesystem records are damaged where the volume starts, so no password "
        "opens it and none is needed. Nothing was changed. Run its filesystem's own step on the "
        "file (IMAGE below), then use it again as an unencrypted image. " +
        found.step;
    return failure("io", message.c_str());
}

namespace {

// What is left to do when the container's own reads fail authentication but
// its index still finds the guest's data: the export that writes the damaged
// ranges as zeros, for the guest's tools to work on. Before that export reads
// past the damage no filesystem can be told behind a damaged first sector:
// the export names the step of the image's own filesystem.
constexpr char kZeroDamagedRoad[] =
    " Export its image with the damaged ranges as zeros (brimvale export --zero-damaged), which "
    "names the step that restores the image's first records for its filesystem, then run the "
    "filesystem's own checker or recovery tools on that image.";

constexpr char kRecordsCopyRoad[] =
    " Create a verified encrypted copy, which writes new records, with Convert Copy (or "
    "brimvale convert) and use the copy.";

// The file's length and the end its header records, for the texts of a
// container cut short.
std::string cut_lengths(xqm_compressed *compressed) {
    uint64_t length = 0;
    uint64_t recorded = 0;
    (void)xqm_compressed_cut_short(compressed, &length, &recorded);
    return "it holds " + std::to_string(length) + " bytes where its header records " +
           std::to_string(recorded);
}

}  // namespace

std::string damaged_records_clause(xqm_container *container) {
    switch (xqm_compressed_records_damaged(xqm_container_compressed(container))) {
        case XQM_RECORDS_EARLIER_INDEX:
            return "the index root of the container's earlier checkpoint failed authentication "
                   "and is damaged";
        case XQM_RECORDS_ALLOCATION | XQM_RECORDS_EARLIER_INDEX:
            return "the container's allocation records, which track its free space, and the "
                   "index root of its earlier checkpoint failed authentication and are damaged";
        default:
            return "the container's allocation records, which track its free space, failed "
                   "authentication and are damaged";
    }
}

int cut_short_failure(xqm_container *container, bool credentials_checked) {
    xqm_compressed *compressed = xqm_container_compressed(container);
    if (xqm_compressed_cut_short(compressed, nullptr, nullptr) == 0) {
        return 0;
    }
    // An interrupted copy or a truncated file: what lay past the cut is lost,
    // what is left still reads, unless the record that locates all of the
    // data was among the lost.
    const std::string opening =
        std::string(credentials_checked ? "The credentials are correct, but the container file"
                                        : "The container file") +
        " is cut short: " + cut_lengths(compressed);
    if (xqm_compressed_index_damaged(compressed) != 0) {
        const std::string message =
            opening +
            ", and the record that locates all of its data was in the lost part, so none of its "
            "data can be read, mounted, exported or repaired. Nothing was changed. Copy it again "
            "from the file it was copied from, or restore it from a backup.";
        return failure("verification", message.c_str());
    }
    // Every filesystem starts from its first sector: without it no mount
    // finds the volume, and only its backup in the image brings it back.
    if (credentials_checked && xqm_container_sector0_damaged(container)) {
        const std::string message =
            opening +
            ", as an interrupted copy or a truncated file leaves it, and the first sector of its "
            "image was in the lost part, so its filesystem cannot be found: it cannot be "
            "mounted, verified, repaired or copied as it is. Nothing was changed. Copy it again "
            "from the file it was copied from, or export its image with the lost and any damaged "
            "ranges as zeros (brimvale export --zero-damaged), which lists them and names the "
            "step that restores the image's first records for its filesystem, take that step, "
            "and convert the checked image into a new container (brimvale convert IMAGE "
            "NEW_FILE).";
        return failure("verification", message.c_str());
    }
    const std::string message =
        opening +
        ", as an interrupted copy or a truncated file leaves it, and what it held past its end "
        "is lost, so it cannot be mounted writable, verified, repaired or copied as it is. "
        "Nothing was changed. A read-only mount (brimvale mount FILE) reads what it still holds: "
        "copy off the files that read, while those whose data was in the lost part answer I/O "
        "errors (EIO). Copy the container again from the file it was copied from, or export its "
        "image with the lost and any damaged ranges as zeros (brimvale export --zero-damaged), "
        "which lists them and names the checker of its filesystem, check that image with that "
        "checker (for NTFS /usr/bin/ntfsfix -d IMAGE, not plain ntfsfix), and convert the "
        "checked image into a new container (brimvale convert IMAGE NEW_FILE).";
    return failure("verification", message.c_str());
}

void read_past_cut(xqm_container *container) {
    if (xqm_compressed_cut_short(xqm_container_compressed(container), nullptr, nullptr) != 0) {
        xqm_container_read_past_damage(container);
    }
}

int cut_read_failure(xqm_container *container) {
    xqm_compressed *compressed = xqm_container_compressed(container);
    if (xqm_compressed_cut_short(compressed, nullptr, nullptr) == 0 ||
        (xqm_compressed_index_damaged(compressed) == 0 &&
         !xqm_container_sector0_damaged(container))) {
        return 0;
    }
    return cut_short_failure(container, true);
}

int damage_failure(xqm_container *container) {
    xqm_compressed *compressed = xqm_container_compressed(container);
    if (int status = cut_short_failure(container, true); status != 0) {
        return status;
    }
    // The header authenticated under these credentials; what the unlock
    // reads next (the roots of the trees that locate the data and its free
    // space, and sector 0) did not, and every reader starts there. Without
    // the index root nothing of the data can be found; past the others the
    // export that writes damage as zeros still reads it, and past damaged
    // allocation records a copy reads all of it.
    if (xqm_compressed_index_damaged(compressed) != 0) {
        return failure("verification",
                       "The credentials are correct, but the container's data failed "
                       "authentication and is damaged where every use of it starts: the "
                       "record that locates all of its data is damaged, so none of its data "
                       "can be read, mounted, exported or repaired. Nothing was changed. Keep "
                       "the file as it is and restore the container from a backup.");
    }
    if (xqm_container_sector0_damaged(container)) {
        const std::string message =
            std::string(
                "The credentials are correct, but the container's data failed "
                "authentication and is damaged where every use of it starts (") +
            (xqm_compressed_records_damaged(compressed) == 0 ? "its first sector"
             : xqm_compressed_records_damaged(compressed) == XQM_RECORDS_EARLIER_INDEX
                 ? "its first sector, and the index root of its earlier checkpoint"
                 : "its first sector, and its allocation records") +
            "), so it cannot be mounted, verified, repaired or exported as it is. Nothing was "
            "changed." +
            kZeroDamagedRoad;
        return failure("verification", message.c_str());
    }
    if (xqm_compressed_records_damaged(compressed) != 0) {
        const std::string message =
            "The credentials are correct, but " + damaged_records_clause(container) +
            ", so the container cannot be mounted or written as it is. None of its data is found "
            "through these records. Nothing was changed." +
            kRecordsCopyRoad;
        return failure("verification", message.c_str());
    }
    const std::string message =
        std::string(
            "The credentials are correct, but the container's data failed "
            "authentication and is damaged where every use of it starts (the records "
            "of its free space, or its first sector), so it cannot be mounted, "
            "verified, repaired or exported as it is. Nothing was changed.") +
        kZeroDamagedRoad;
    return failure("verification", message.c_str());
}

int credentials_failure(int rc, xqm_container *container) {
    if (rc == 0) {
        return 0;
    }
    if (rc == -XQM_ENOTSUP) {
        return failure("unsupported", "These credentials do not match the container profile.");
    }
    if (rc == -XQM_ENODATA) {
        return failure("keyfileRequired", "Choose the keyfile for this container.");
    }
    if (rc == -XQM_EACCES) {
        xqm_compressed *compressed = xqm_container_compressed(container);
        if (compressed == nullptr) {
            // A user-key header is sector 0 under the password: a wrong
            // password and a damaged sector 0 (or a compressed header whose
            // magic is gone too) look the same.
            return failure("credentials",
                           xqm_container_format(container) == XQM_FORMAT_LEGACY
                               ? "Credentials could not be checked. The password did not match "
                                 "the container's header, or that header is damaged: if the "
                                 "password is right, keep the file as it is and restore the "
                                 "container from a backup."
                               : "Credentials could not be checked.");
        }
        // No header slot authenticated: wrong credentials and two damaged
        // slots look the same.
        return failure("credentials",
                       xqm_compressed_keyfile_hint(compressed) != 0
                           ? "Credentials could not be checked. The password or keyfile did not "
                             "match the container's header, or that header is damaged: if they "
                             "are right, keep the file as it is and restore the container from a "
                             "backup."
                           : "Credentials could not be checked. The password did not match the "
                             "container's header, or that header is damaged: if the password is "
                             "right, keep the file as it is and restore the container from a "
                             "backup.");
    }
    if (rc == -XQM_EILSEQ) {
        return damage_failure(container);
    }
    return failure("io", "Credentials could not be checked.");
}

int lost_header_failure(xqm_container *container, const char *path) {
    if (const uint32_t backup = xqm_container_plain_backup(container);
        backup != XQM_PLAIN_BACKUP_NONE) {
        const bool ntfs = backup == XQM_PLAIN_BACKUP_NTFS_BOOT;
        const std::string message =
            "'" + std::string(path) + "' is not a Brimvale container: it holds an unencrypted " +
            (ntfs ? "NTFS" : "ext") + " volume whose first records are blank, and its " +
            (ntfs ? "backup boot sector" : "backup superblock") +
            " is intact. Nothing was changed. Run the filesystem's own checker on the image (" +
            (ntfs ? "ntfsfix -d" : "e2fsck -fy") +
            "), which rebuilds those records from the backup; it then opens as an unencrypted "
            "image.";
        return failure("io", message.c_str());
    }
    if (xqm_container_header_cut(container)) {
        const std::string message =
            "The container file '" + std::string(path) + "' is cut short: it holds " +
            std::to_string(xqm_container_image_size(container)) +
            " bytes, less than its two header slots take (8192 bytes), as an interrupted copy or "
            "a truncated file leaves it, and its data was in the lost part, so none of it can be "
            "read. Nothing was changed. Copy it again from the file it was copied from, or "
            "restore the container from a backup.";
        return failure("io", message.c_str());
    }
    if (!xqm_container_header_lost(container)) {
        return 0;
    }
    const std::string message =
        "No container header was found in '" + std::string(path) +
        "': the file may be a damaged container whose two header slots were lost. Without them "
        "its data cannot be decrypted. Nothing was changed. Keep the file as it is and restore "
        "the container from a backup.";
    return failure("io", message.c_str());
}

int verification_failure(int verified, xqm_container *container) {
    if (verified == 3 && xqm_container_read_error(container) == XQM_EILSEQ) {
        // The unlock authenticated the credentials; a read of the guest's
        // first records did not.
        const std::string message =
            std::string(
                "The credentials are correct, but the container's data failed "
                "authentication and is damaged where its filesystem keeps its first "
                "records, so the filesystem could not be checked and the container cannot "
                "be mounted, repaired or exported as it is. Nothing was changed. Export its "
                "image with the damaged ranges as zeros (brimvale export --zero-damaged), then "
                "run the filesystem's own checker or recovery tools on that image. ") +
            first_records_step(container);
        return failure("verification", message.c_str());
    }
    if (verified == 3) {
        return failure("io", "An I/O error occurred while checking the container.");
    }
    if (verified != 0) {
        return failure("credentials",
                       "The password, cipher, or system key did not match a supported filesystem. "
                       "The container may also be damaged.");
    }
    if (xqm_container_image_size(container) % XQM_SECTOR_SIZE != 0) {
        return failure("unsupported", "The container has an incomplete final sector.");
    }
    return 0;
}
