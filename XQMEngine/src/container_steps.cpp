// The container steps shared by the engine's local verbs and the mount
// workers: one table of error lines for opening and unlocking a container.
#include "engine/container_steps.h"

#include "engine/event_writer.h"
#include "platform/errors.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/file_refusals.h"

#include <string>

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

// The checkers' plain runs give up on a blank boot sector (fsck.exfat:
// "Bad fs_name in boot sector"; fsck.fat: "Logical sector size is zero"):
// fsck.exfat restores its boot region from the backup only when told to go
// on (-b), fsck.fat never reads its backup boot sector (sector 6, as mkfs.fat
// writes it), and e2fsck takes the backup superblock of group 1 (block 32768
// of 4 KiB blocks, which volumes of more than one group have); ntfsfix finds
// the backup boot sector at the volume's end itself.
const char kBackupRestoreSteps[] =
    "A damaged first sector or superblock is restored from the filesystem's backup by "
    "/usr/sbin/e2fsck -fy -b 32768 IMAGE (ext4 of more than 128 MiB), /usr/sbin/fsck.exfat -b "
    "-y IMAGE (exFAT), /usr/bin/ntfsfix -d IMAGE (NTFS), or dd if=IMAGE of=IMAGE bs=512 skip=6 "
    "count=1 conv=notrunc and then /usr/sbin/fsck.fat -y IMAGE (FAT32).";

namespace {

// What is left to do when the container's own reads fail authentication but
// its index still finds the guest's data: the export that writes the damaged
// ranges as zeros, for the guest's tools to work on.
std::string zero_damaged_road() {
    return std::string(
               " Export its image with the damaged ranges as zeros (brimvale export "
               "--zero-damaged), then run the filesystem's own checker or recovery tools "
               "on that image. ") +
           kBackupRestoreSteps;
}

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
    const std::string message =
        opening +
        ", as an interrupted copy or a truncated file leaves it, and what it held past its end "
        "is lost, so it cannot be mounted, verified, repaired or copied as it is. Nothing was "
        "changed. Copy it again from the file it was copied from, or export its image with the "
        "lost and any damaged ranges as zeros (brimvale export --zero-damaged), which lists "
        "them, check that image with the filesystem's own checker, and convert the checked "
        "image into a new container (brimvale convert IMAGE NEW_FILE).";
    return failure("verification", message.c_str());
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
            zero_damaged_road();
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
        zero_damaged_road();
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
            (ntfs ? "ntfsfix" : "e2fsck -fy") +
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
                "be mounted, repaired or exported as it is. Nothing was changed.") +
            zero_damaged_road();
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
