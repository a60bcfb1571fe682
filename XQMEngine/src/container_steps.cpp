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

namespace {

// What is left to do when the container's own reads fail authentication but
// its index still finds the guest's data: the export that writes the damaged
// ranges as zeros, for the guest's tools to work on.
constexpr char kZeroDamagedRoad[] =
    " Export its image with the damaged ranges as zeros (brimvale export --zero-damaged), then "
    "run the filesystem's own checker or recovery tools on that image (for ext4, e2fsck can use "
    "a backup superblock).";

}  // namespace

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
            return failure("credentials", "Credentials could not be checked.");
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
        // The header authenticated under these credentials; what the unlock
        // reads next (the roots of the trees that locate the data and its
        // free space, and sector 0) did not, and every reader starts there.
        // Without the index root nothing of the data can be found; past the
        // others the export that writes damage as zeros still reads it.
        if (xqm_compressed_index_damaged(xqm_container_compressed(container)) != 0) {
            return failure("verification",
                           "The credentials are correct, but the container's data failed "
                           "authentication and is damaged where every use of it starts: the "
                           "record that locates all of its data is damaged, so none of its data "
                           "can be read, mounted, exported or repaired. Nothing was changed. Keep "
                           "the file as it is and restore the container from a backup.");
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
            kZeroDamagedRoad;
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
