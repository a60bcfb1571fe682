// Network verbs of the engine and host-name resolution: the server argument
// becomes an IPv4 address (a name through a child of the engine itself, so a
// stuck lookup can be abandoned), the container is admitted over SMB, checked
// or fully read, or captured, repaired and published as a local copy.
#include "network_container.h"

#include "engine/guest.h"
#include "events.h"
#include "platform/errors.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "repair.h"
#include "run.h"
#include "verbs.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/crypto.h"
#include "xqm/network_open.h"
#include "xqm/publish.h"
#include "xqm/smb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Removes the capture and the work directory; a failure becomes the result
// only when there is no earlier one.
int remove_work(const char *capture, const char *directory, int result) {
    // The capture goes first because rmdir takes only an empty directory. ENOENT is no failure
    // here: a run that stopped before the capture was created still gets its directory removed.
    if (capture != nullptr && unlink(capture) != 0 && errno != ENOENT && result == 0) {
        result = -bv_last_error();
    }
    if (rmdir(directory) != 0 && errno != ENOENT && result == 0) {
        result = -bv_last_error();
    }
    return result;
}

// The network progress state travels through the repair as its opaque state.
void repair_network_progress(const char *phase, uint64_t done, uint64_t total, int32_t *state) {
    // The cast back holds because repair_copy only hands the pointer on and reads nothing through
    // it; this writer must stay paired with a network_progress_state.
    network_copy_progress(phase, done, total, reinterpret_cast<network_progress_state *>(state));
}

void snapshot_progress(const char *phase, uint64_t done, uint64_t total, void *state) {
    network_copy_progress(phase, done, total, static_cast<network_progress_state *>(state));
}

void plain_progress(uint64_t done, uint64_t total, void *state) {
    progress(done, total, static_cast<int32_t *>(state));
}

// Capture, lock, unlock and identity check of the local capture, then its
// repair into OUTPUT.
int capture_and_repair(xqm_container *remote, const char *type, const char *capture,
                       const char *output, const char *password, const volatile int *cancellation) {
    network_progress_state state{1, -1};
    int rc = xqm_network_snapshot(remote, capture, snapshot_progress, &state);
    if (rc != 0) {
        return rc;
    }
    engine_container local;
    rc = xqm_open_mode(capture, XQM_OPEN_SHARED, local.receive());
    if (rc != 0) {
        return rc;
    }
    // LOCK_NB makes the recovery fail at once, instead of hanging, if another open of the capture
    // holds a lock.
    if (flock(xqm_container_descriptor(local), LOCK_EX | LOCK_NB) != 0) {
        return -bv_last_error();
    }
    rc = xqm_set_credentials(local, password, XQM_CIPHER_AUTOMATIC);
    if (rc != 0) {
        // The same password has already opened the remote container, so a refusal by the capture
        // points to damaged data and not to a wrong password; -XQM_EACCES would mislead the user.
        return rc == -XQM_EACCES ? -XQM_EILSEQ : rc;
    }
    uint8_t remote_id[16], local_id[16];
    // Both identifiers must be present (a return of 1) and equal in all 16 bytes before anything
    // is repaired; otherwise the capture cannot be tied to the container that was admitted.
    if (xqm_compressed_volume_id(xqm_container_compressed(remote), remote_id) != 1 ||
        xqm_compressed_volume_id(xqm_container_compressed(local), local_id) != 1 ||
        std::memcmp(remote_id, local_id, sizeof remote_id) != 0) {
        return -XQM_EXDEV;
    }
    xqm_container_set_cancellation(local, cancellation);
    state.mode = 0;
    rc = repair_copy(local, type, output, password, nullptr, cancellation, repair_network_progress,
                     reinterpret_cast<int32_t *>(&state));
    const int closed = local.close();
    return rc != 0 ? rc : closed;
}

