// The container steps shared by the engine's local verbs and the mount
// workers: one table of error lines for opening and unlocking a container.
#include "engine/container_steps.h"

#include "engine/event_writer.h"
#include "platform/errors.h"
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

int credentials_failure(int rc) {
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
        return failure("credentials", "Credentials could not be checked.");
    }
    return failure("io", "Credentials could not be checked.");
}

int verification_failure(int verified, xqm_container *container) {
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
