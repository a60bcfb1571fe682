// The steps of the verbs on a local container file: resolve, check recovery
// files, open, lock, unlock, verify, then the verb's own work (full
// verification, a repaired copy, an export or a new encrypted copy) and its
// result line.
#include "local_container.h"

#include "damage_report.h"
#include "engine/container_steps.h"
#include "engine/guest.h"
#include "events.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "platform/xattr.h"
#include "repair.h"
#include "replace.h"
#include "run.h"
#include "verbs.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/crypto.h"
#include "xqm/event_lines.h"
#include "xqm/file_refusals.h"
#include "xqm/guest_probe.h"
#include "xqm/write_session_marks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int io_failure(int code) {
    return failure("io", bv_strerror(code));
}

const char *const kHeaderSlotADamaged =
    "Header slot A is damaged. Every block was read and authenticated from slot B, but the "
    "container cannot be written. Keep the original and create a verified encrypted copy with "
    "Convert Copy (or brimvale convert).";
const char *const kHeaderSlotBDamaged =
    "Header slot B is damaged. Every block was read and authenticated from slot A, but the "
    "container cannot be written. Keep the original and create a verified encrypted copy with "
    "Convert Copy (or brimvale convert).";

}  // namespace

// Resolve, check recovery files, open, lock, and learn whether it is plain.
int open_local_container(engine_run &run, const local_open &how) {
    const char *file = run.command->arguments[0].c_str();
    if (realpath(file, run.resolved) == nullptr) {
        const int error = bv_last_error();
        return error == XQM_ENOENT ? failure("io", bv_missing_file_text(file).c_str())
                                   : io_failure(error);
    }
    // A replacement reports its backup beside the resolved path.
    if (how.reports_resolved_path && !engine_path_is_text(run.resolved)) {
        return failure("usage", kEnginePathNotUtf8);
    }
    int given = recovery_marker(file);
    int resolved = recovery_marker(run.resolved);
    if (given < 0 || resolved < 0) {
        return failure("io", "Cannot check conversion recovery files.");
    }
    run.recovery_files = given == 1 || resolved == 1;
    if (run.recovery_files && !how.inspect) {
        return failure("recovery",
                       "An unfinished conversion or partial copy was detected. Container access is "
                       "blocked.");
    }

    int rc = xqm_open_mode(run.resolved, XQM_OPEN_SHARED, run.handle.receive());
    if (int status = container_open_failure(rc, file); status != 0) {
        return status;
    }
    struct stat st;
    if (int status = require_regular_container(run.handle, st); status != 0) {
        return status;
    }
    if (run.command->verb->lock == engine_lock::exclusive) {
        if (flock(xqm_container_descriptor(run.handle), LOCK_EX | LOCK_NB) != 0) {
            return failure("busy",
                           "Unmount the source and close other operations before creating a "
                           "replacement or repaired copy.");
        }
    }
    // Only an inspection gets here with recovery files: it reports them as they are.
    if (run.recovery_files) {
        return 0;
    }
    rc = xqm_try_plaintext(run.handle);
    if (rc == 0) {
        run.plaintext = true;
    } else if (rc != -XQM_EACCES) {
        return failure("io", "The container could not be read.");
    } else if (int status = lost_header_failure(run.handle, file); status != 0) {
        return status;
    } else if (int damaged = damaged_plain_image_failure(run.handle, file); damaged != 0) {
        return damaged;
    }
    return 0;
}

