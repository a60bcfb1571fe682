// The user-facing texts of the mount road that more than one place writes or
// reads: the service throws them, the clients show, translate or match them.
// A text written in one place only stays beside its thrower.
#pragma once

namespace quorlin::MountText {

// -- Admission ----------------------------------------------------------------
inline constexpr const char *selectContainer = "Select an existing regular container file.";
inline constexpr const char *localStorageOnly =
    "Select a container on local storage. Network and virtual filesystem paths cannot be mounted "
    "as local containers.";
inline constexpr const char *keyfileRequired =
    "Portable keyfile mounts need both credentials each time.";
inline constexpr const char *networkLoginManual = "Network containers must be connected manually.";
inline constexpr const char *damagedCheckpoint =
    "A recovery checkpoint is damaged. Create a verified encrypted copy with Convert Copy (or "
    "brimvale convert) and mount the copy. The original stays unchanged.";
inline constexpr const char *unfinishedWriteSession =
    "This container has an unfinished write session: an earlier writable mount ended without "
    "closing it. Mount it read-only to copy its files as they were last saved, or repair it into "
    "a verified encrypted copy (brimvale repair) before mounting it writable. Should the repair "
    "find damaged data, export its image with the damaged ranges as zeros (brimvale export "
    "--zero-damaged), check that image with the filesystem's own checker and convert the checked "
    "image into a new container (brimvale convert IMAGE NEW_FILE). The original stays "
    "unchanged.";
inline constexpr const char *writeUnsupported =
    "This container does not support experimental write access. Check its credentials and use a "
    "current Brimvale build.";
inline constexpr const char *writeWholeVolume =
    "Write access requires a current Brimvale client and an unpartitioned exFAT, APFS, ext4, or "
    "NTFS container.";
inline constexpr const char *helperMissing =
    "A filesystem helper is missing. Reopen a complete Brimvale build.";
inline constexpr const char *requestUndelivered =
    "The mount request could not be delivered. Refresh the sessions before retrying.";
// Followed by the system's reason.
inline constexpr const char *serviceUnreachable = "Cannot connect to the private mount service: ";
// Followed by the directory.
inline constexpr const char *serviceDirectoryNotPrivate =
    "The mount service directory must belong to your account with mode 0700: ";
inline constexpr const char *recordInvalid = "The session record is invalid or oversized.";

// -- Starting a session ---------------------------------------------------------
inline constexpr const char *statusFileUncreated = "Cannot create the worker status file.";
inline constexpr const char *credentialsUndelivered =
    "Could not pass the credentials to the mount worker";
// Followed by the tail of the worker's log.
inline constexpr const char *workerStopped = "The mount worker stopped. ";
inline constexpr const char *imageNotPrivate = "The virtual image is not private to your account.";
// Followed by the number of data volumes found.
inline constexpr const char *imageVolumeCount = "This image contains ";
inline constexpr const char *guestAccessMismatch =
    "The guest filesystem did not mount at its expected location with the requested access mode.";
inline constexpr const char *apfsNotStarted = "The checked APFS filesystem could not start.";
inline constexpr const char *guardNotStarted = "Could not start the guard";

// -- Teardown -------------------------------------------------------------------
inline constexpr const char *attachmentUnconfirmed =
    "The attachment identity cannot be confirmed. The session was kept for recovery.";
inline constexpr const char *stillMounted = "The filesystem is still mounted. Cleanup has stopped.";
// An unmount that the system refused because a program holds the volume.
inline constexpr const char *volumeInUse =
    "A program is using the volume: it has a file or folder open in it, or its working directory "
    "there. Close them, then unmount again. The volume has been left mounted.";
// Followed by the system's reason.
inline constexpr const char *guestDirectoryKept = "Cannot remove the guest mount directory: ";
inline constexpr const char *workerPaused =
    "The mount worker is paused. Resume it before retrying cleanup. The volume has been left "
    "mounted.";
inline constexpr const char *filesystemWorkerFinishing =
    "The filesystem worker is still finishing. Its session was kept; retry cleanup after it exits.";

// -- Saved credentials ------------------------------------------------------------
// The service has no session bus of the user (it was started outside the
// desktop session): the app offers the restart this text names.
inline constexpr const char *keyringUnreachable =
    "Saved credentials are unavailable because the mount service cannot reach your session's "
    "keyring. Unmount all containers, restart the mount service in Brimvale's Settings (or run "
    "brimvale restart-service), then mount again.";

// -- The action that ends a session, by its phase -----------------------------
inline constexpr const char *unmountTitle = "Unmount";
inline constexpr const char *dismissWriteErrorTitle = "Dismiss Write Error";
inline constexpr const char *retryCleanupTitle = "Retry Cleanup";

}  // namespace quorlin::MountText
