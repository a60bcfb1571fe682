// The steps that every mount worker takes before it serves a container: the
// credentials on standard input, the local and network opens with their
// identity and recovery checks, the unlock and the guest's probe, and the
// result line. The direct-filesystem workers and the disk-image worker share
// them.
#pragma once

#include "xqm/secret.h"
#include "xqm/wire_limits.h"
#include "xqm/worker_command.h"
#include "xqm/write_session_marks.h"

#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <cstdint>

struct bv_smb;
struct xqm_container;

// The marks of an open write session of a local container that keeps no write
// sessions of its own: a duplicate of the container descriptor that outlives
// the container's close, the container's directory, the marker file beside the
// container and the marker's name inside that directory. -1 when not open.
struct bv_write_marks {
    int write_source = -1;
    int parent = -1;
    int marker = -1;
    char marker_name[1024] = {};
};

// Marks the session: refused with -37 (EALREADY) while an attribute or a
// marker file of an earlier session is left, -13 when the container's
// directory is not the user's alone, -63 or -22 for a path the marker cannot
// be named beside; otherwise creates the marker file (0600) and the attribute
// and makes both durable. 0 or a negative code; marks made before a later
// step failed stay in place. Descriptors of an earlier attempt are closed
// first.
int bv_write_marks_begin(bv_write_marks &marks, xqm_container *container);

// Ends the session's marks: with `clear`, removes the attribute and the marker
// file (still the one this session made) durably, every step required (else
// XQM_EIO); the descriptors are closed in every case. 0 or XQM_EIO.
int bv_write_marks_end(bv_write_marks &marks, bool clear);

// The secrets of one run, each in its own locked, wiped mapping.
struct bv_worker_secrets {
    xqm_secret_buffer password{BV_PASSWORD_BUFFER_SIZE};
    xqm_secret_buffer system_key{BV_SYSTEM_KEY_BUFFER_SIZE};
    xqm_secret_buffer keyfile_key{BV_KEYFILE_SECRET_SIZE};
    xqm_secret_buffer network;  // a bv_network_credentials record (network form)
    bool keyfile = false;
    uint32_t algorithm = BV_CIPHER_AUTOMATIC;

    bool valid() const { return password.valid() && system_key.valid() && keyfile_key.valid(); }
    const char *password_text() const { return reinterpret_cast<const char *>(password.data()); }
    void forget_password();
    void wipe();
};

// Where the container is and what the worker may do with it.
struct bv_worker_target {
    bool network = false;
    bool writes = false;
    // Local: the container path as given, the mount point and the device and
    // inode numbers the service saw. Network: server[:port], share and path.
    const char *container = nullptr;
    const char *server = nullptr;
    const char *share = nullptr;
    const char *path = nullptr;
    const char *mount_point = nullptr;
    const char *device = nullptr;
    const char *inode = nullptr;
    const uint8_t *volume_id = nullptr;  // 16 bytes, or null
};

// Takes the command line apart by the worker's grammar: 0 with `command`
// filled in, else the exit status of the "usage" error line.
int bv_worker_parse_command(int argc, char **argv, const bv_worker_grammar &grammar,
                            bv_worker_command *command);

// The target of a parsed mount command; `writes` is the worker's access.
bv_worker_target bv_worker_target_of(const bv_worker_command &command, bool writes);

// What the open and unlock found, for the checks that follow and the result
// line. `container` and `session` are owned by the caller, which closes them
// on every path (they are set as soon as they exist).
struct bv_worker_open {
    xqm_container *container = nullptr;
    bv_smb *session = nullptr;
    char resolved[PATH_MAX] = {};
    char report[256] = "Not checked";
    bool plaintext = false;
    const char *backend = nullptr;
};

// The network frame (network form), then one credential request of kind 1 or
// 3 and the end of input; applies the system key of a password request. 0, or
// the exit status of the error line.
int bv_worker_read_credentials(bool network, bv_worker_secrets &secrets);

// The conversion-recovery files beside the given and the resolved path: 1
// when any exists, 0 when none, -1 when they cannot be checked.
int bv_worker_recovery_files(const char *given, const char *resolved);

// "mount": resolve, check recovery files, open under the container lock
// (shared, or exclusive for a worker that writes), validate, unlock and
// verify. 0, or the exit status of the error line.
int bv_worker_open_local(const bv_worker_target &target, bv_worker_secrets &secrets,
                         bv_worker_open &opened);

// "mount-network": the destination, the server address, the SMB session and
// the admission of the container, then the guest's probe. `cancelled` is the
// flag SIGTERM raises. 0, or the exit status of the error line.
int bv_worker_open_network(const bv_worker_target &target, bv_worker_secrets &secrets,
                           bv_worker_open &opened, volatile sig_atomic_t *cancelled);

// The write session of a disk-image worker that writes, as its result line
// reports it right after the write backend: kept inside the container, or
// marked beside it by the marker file with these device and inode numbers.
struct bv_write_session_facts {
    bool embedded = false;
    unsigned long long marker_device = 0;
    unsigned long long marker_inode = 0;
};

// The engine's result record with the worker's values. `filesystem_pid` is
// the filesystem process of a direct worker (its pid and start time are
// printed for the service's check at unmount), or 0 for a worker without one;
// `session`, when given, adds the write session's keys.
void bv_worker_print_result(const bv_worker_open &opened, bool plaintext, pid_t filesystem_pid,
                            const bv_write_session_facts *session = nullptr);

// MOUNTPOINT is the mount root, "/" and a 36-byte name without '/', the
// mount root is the user's own directory with mode 0700, and nothing exists
// at MOUNTPOINT yet. 0 or -1.
int xqm_mount_destination(const char *mount_point);

// The identity and storage checks of the opened container before it is
// unlocked: DEVICE and INODE name the descriptor's file, which lies on local
// storage; a worker that writes needs a writable handle on a file of its own
// (one link, no group or other bits) on a filesystem where containers are
// written, without the write-session attribute; then the mount destination. 0;
// when writes are asked for, -XQM_EROFS for a container that could only be
// opened for reading, -XQM_EACCES for a file that bv_writable_file_check()
// refuses, -XQM_ENOTSUP for a filesystem where containers are not written;
// or -1.
int xqm_mount_validate(xqm_container *container, const struct stat &st, const char *mount_point,
                       const char *device, const char *inode, bool writes);
