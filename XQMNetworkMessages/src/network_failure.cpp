// The failure table that turns a network operation's error code, stage and NT
// status into the error code and message of an error line.
#include <cstdio>
#include <cstring>

#include "xqm/file_refusals.h"
#include "xqm/network_messages.h"

namespace {

// Texts shared by several rows.
constexpr const char *kUnsupported =
    "The server must support SMB 3.0.2 or later with signing and encryption.";
constexpr const char *kVerification =
    "Container metadata, data, or the repaired filesystem failed verification. Keep the remote "
    "original.";
constexpr const char *kCancelled = "Network operation cancelled.";
constexpr const char *kTimeout =
    "The server did not respond in time. Check the connection before starting a new operation.";
constexpr const char *kIdentity =
    "The remote file has a different container identity. Confirm the source before connecting "
    "again.";
constexpr const char *kDestinationExists =
    "The destination already exists. Choose a new local filename.";
// Serves errors without a row, and also rows that only have something specific to say for local
// recovery, such as -19 and -30.
constexpr const char *kNetworkDefault =
    "The network operation failed. Keep the original and verify any completed local output.";
// Used for local recovery when an error has no row or its row leaves local_code null. The code
// that goes with it is "recoveryCopy".
constexpr const char *kLocalDefault =
    "Local recovery failed while capturing, repairing or saving the new copy. Keep the remote "
    "original and verify any completed output.";

// One row serves both flavours: the network pair is filled in every row, while the local pair may
// be null. Errors that share their texts share a row.
struct FailureRow {
    // Slots not listed are zero-initialised, so {-100} is stored as -100, 0, 0. A row with three
    // codes, such as {-26, -16, -11}, has no closing 0 and ends with the array.
    int errors[3];  // the error codes of the row (project codes, negative); 0 ends the list
    const char *network_code;
    const char *network_message;
    const char *local_code;  // nullptr: the local-recovery default row
    const char *local_message;
};

// Error values are the project's codes (BSD numbering): -100 EPROTO, -45
// ENOTSUP, -94 EBADMSG, -92 EILSEQ, -89 ECANCELED, -70 ESTALE, -65 EHOSTUNREACH,
// -60 ETIMEDOUT, -43 EPROTONOSUPPORT, -30 EROFS, -28 ENOSPC, -26 ETXTBSY, -16
// EBUSY, -11 EDEADLK, -22 EINVAL, -19 ENODEV, -18 EXDEV, -17 EEXIST, -13 EACCES,
// -1 EPERM, -10 ECHILD, -2 ENOENT.
constexpr FailureRow kRows[] = {
    {{-100}, "unsupported", kUnsupported, nullptr, nullptr},
    {{-45},
     "unsupported",
     kUnsupported,
     "recoveryCopy",
     "Local recovery has no repair tool for this filesystem."},
    {{-94},
     "credentials",
     "The container password did not match, or its authenticated metadata is damaged.",
     nullptr,
     nullptr},
    {{-92}, "verification", kVerification, "verification", kVerification},
    {{-89}, "cancelled", kCancelled, "cancelled", kCancelled},
    {{-70},
     "recovery",
     "The remote container needs recovery. Unmount all clients and create a local recovery copy.",
     nullptr,
     nullptr},
    {{-65},
     "networkHost",
     "The server hostname could not be resolved to an IPv4 address.",
     nullptr,
     nullptr},
    {{-60}, "networkTimeout", kTimeout, "networkTimeout", kTimeout},
    {{-43},
     "containerRevision",
     "This Brimvale version cannot use this container format or encryption profile over the "
     "network. Convert an older container, or update Brimvale if it was created by a newer "
     "version.",
     nullptr,
     nullptr},
    // A local output folder the user may not write into.
    {{-30}, "network", kNetworkDefault, "recoveryCopy", kOutputFolderNotWritable},
    {{-28},
     "networkSpace",
     "The SMB server reported full storage. Free space on the server before reconnecting. If a "
     "write was interrupted, keep the original and recover a local copy before writing again.",
     "space",
     "There is not enough local space for the encrypted capture, private plaintext image and new "
     "recovery copy."},
    {{-26, -16, -11}, "busy", kContainerInUse, nullptr, nullptr},
    {{-22},
     "networkSource",
     "Enter an ASCII hostname or IPv4 address, an optional port from 1 to 65535, a share and a "
     "relative container path without credentials, traversal or alternate streams.",
     nullptr,
     nullptr},
    {{-19},
     "network",
     kNetworkDefault,
     "storage",
     "This storage does not support the required reservation or durability guarantees. Choose "
     "another local disk."},
    {{-18}, "identity", kIdentity, "identity", kIdentity},
    {{-17}, "destinationExists", kDestinationExists, "destinationExists", kDestinationExists},
    {{-13, -1},
     "networkCredentials",
     "Network sign-in or access was denied. Check the SMB account and share permissions.",
     "recoveryCopy",
     "Recovery needs a readable source and a private local output folder owned by your account."},
    {{-10},
     "network",
     kNetworkDefault,
     "recoveryCopy",
     "The filesystem checker could not confirm a clean copy. No repaired container was "
     "published."},
    {{-2},
     "network",
     kNetworkDefault,
     "recoveryCopy",
     "The filesystem repair tool or the local output folder is missing."},
};

// Returns the row that lists the error, or null when there is none. Each code stands in one row
// only, so the order of the rows does not affect the result; a code added to a second row would be
// found in the earlier one.
const FailureRow *find_row(int error) {
    for (const FailureRow &row : kRows) {
        for (int value : row.errors) {
            // Leaves only this row's list; the search goes on with the next row. As the test comes
            // before the comparison, an error of 0 matches no padding slot and finds no row.
            if (value == 0) {
                break;
            }
            if (value == error) {
                return &row;
            }
        }
    }
    return nullptr;
}

// The text passes through "%s", so a percent sign in it is not read as a format. The buffer must
// hold BV_NETWORK_MESSAGE_SIZE bytes; a longer text is cut and still terminated.
void copy_message(char *message, const char *text) {
    std::snprintf(message, BV_NETWORK_MESSAGE_SIZE, "%s", text);
}

}  // namespace

