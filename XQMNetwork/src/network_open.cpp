// Network admission and open: the SMB session, the remote file and the
// container handle over it, with the rules that decide whether a network
// container may be used for reading, writing or a local recovery copy.
#include "xqm/network_open.h"

#include <cstring>

#include "platform/errors.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/crypto.h"

namespace {

// Every refusal of an opened handle closes it.
int refuse(xqm_container *handle, int error) {
    // The handle is gone after this call, so callers return its result at once and leave their own
    // output null.
    xqm_close(handle);
    return error;
}

}  // namespace

// Judges in a fixed order, and the first cause found is the one reported: transport failure, wrong
// password, other identity, other credential error, then container state. A container that is both
// the wrong one and unclean is therefore reported as the wrong one.
int bv_network_admit(const xqm_block_io *io, const char *password, unsigned mode,
                     const uint8_t *expected_id, xqm_container **handle_out) {
    if (handle_out == nullptr) {
        return -XQM_EINVAL;
    }
    *handle_out = nullptr;
    if (io == nullptr || password == nullptr || mode > BV_SMB_MODE_RECOVERY) {
        return -XQM_EINVAL;
    }
    xqm_container *handle = nullptr;
    int result = xqm_open_block_io(io, mode != BV_SMB_MODE_WRITE, &handle);
    if (result != 0) {
        return result;
    }
    const int credentials = xqm_set_credentials(handle, password, XQM_CIPHER_AUTOMATIC);
    // A transport that failed underneath explains any credential result.
    result = io->health(io->context);
    if (result != 0) {
        return refuse(handle, result);
    }
    // A wrong container password gets its own code, because bv_smb_connect uses -XQM_EACCES for a
    // refused SMB account.
    if (credentials == -XQM_EACCES) {
        return refuse(handle, -XQM_EBADMSG);
    }
    if (credentials == 0 && expected_id != nullptr) {
        uint8_t id[16];
        // An identity that cannot be read counts as a mismatch.
        if (xqm_compressed_volume_id(xqm_container_compressed(handle), id) != 1 ||
            std::memcmp(id, expected_id, sizeof id) != 0) {
            return refuse(handle, -XQM_EXDEV);
        }
    }
    // Recovery leaves here, before the state check, since a degraded or unclean container is what
    // it is meant to accept.
    if (mode == BV_SMB_MODE_RECOVERY || credentials != 0) {
        if (credentials != 0) {
            return refuse(handle, credentials == -XQM_ENOTSUP ? -XQM_EPROTONOSUPPORT : credentials);
        }
        *handle_out = handle;
        return 0;
    }
    if (xqm_compressed_degraded(xqm_container_compressed(handle)) != 0 ||
        xqm_compressed_unclean(xqm_container_compressed(handle)) != 0) {
        return refuse(handle, -XQM_ESTALE);
    }
    *handle_out = handle;
    return 0;
}

int bv_network_open(const bv_smb_target *target, const char *path, const char *password,
                    unsigned mode, const uint8_t *expected_id, bv_smb **session_out,
                    xqm_container **handle_out, bv_smb_failure *failure) {
    if (failure != nullptr) {
        *failure = bv_smb_failure{};
    }
    if (session_out != nullptr) {
        *session_out = nullptr;
    }
    if (handle_out != nullptr) {
        *handle_out = nullptr;
    }
    if (password == nullptr || session_out == nullptr || handle_out == nullptr ||
        mode > BV_SMB_MODE_RECOVERY) {
        return -XQM_EINVAL;
    }
    bv_smb *session = nullptr;
    int result = bv_smb_connect(target, &session, failure);
    if (result != 0) {
        return result;
    }
    result = bv_smb_open(session, path, mode);
    if (result != 0) {
        // Status and sticky error are read before bv_smb_close, which frees the session.
        if (failure != nullptr) {
            failure->stage = "open";
            failure->nt_status = bv_smb_status(session);
        }
        const int sticky = bv_smb_error(session);
        bv_smb_close(session);
        return sticky != 0 ? sticky : result;
    }
    xqm_container *handle = nullptr;
    result = bv_network_admit(bv_smb_io(session), password, mode, expected_id, &handle);
    // The container handle is already closed here, so only the session is left to end.
    if (result != 0) {
        bv_smb_failure io_state{};
        const int sticky = bv_smb_io_error(session, &io_state);
        if (failure != nullptr) {
            *failure = io_state;
        }
        // Set after the copy above, which would otherwise overwrite the flag.
        if (bv_smb_close(session) != 0 && failure != nullptr) {
            failure->close_unconfirmed = 1;
        }
        // The session's first error wins: a time-out during unlocking is returned as the time-out.
        // With a healthy transport the sticky error is 0 and the admission code, such as
        // -XQM_EBADMSG, is returned.
        return sticky != 0 ? sticky : result;
    }
    *session_out = session;
    *handle_out = handle;
    // The handle does its I/O through the session, so the caller must close the handle before the
    // session.
    return 0;
}
