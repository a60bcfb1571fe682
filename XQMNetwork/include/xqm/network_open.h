// Admission of network containers: connects the SMB session, opens the remote
// file in the requested mode, and opens and unlocks the container through the
// container core, refusing a container that is not the expected one or whose
// state does not allow the requested use.
#pragma once

#include <cstdint>

#include "xqm/block_io.h"
#include "xqm/network_messages.h"
#include "xqm/smb.h"

struct xqm_container;

// Admission modes (the same values as bv_smb_open's):
//   0 read     read-only handle; unlocked, identity matches, both checkpoints
//              good and clean;
//   1 write    writable handle; the same rules;
//   2 recovery read-only handle; unlocked and identity matches (a degraded or
//              unclean container is admitted).

// Opens and unlocks the container reached through `io` with the container
// password (its own cipher) and applies the admission rules. 0 with the handle
// in *handle_out, or a negative code with *handle_out cleared: -XQM_EINVAL for
// missing arguments or a mode above 2; -XQM_EBADMSG wrong password; -XQM_EXDEV
// another container identity than `expected_id` (16 bytes, or null for any);
// -XQM_ESTALE a degraded or unclean container in modes 0 and 1;
// -XQM_EPROTONOSUPPORT a container refused as unsupported; the transport's
// failure; other container errors as the core reports them.
int bv_network_admit(const xqm_block_io *io, const char *password, unsigned mode,
                     const uint8_t *expected_id, xqm_container **handle_out);

// Connects to the target, opens the file at `path` on the share in `mode` and
// admits the container. 0 with an open session and an unlocked handle (both
// owned by the caller), or a negative code with both outputs null. The failure
// detail, when given, is cleared first and then names the failing stage and
// NT status; after an admission failure its close-unconfirmed flag tells that
// the remote file's close was not confirmed.
int bv_network_open(const bv_smb_target *target, const char *path, const char *password,
                    unsigned mode, const uint8_t *expected_id, bv_smb **session_out,
                    xqm_container **handle_out, bv_smb_failure *failure);