// The full verification or the recovery copy of the open network container
// failed with `error`: a failure of the transport, when there was one, is the
// real cause and is reported instead.
int step_failure(engine_run &run, int error, int flavour) {
    // The session is asked first because a broken connection can surface in the caller as a
    // secondary code. A recovery that fails over a lost link is then reported with the session's
    // code and detail, and with the network flavour even if the caller passed the local one.
    bv_smb_failure detail{};
    const int sticky = bv_smb_io_error(run.session, &detail);
    if (sticky != 0) {
        return network_failure(sticky, &detail, BV_NETWORK_FLAVOUR_NETWORK);
    }
    return network_failure(error, nullptr, flavour);
}

int destination_failure(int error) {
    const char *code = nullptr;
    char message[BV_NETWORK_MESSAGE_SIZE];
    bv_network_recovery_destination_failure(error, &code, message);
    return output_failure(code, message);
}

}  // namespace

int network_recovery_directory(const char *output, char out[NETWORK_TEMPLATE_SIZE]) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link at OUTPUT also counts as existing.
    // Only ENOENT lets the check go on; a parent that may not be searched, for instance, is
    // returned as an error.
    if (lstat(output, &st) == 0) {
        return -XQM_EEXIST;
    }
    if (errno != ENOENT) {
        return -bv_last_error();
    }
    const size_t length = std::strlen(output);
    if (length >= NETWORK_TEMPLATE_SIZE) {
        return -XQM_ENAMETOOLONG;
    }
    const char *slash = std::strrchr(output, '/');
    if (slash == nullptr || slash[1] == '\0') {
        return -XQM_EINVAL;
    }
    char directory[NETWORK_TEMPLATE_SIZE];
    // The root needs its own case: "/copy.xqm" has its slash at offset 0 and keeps one byte, "/",
    // while "/data/copy.xqm" keeps the 5 bytes "/data".
    const size_t directory_length = slash == output ? 1 : static_cast<size_t>(slash - output);
    std::memcpy(directory, output, directory_length);
    directory[directory_length] = '\0';
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -bv_last_error();
    }
    const int rc = xqm_private_directory(fd);
    bv_fd_close(fd);
    if (rc != 0) {
        return rc;
    }
    // The suffix adds 25 bytes, so the longest accepted directory, 984 bytes, gives a template of
    // 1009 and, with "/capture.xqm" added by network_recover, a capture path of 1021 bytes, still
    // below NETWORK_TEMPLATE_SIZE.
    if (directory_length >= 985) {
        return -XQM_ENAMETOOLONG;
    }
    const int written =
        std::snprintf(out, NETWORK_TEMPLATE_SIZE, "%s/.brimvale-network-XXXXXX",
                      directory_length == 1 && directory[0] == '/' ? "" : directory);
    return written > 0 && static_cast<size_t>(written) < NETWORK_TEMPLATE_SIZE ? 0
                                                                               : -XQM_ENAMETOOLONG;
}

int network_recover(xqm_container *remote, const char *output, const char *password,
                    char work_template[NETWORK_TEMPLATE_SIZE], const volatile int *cancellation) {
    const char *type = filesystem_type(remote);
    // A missing checker is found out here, before a whole capture is made. After a read error the
    // type may only reflect that failure, so the lookup is left to repair_copy, which does it in
    // any case.
    if (xqm_container_read_error(remote) == 0) {
        char checker[REPAIR_PATH_SIZE];
        if (int rc = repair_tool_path(type, checker); rc != 0) {
            return rc;
        }
    }
    // mkdtemp replaces the X's in the caller's buffer, so a template serves one call. When it
    // fails there is nothing to clean up yet; once the directory exists, the only way out is
    // through remove_work.
    if (mkdtemp(work_template) == nullptr) {
        return errno == EOPNOTSUPP || errno == ENOTSUP ? -XQM_ENODEV : -bv_last_error();
    }
    char capture[NETWORK_TEMPLATE_SIZE + 16];
    std::snprintf(capture, sizeof capture, "%s/capture.xqm", work_template);
    const int rc = capture_and_repair(remote, type, capture, output, password, cancellation);
    return remove_work(capture, work_template, rc);
}

