// SMB 3 transport of network containers: one SMB session per open container,
// one open remote file, and the block I/O table through which the container
// core reads, writes, sizes and flushes it. Every operation has a deadline and
// honours a cancellation flag within 50 ms; the first failure ends the session
// for good, keeping the failing stage and NT status for messages.
#pragma once

#include <csignal>
#include <cstdint>

#include "xqm/block_io.h"
#include "xqm/network_messages.h"

// The system's monotonic clock in milliseconds; aborts if it cannot be read.
int64_t now_ms(void);

// Connection request, filled by the caller.
struct bv_smb_target {
    const char *server;  // dotted IPv4 address, optionally ":port" (1..65535); at most 255 bytes
    const char *share;   // 1..255 bytes, none of '\', '/', ':'
    const char *user;    // 1..255 bytes
    // 1..8192 bytes, in the caller's locked memory. libsmbclient can present at
    // most 255 bytes: a longer password is refused with -XQM_EINVAL before any
    // traffic.
    const char *password;
    const char *domain;  // nullptr, or at most 255 bytes
    int64_t timeout_ms;  // 1..120000: the limit of every single operation
    // Non-zero when the operation is to stop (written by a signal handler), or nullptr.
    const volatile sig_atomic_t *cancel;
    // Absolute now_ms() deadline for connecting and opening, within one time-out
    // from now; 0 for now + time-out.
    int64_t deadline_ms;
};

// Session, owned by the caller from a successful connect until bv_smb_close.
struct bv_smb;

// Modes of bv_smb_open (shared with the network admission).
enum bv_smb_mode : unsigned {
    BV_SMB_MODE_READ = 0,      // read, others may read
    BV_SMB_MODE_WRITE = 1,     // read and write, no sharing
    BV_SMB_MODE_RECOVERY = 2,  // read, no sharing
};

// Connects an SMB 3.0.2+ session with signing and encryption to the share. 0 and
// a session, or a negative code; the failure detail (when given) receives the
// stage and NT status of a failure and is cleared on success.
int bv_smb_connect(const bv_smb_target *target, bv_smb **session, bv_smb_failure *failure);

// Opens the existing regular file at a path relative to the share ('/' or '\'
// separated components, none empty, "." or ".."; no bytes 1..31, 127 or ':').
int bv_smb_open(bv_smb *session, const char *path, unsigned mode);

// The session's block I/O table (context: the session); nullptr for no session.
// A read or write of length 0 only returns the health state.
const xqm_block_io *bv_smb_io(bv_smb *session);

// Last NT status known for the session, and its sticky error (0 for no session).
uint32_t bv_smb_status(const bv_smb *session);
int bv_smb_error(const bv_smb *session);

// The sticky error; the detail gets stage "io" when there is one (else none) and
// the last NT status. For no session: 0 and a cleared detail.
int bv_smb_io_error(const bv_smb *session, bv_smb_failure *failure);

// Closes the remote file when it is open and the session is healthy, ends the
// session and frees it. 0 when the close was confirmed (or nothing was open),
// else the error that left it unconfirmed. nullptr gives 0.
int bv_smb_close(bv_smb *session);