// Starts from the flavour's default code and text and replaces both when the error's row has a
// pair for that flavour. For example, -70 gives "recovery" over the network, but "recoveryCopy"
// with kLocalDefault in local recovery, where its row has no pair. Either output may be null and
// is then skipped. The detail only adds a line to the message and does not affect the choice of
// code.
void bv_network_failure(int error, const bv_smb_failure *detail, int flavour, const char **code,
                        char message[BV_NETWORK_MESSAGE_SIZE]) {
    const FailureRow *row = find_row(error);
    const bool local = flavour == BV_NETWORK_FLAVOUR_LOCAL_RECOVERY;
    const char *chosen_code = local ? "recoveryCopy" : "network";
    const char *text = local ? kLocalDefault : kNetworkDefault;
    if (row != nullptr) {
        if (!local) {
            chosen_code = row->network_code;
            text = row->network_message;
        } else if (row->local_code != nullptr) {
            // Code and text are replaced together, so a specific code is not paired with the
            // default text.
            chosen_code = row->local_code;
            text = row->local_message;
        }
    }
    if (code != nullptr) {
        *code = chosen_code;
    }
    if (message == nullptr) {
        return;
    }
    copy_message(message, text);
    // Measured in the buffer, after any cut, so that the second line starts at the real end of the
    // text.
    const size_t length = std::strlen(message);
    // Needs room for at least the newline and the terminator. A message that already fills the
    // buffer, with length at BV_NETWORK_MESSAGE_SIZE - 1, gets no second line.
    if (detail != nullptr && detail->stage != nullptr &&
        length + 1 <= BV_NETWORK_MESSAGE_SIZE - 1) {
        // snprintf cuts the second line to what the buffer holds.
        std::snprintf(message + length, BV_NETWORK_MESSAGE_SIZE - length,
                      "\nSMB %s, status 0x%08x.", detail->stage,
                      static_cast<unsigned>(detail->nt_status));
    }
}

// Reports through the local-recovery flavour and without SMB detail, so the message stays a single
// line.
void bv_network_recovery_destination_failure(int error, const char **code,
                                             char message[BV_NETWORK_MESSAGE_SIZE]) {
    // Unsuitable local storage (-102 EOPNOTSUPP, -45 ENOTSUP) reads as ENODEV's row.
    if (error == -102 || error == -45) {
        // Left as it is, -45 would find its own row and report a missing repair tool, and -102 has
        // no row and would get the default text. As -19 both give "storage" and the advice to
        // choose another disk.
        error = -19;
    }
    bv_network_failure(error, nullptr, BV_NETWORK_FLAVOUR_LOCAL_RECOVERY, code, message);
}