int run_network_verb(engine_run &run, network_verb kind) {
    const engine_command &command = *run.command;
    const bool recover = kind == network_verb::recover;
    const volatile int *cancellation = &g_engine_run.cancel_requested;
    char work_template[NETWORK_TEMPLATE_SIZE];
    // An existing or unusable local destination is refused before any network
    // traffic; the check is repeated before the capture.
    if (recover) {
        if (int rc = network_recovery_directory(command.arguments[3].c_str(), work_template);
            rc != 0) {
            return destination_failure(rc);
        }
    }

    // One absolute deadline spans the name lookup and is passed on in the target, so time lost in
    // the lookup is not granted again to the connection.
    const int64_t deadline = now_ms() + kNetworkTimeoutMs;
    char address[NETWORK_ADDRESS_SIZE];
    if (int rc = network_address(command.arguments[0].c_str(), address, deadline, cancellation);
        rc != 0) {
        return network_failure(rc, nullptr, BV_NETWORK_FLAVOUR_NETWORK);
    }

    // account points into run.network_credentials, and target borrows its strings; neither may be
    // used once the credentials are reset below.
    const auto *account =
        reinterpret_cast<const bv_network_credentials *>(run.network_credentials.data());
    const bv_smb_target target{address,
                               command.arguments[1].c_str(),
                               account->user,
                               account->password,
                               account->domain[0] != '\0' ? account->domain : nullptr,
                               kNetworkTimeoutMs,
                               cancellation,
                               deadline};
    bv_smb_failure detail{};
    const int opened =
        bv_network_open(&target, command.arguments[2].c_str(), run.current_password(),
                        recover ? BV_SMB_MODE_RECOVERY : BV_SMB_MODE_READ,
                        command.has_volume_id ? command.volume_id : nullptr, &run.session,
                        run.handle.receive(), &detail);
    // Done before the result of the open is looked at, so that a failed open passes here too.
    // Recovery keeps the container password, since it must still unlock the capture, encrypt the
    // repaired copy and reopen it.
    run.network_credentials.reset();
    if (!recover) {
        run.forget_current();
    }
    if (opened != 0) {
        return network_failure(opened, &detail, BV_NETWORK_FLAVOUR_NETWORK);
    }

    // A failed probe has two causes: with no transport error in the session the guest itself is
    // unreadable; otherwise the transport's error is the one to report.
    if (xqm_verify_credentials(run.handle, run.report, sizeof run.report) != 0) {
        bv_smb_failure io_detail{};
        const int sticky = bv_smb_io_error(run.session, &io_detail);
        if (sticky == 0) {
            return failure("verification",
                           "The network container does not contain a readable "
                           "filesystem.");
        }
        return network_failure(sticky, &io_detail, BV_NETWORK_FLAVOUR_NETWORK);
    }
    run.verified = true;
    xqm_container_set_cancellation(run.handle, cancellation);

    if (kind == network_verb::verify_full) {
        int32_t state = -1;
        if (int rc = xqm_verify_full(run.handle, plain_progress, &state); rc != 0) {
            return step_failure(run, rc, BV_NETWORK_FLAVOUR_NETWORK);
        }
        run.full_verified = true;
    } else if (recover) {
        const char *output = command.arguments[3].c_str();
        // The lookup and the admission took time, in which OUTPUT may have appeared or its
        // directory changed.
        if (int rc = network_recovery_directory(output, work_template); rc != 0) {
            return destination_failure(rc);
        }
        int rc = network_recover(run.handle, output, run.current_password(), work_template,
                                 cancellation);
        // The published copy counts only once it opens again under the current password; a failure
        // there becomes -XQM_EILSEQ and, unless the session has an error of its own, is worded as
        // a local recovery failure.
        if (rc == 0 &&
            !reopen_verified(run, output, run.current_password(), nullptr, XQM_CIPHER_AUTOMATIC)) {
            rc = -XQM_EILSEQ;
        }
        if (rc != 0) {
            return step_failure(run, rc, BV_NETWORK_FLAVOUR_LOCAL_RECOVERY);
        }
        run.full_verified = true;
    }
    run.forget_current();
    print_container_result(run);
    return 0;
}