namespace {

// The credentials are set and proven against the guest. An export that
// writes damaged data as zeros goes on where only damage keeps the guest
// from being read, its sector-0 record, the roots of its trees and a file cut
// short included: a compressed container's header has proven the credentials
// already, and nothing is written through such a handle. A verb whose work
// only reads the data goes on past damaged records that locate none of it
// (`past_records`); any other damage where every use starts stops it as it
// stops the others. A check for a use that only reads goes on past the cut
// of a file cut short, unless the cut took what every read starts from.
int unlock_and_verify(engine_run &run, bool keep_current_password, bool past_records) {
    const bool zero_damaged = run.command->zero_damaged;
    const bool read_only = run.command->read_only;
    if (zero_damaged || past_records) {
        xqm_container_read_past_damage(run.handle);
    } else if (read_only) {
        read_past_cut(run.handle);
    }
    if (!(run.plaintext && !run.keyfile)) {
        int rc = xqm_set_credentials_with_keyfile(run.handle, run.current_password(),
                                                  run.current_keyfile_secret(), run.algorithm);
        if (int status = credentials_failure(rc, run.handle); status != 0) {
            return status;
        }
    }
    if (!keep_current_password) {
        run.forget_current();
    }
    xqm_compressed *compressed = xqm_container_compressed(run.handle);
    // Below a damaged index root nothing of the image can be found, so not
    // even the export past damage has anything to give.
    if (compressed != nullptr && xqm_compressed_index_damaged(compressed) != 0) {
        return damage_failure(run.handle);
    }
    if (compressed != nullptr && !zero_damaged &&
        (xqm_container_sector0_damaged(run.handle) ||
         (!read_only && xqm_compressed_cut_short(compressed, nullptr, nullptr) != 0))) {
        return damage_failure(run.handle);
    }
    int result = xqm_verify_credentials(run.handle, run.report, sizeof run.report);
    const bool damaged = xqm_container_sector0_damaged(run.handle) ||
                         (result == 3 && xqm_container_read_error(run.handle) == XQM_EILSEQ);
    if (zero_damaged && result != 0 && damaged && compressed != nullptr) {
        return 0;
    }
    if (int status = verification_failure(result, run.handle); status != 0) {
        return status;
    }
    run.verified = true;
    return 0;
}

void plain_progress(uint64_t done, uint64_t total, void *state) {
    progress(done, total, static_cast<int32_t *>(state));
}

void phase_progress(const char *phase, uint64_t done, uint64_t total, void *state) {
    phased_progress(phase, done, total, static_cast<int32_t *>(state));
}

// What a failure is about: the container the verb reads, the file it writes,
// or either (the source's read error then tells which).
enum class failure_side : uint8_t { source, destination, either };

// The error line of a copy that wrote (or would have written) a new container.
struct failure_text {
    const char *code;
    const char *message;
    failure_side side = failure_side::either;
};

// The roads that still work for a container whose data fails authentication,
// and the texts of the verbs that refuse such data.
constexpr char kDamageRoads[] =
    " Mount it read-only to copy the intact files, or export its image with the damaged ranges "
    "as zeros (brimvale export --zero-damaged) and check that image with the filesystem's own "
    "tools.";
const std::string kCopyDamaged =
    std::string(
        "The source container's data failed authentication and is damaged. No new "
        "container was published; the original is unchanged.") +
    kDamageRoads;
const std::string kExportDamaged =
    std::string(
        "The container's data failed authentication and is damaged. Nothing was "
        "exported.") +
    kDamageRoads;
const std::string kRepairDamaged =
    std::string(
        "The container's data failed authentication and is damaged. No repaired "
        "container was published; the original is unchanged.") +
    kDamageRoads;
const std::string kFullVerificationDamaged =
    std::string(
        "Full verification failed: the container's data failed authentication and is "
        "damaged. Keep the original container.") +
    kDamageRoads;

// Every block of the data authenticated, the records beside it did not.
std::string full_verification_records_text(xqm_container *container) {
    return "Full verification failed: every block of the container's data was read and "
           "authenticated, but " +
           damaged_records_clause(container) +
           ", so it cannot be written. Keep the original and create a verified encrypted copy, "
           "which writes new records, with Convert Copy (or brimvale convert), and use the copy.";
}

failure_text copy_failure_text(int rc) {
    using enum failure_side;
    switch (rc) {
        case -XQM_ENOTRECOVERABLE:
            return {"recovery",
                    "This container is read-only for recovery. A verified encrypted copy "
                    "requires a checkpoint that opens with the matching keyfile.",
                    source};
        case -XQM_ECANCELED:
            return {"cancelled", "The operation was cancelled. The original is unchanged.", source};
        case -XQM_EOPNOTSUPP:
        case -XQM_ENOTSUP:
            return {"io",
                    "This storage does not support the required reservation or durability "
                    "guarantees. Choose another local disk.",
                    destination};
        case -XQM_EILSEQ:
            return {"verification",
                    "The new container failed full verification and was not published. The "
                    "original is unchanged.",
                    destination};
        case -XQM_ESTALE:
            return {"sourceChanged",
                    "A file changed during the operation. No completed copy was published; the "
                    "source was not written.",
                    source};
        case -XQM_ENOSPC:
        case -XQM_EDQUOT:
            return {"io",
                    "There is not enough space for a complete second container. The original "
                    "is unchanged.",
                    destination};
        case -XQM_EEXIST:
        case -XQM_EBUSY:
            return {"destinationExists", bv_strerror(rc), destination};
        case -XQM_EACCES:
            return {"io", kOutputFolderNotPrivate, destination};
        case -XQM_EROFS:
            return {"io", kOutputFolderNotWritable, destination};
        case -XQM_ENAMETOOLONG:
            return {"io", kEngineOutputNameTooLong, destination};
        case -XQM_EIO:
            return {"io",
                    "A read, write, or flush failed. Keep the original. If the final output "
                    "exists, verify it before use."};
        default:
            return {"io", bv_strerror(rc)};
    }
}

// A copy, a repair or a full verification fails with -XQM_EILSEQ both when
// the source's own data fails authentication and when what it made or
// checked does not verify; the source's read error tells which.
bool source_data_damaged(int rc, const xqm_container *source) {
    return rc == -XQM_EILSEQ && source != nullptr && xqm_container_read_error(source) == XQM_EILSEQ;
}

// Prints the error line of a failure whose side may be either: it is the
// source's when reading the source failed with it (or when nothing but the
// request or the memory can have failed), else the written file's.
int side_failure(const failure_text &text, int rc, const xqm_container *source) {
    bool destination = text.side == failure_side::destination;
    if (text.side == failure_side::either) {
        const bool source_read =
            source != nullptr && xqm_container_read_error(source) == static_cast<uint32_t>(-rc);
        destination = !source_read && rc != -XQM_EINVAL && rc != -XQM_ENOMEM;
    }
    return destination ? output_failure(text.code, text.message) : failure(text.code, text.message);
}

failure_text copy_failure_text(int rc, const xqm_container *source) {
    if (source_data_damaged(rc, source)) {
        return {"verification", kCopyDamaged.c_str(), failure_side::source};
    }
    return copy_failure_text(rc);
}

int copy_failure(int rc, const xqm_container *source) {
    return side_failure(copy_failure_text(rc, source), rc, source);
}

// A replacement fails with the copy's code; its message says when the journal
// was left for recovery and names the encrypted file that was kept. It writes
// beside the container itself: none of its failures is another file's.
int replace_failure(int rc, const xqm_container *source, bool journal_kept, const char *backup) {
    failure_text text = copy_failure_text(rc, source);
    const char *message = journal_kept ? "Replacement could not finish. Keep the container, "
                                         "backup and journal together and use Recover "
                                         "Replacement."
                                       : text.message;
    struct stat st;
    if (backup[0] == '\0' || lstat(backup, &st) != 0) {
        return failure(text.code, message);
    }
    char retained[1280];
    std::snprintf(retained, sizeof retained, "%s Retained encrypted file: %s", message, backup);
    return failure(text.code, retained);
}

failure_text export_failure_text(int rc, const xqm_container *source) {
    if (source_data_damaged(rc, source)) {
        return {"verification", kExportDamaged.c_str(), failure_side::source};
    }
    switch (rc) {
        case -XQM_ENOTRECOVERABLE:
        case -XQM_ECANCELED:
            return copy_failure_text(rc);
        case -XQM_EEXIST:
        case -XQM_EBUSY:
            return {"destinationExists", bv_strerror(rc), failure_side::destination};
        case -XQM_EACCES:
            return {"io", kOutputFolderNotPrivate, failure_side::destination};
        case -XQM_EROFS:
            return {"io", kOutputFolderNotWritable, failure_side::destination};
        case -XQM_ENOSPC:
        case -XQM_EDQUOT:
            return {"io",
                    "There is not enough space for the complete decrypted image. Nothing was "
                    "exported; free some space or choose another folder.",
                    failure_side::destination};
        case -XQM_ESTALE:
            return {"io", bv_strerror(rc), failure_side::source};
        default:
            return {"io", bv_strerror(rc)};
    }
}

int export_failure(int rc, const xqm_container *source) {
    return side_failure(export_failure_text(rc, source), rc, source);
}

// Keeps a range of an export that wrote damaged data as zeros: the first ones
// listed, all of them counted.
void keep_damaged_range(void *user, uint64_t offset, uint64_t length) {
    auto *damage = static_cast<exported_damage *>(user);
    if (damage->listed.size() < BV_EVENT_DAMAGED_RANGES_LISTED) {
        damage->listed.push_back({offset, length});
    }
    ++damage->count;
    damage->bytes += length;
}

// The error line of an image exported with damaged ranges as zeros, which
// names what the ranges held, read from the published image.
int damaged_export_failure(const exported_damage &damage, xqm_container *source,
                           const char *output) {
    const bv_unique_fd image(
        open(output, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    const std::string message =
        damaged_export_message(source, image.get(), damage, &g_engine_run.cancel_requested);
    event_begin(bv_event_kind::error);
    std::printf(",\"%s\":", BV_EVENT_KEY_CODE);
    json_string(BV_EVENT_DAMAGED_CODE);
    std::printf(",\"%s\":", BV_EVENT_KEY_MESSAGE);
    json_string(message.c_str());
    std::printf(",\"%s\":[", BV_EVENT_KEY_DAMAGED_RANGES);
    for (size_t i = 0; i < damage.listed.size(); ++i) {
        std::printf("%s{\"%s\":%llu,\"%s\":%llu}", i == 0 ? "" : ",", BV_EVENT_KEY_OFFSET,
                    static_cast<unsigned long long>(damage.listed[i].offset), BV_EVENT_KEY_LENGTH,
                    static_cast<unsigned long long>(damage.listed[i].length));
    }
    std::printf("]");
    event_end();
    return 1;
}

}  // namespace

int run_verify_full(engine_run &run) {
    if (!run.keyfile &&
        (xqm_container_compressed(run.handle) == nullptr ||
         xqm_compressed_network_profile(xqm_container_compressed(run.handle)) == 0)) {
        return failure("unsupported",
                       "Convert this older container before using it over a network.");
    }
    xqm_container_set_cancellation(run.handle, &g_engine_run.cancel_requested);
    int32_t state = -1;
    int rc = xqm_verify_full(run.handle, plain_progress, &state);
    if (rc == -XQM_ECANCELED) {
        return failure("cancelled", "Verification cancelled.");
    }
    // Past the data, a full verification checks the records that writes
    // read, which locate none of it: damage there costs no data, and a copy
    // writes new records.
    xqm_compressed *records = xqm_container_compressed(run.handle);
    if ((rc == -XQM_EILSEQ && xqm_container_data_verified(run.handle)) ||
        (rc == 0 && xqm_compressed_records_damaged(records) != 0)) {
        return failure("verification", full_verification_records_text(run.handle).c_str());
    }
    if (source_data_damaged(rc, run.handle)) {
        return failure("verification", kFullVerificationDamaged.c_str());
    }
    if (rc != 0) {
        return failure("verification", "Full verification failed. Keep the original container.");
    }
    // Every block read back from one checkpoint does not make a container
    // whose other header slot is damaged sound: it can no longer be written
    // or survive a crash, and only a new copy has both slots again.
    xqm_compressed *compressed = xqm_container_compressed(run.handle);
    for (int slot = 0; slot < 2; ++slot) {
        if (xqm_compressed_slot_damaged(compressed, slot) != 0) {
            return failure("verification", slot == 0 ? kHeaderSlotADamaged : kHeaderSlotBDamaged);
        }
    }
    run.full_verified = true;
    print_container_result(run);
    return 0;
}

int check_network_source(engine_run &run) {
    xqm_container_set_cancellation(run.handle, &g_engine_run.cancel_requested);
    int guest = xqm_guest_state(run.handle);
    int attribute = bv_xattr_present(xqm_container_descriptor(run.handle), kWriteSessionAttribute);
    if (attribute < 0) {
        return failure("io", "Cannot check write recovery state.");
    }
    char marker[1056];
    if (std::snprintf(marker, sizeof marker, "%s%s", run.resolved, kWriteSessionSuffix) >=
        static_cast<int>(sizeof marker)) {
        return failure("io", "The source path is too long.");
    }
    struct stat st;
    bool marker_present = lstat(marker, &st) == 0;
    if (!marker_present && errno != ENOENT) {
        return failure("io", "Cannot check write recovery state.");
    }
    xqm_compressed *compressed = xqm_container_compressed(run.handle);
    if (marker_present || attribute == 1 || guest != 0 ||
        (compressed != nullptr &&
         (xqm_compressed_unclean(compressed) != 0 || xqm_compressed_degraded(compressed) != 0))) {
        return failure("recovery",
                       "Recover or repair the local source before converting it for network use. "
                       "The original is unchanged.");
    }
    return 0;
}

namespace {

// The container is replaced in place by a copy under the new password; the
// original stays under the backup name that the result line reports.
int run_replace(engine_run &run, uint32_t target, uint32_t chunk, uint32_t compression) {
    int32_t state = -1;
    xqm_container_set_cancellation(run.handle, &g_engine_run.cancel_requested);
    g_engine_run.replacement_progress_active = 1;
    int rc = replace_container(run.handle, run.new_password(), run.command->algorithm, chunk,
                               compression, run.backup, sizeof run.backup, &run.journal_kept,
                               &g_engine_run.cancel_requested, phased_progress, &state);
    if (rc != 0) {
        return replace_failure(rc, run.handle, run.journal_kept != 0, run.backup);
    }
    run.backup_path = run.backup;
    if (!reopen_verified(run, run.resolved, run.new_password(), nullptr, target)) {
        return failure("verification",
                       "The saved container could not be reopened. Verify it before use.");
    }
    run.forget_new();
    print_container_result(run);
    return 0;
}

}  // namespace

int run_local_copy(engine_run &run, local_copy kind) {
    const engine_command &command = *run.command;
    bool is_export = kind == local_copy::export_image;
    bool is_replace = kind == local_copy::replace;
    if ((kind == local_copy::rekey || is_replace) &&
        (run.plaintext || xqm_container_sector0_unconfirmed(run.handle))) {
        return failure("unsupported",
                       "Change Password requires a verified encrypted container with a recognized "
                       "header.");
    }
    uint32_t target = xqm_container_cipher_in_use(run.handle);
    if (kind == local_copy::convert || (is_replace && command.algorithm != XQM_CIPHER_AUTOMATIC)) {
        target = command.algorithm;
    } else if (kind == local_copy::prepare_network && xqm_cipher_supported(target) == 0) {
        target = XQM_CIPHER_AES_XTS;
    }
    uint32_t chunk = command.has_compression_pair ? command.chunk_size : 16384;
    uint32_t compression = command.has_compression_pair && command.compression ? 1 : 0;
    // A replacement keeps a compressed container's profile unless told otherwise.
    xqm_compressed *compressed = xqm_container_compressed(run.handle);
    if (is_replace && !command.has_compression_pair && compressed != nullptr) {
        chunk = xqm_compressed_chunk_size(compressed);
        compression = xqm_compressed_enabled(compressed) != 0 ? 1 : 0;
    }
    if (!is_export) {
        size_t limit = xqm_rekey_password_limit(target);
        if (std::strlen(run.new_password()) > limit) {
            char message[256];
            std::snprintf(message, sizeof message,
                          "%s supports at most %zu UTF-8 bytes for a new password. The password "
                          "was not truncated.",
                          xqm_crypto_get_algo_name(target), limit);
            return failure("newPassword", message);
        }
        if (g_engine_run.cancel_requested != 0) {
            return failure("cancelled", "Password change cancelled. The original is unchanged.");
        }
    }
    const char *file = command.arguments[0].c_str();
    if (recovery_marker(file) != 0 || recovery_marker(run.resolved) != 0) {
        return failure("recovery", "Conversion state changed. The operation was stopped.");
    }
    if (is_replace) {
        return run_replace(run, target, chunk, compression);
    }
    const char *output = command.arguments[1].c_str();
    struct stat st;
    if (lstat(output, &st) == 0) {
        return output_failure("destinationExists",
                              "The destination already exists. Choose a new filename.");
    }
    if (errno != ENOENT) {
        return output_failure("io", bv_strerror(bv_last_error()));
    }

    int32_t state = -1;
    int rc;
    if (is_export) {
        // From the copy on, SIGTERM cancels an export through the flag, as it
        // does the other copies: the output writer decides with the signals
        // held whether the image is published, and once it is, the export has
        // finished and reports its result. Ended by the signal itself, an
        // export could leave its published image behind a run that its client
        // calls cancelled.
        (void)catch_sigterm_as_cancellation();
        xqm_container_set_cancellation(run.handle, &g_engine_run.cancel_requested);
        exported_damage damage;
        const xqm_damage_zeroing zeroing{keep_damaged_range, &damage};
        rc = xqm_export_new(run.handle, output, plain_progress, &state,
                            command.zero_damaged ? &zeroing : nullptr);
        if (rc != 0) {
            return export_failure(rc, run.handle);
        }
        if (damage.count != 0) {
            return damaged_export_failure(damage, run.handle, output);
        }
        print_container_result(run);
        return 0;
    }
    xqm_container_set_cancellation(run.handle, &g_engine_run.cancel_requested);
    if (kind == local_copy::prepare_network) {
        rc = xqm_prepare_network(run.handle, run.new_password(), output, chunk, compression,
                                 phase_progress, &state);
    } else if (run.new_keyfile_given) {
        target = XQM_CIPHER_AES_XTS;
        rc = xqm_convert_keyfile(run.handle, run.new_password(), run.new_keyfile.data(), output,
                                 command.has_compression_pair ? chunk : 0, compression,
                                 phase_progress, &state);
    } else if (kind == local_copy::convert) {
        rc = xqm_convert_new(run.handle, run.new_password(), target, output, chunk, compression,
                             phase_progress, &state);
    } else if (command.has_compression_pair) {
        rc = xqm_rekey_compressed(run.handle, run.new_password(), output, chunk, compression,
                                  phase_progress, &state);
    } else {
        rc = xqm_rekey_new(run.handle, run.new_password(), output, phase_progress, &state);
    }
    if (rc != 0) {
        return copy_failure(rc, run.handle);
    }
    if (!reopen_verified(run, output, run.new_password(), run.new_keyfile_secret(), target)) {
        return failure("verification",
                       "The saved container could not be reopened. Verify it before use.");
    }
    run.forget_new();
    run.full_verified = kind == local_copy::prepare_network;
    print_container_result(run);
    return 0;
}

namespace {

failure_text repair_failure_text(int rc, const xqm_container *source) {
    if (source_data_damaged(rc, source)) {
        return {"repair", kRepairDamaged.c_str(), failure_side::source};
    }
    switch (rc) {
        case -XQM_ECANCELED:
            return {"cancelled", "Repair cancelled. The original is unchanged.",
                    failure_side::source};
        case -XQM_ENOTSUP:
            return {"repair",
                    "Repair Copy supports unpartitioned FAT, exFAT, APFS, ext4 and NTFS "
                    "containers. The original is unchanged.",
                    failure_side::source};
        case -XQM_EPROTONOSUPPORT:
            return {"repair",
                    "This algorithm cannot produce a repaired copy. Use Convert Copy with AES "
                    "first.",
                    failure_side::source};
        case -XQM_ENOSPC:
        case -XQM_EDQUOT:
            return {"repair",
                    "Repair needs space for a private temporary image and the encrypted copy. "
                    "The original is unchanged.",
                    failure_side::destination};
        case -XQM_ENODEV:
            return {"storage",
                    "This storage does not support the required reservation or durability "
                    "guarantees. Choose another local disk.",
                    failure_side::destination};
        case -XQM_EEXIST:
            return {"repair", "The destination already exists. Choose a new filename.",
                    failure_side::destination};
        case -XQM_EROFS:
            return {"repair", kOutputFolderNotWritable, failure_side::destination};
        case -XQM_ENOENT:
            return {"repair", "A filesystem checker is missing. Reopen a complete Brimvale build.",
                    failure_side::source};
        case -XQM_ECHILD:
        case -XQM_EILSEQ:
            return {"repair",
                    "The filesystem checker could not confirm a clean copy. No repaired "
                    "container was published.",
                    failure_side::source};
        case -XQM_ESTALE:
            return {"repair",
                    "Repair could not finish. The original is unchanged; verify any completed "
                    "output before use.",
                    failure_side::source};
        default:
            return {"repair",
                    "Repair could not finish. The original is unchanged; verify any completed "
                    "output before use."};
    }
}

// fsck.exfat checks the up-case table but never writes it again; the
// filesystem process reads past it with the standard table, and only reads.
constexpr char kRepairUpcaseDamaged[] =
    "The filesystem checker could not confirm a clean copy: the exFAT volume's up-case table, by "
    "which exFAT compares file names, is damaged (it fails its checksum), and /usr/sbin/fsck.exfat "
    "does not rebuild it. No repaired container was published. The container mounts read-only, "
    "read with the standard up-case table: for a writable container, create a new exFAT "
    "container large enough for the files (brimvale create NEW_FILE SIZE_MIB exfat LABEL), mount "
    "it writable (brimvale mount NEW_FILE --experimental-write) and copy the files into it from "
    "this container mounted read-only (brimvale mount FILE).";

int repair_failure(int rc, const xqm_container *source) {
    return side_failure(repair_failure_text(rc, source), rc, source);
}

}  // namespace

int run_repair(engine_run &run) {
    xqm_compressed *compressed = xqm_container_compressed(run.handle);
    if (run.plaintext ||
        (compressed != nullptr && !run.keyfile && xqm_compressed_degraded(compressed) != 0)) {
        return failure("recovery",
                       "Repair requires an encrypted container with intact checkpoints. Create a "
                       "verified encrypted copy with Convert Copy (or brimvale convert) first and "
                       "repair the copy.");
    }
    const char *output = run.command->arguments[1].c_str();
    uint32_t cipher = xqm_container_cipher_in_use(run.handle);
    int32_t state = -1;
    int rc = repair_copy(run.handle, filesystem_type(run.handle), output, run.current_password(),
                         run.current_keyfile_secret(), &g_engine_run.cancel_requested,
                         phased_progress, &state);
    // A checker that gave up on a lost root folder, or data damaged there:
    // no checker of exFAT or NTFS rebuilds it, and no other road gets
    // further, which the text says rather than naming them.
    if (rc == -XQM_ECHILD || rc == -XQM_EILSEQ) {
        const std::string lost =
            lost_root_text(run.handle,
                           "No repaired container was published, as the filesystem checker cannot "
                           "repair this ",
                           " volume");
        if (!lost.empty()) {
            return failure("repair", lost.c_str());
        }
    }
    if (rc == -XQM_ECHILD && exfat_upcase_damaged(run.handle) == 1) {
        return failure("repair", kRepairUpcaseDamaged);
    }
    if (rc != 0) {
        return repair_failure(rc, run.handle);
    }
    if (!reopen_verified(run, output, run.current_password(), run.current_keyfile_secret(),
                         cipher)) {
        return failure("verification",
                       "The repaired copy could not be reopened. Verify it before use.");
    }
    run.forget_current();
    print_container_result(run);
    return 0;
}

int run_on_verified_container(engine_run &run, const local_verb_steps &steps) {
    if (int status = open_local_container(run, {false, steps.reports_resolved_path}); status != 0) {
        return status;
    }
    if (int status =
            unlock_and_verify(run, steps.keeps_current_password, steps.past_damaged_records);
        status != 0) {
        return status;
    }
    return steps.work(run);
}

int print_verified_result(engine_run &run) {
    print_container_result(run);
    return 0;
}
