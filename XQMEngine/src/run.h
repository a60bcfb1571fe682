// The state of one engine run from set-up to clean-up: the secret buffers,
// the open container and what the result line reports.
#pragma once

#include "verbs.h"
#include "xqm/secret.h"
#include "xqm/wire_limits.h"

#include <climits>
#include <cstddef>
#include <cstdint>

struct bv_smb;
struct xqm_container;

// Owns the run's open container: whatever path a verb leaves by, the handle is
// closed (and its keys wiped) once. close() does it early and reports the
// core's result; receive() hands the core's out-parameter a slot to fill.
class engine_container {
  public:
    engine_container() = default;
    ~engine_container() { close(); }
    engine_container(const engine_container &) = delete;
    engine_container &operator=(const engine_container &) = delete;

    // The handle for the core's calls; null when none is open.
    operator xqm_container *() const noexcept { return handle_; }

    // Closes the held handle, if any, and gives the slot an opener fills.
    xqm_container **receive() noexcept;

    // Closes the held handle: 0, or the core's durability failure. 0 when none.
    int close() noexcept;

  private:
    xqm_container *handle_ = nullptr;
};

struct engine_run {
    const engine_command *command = nullptr;

    // Secrets: every buffer is its own locked, wiped mapping.
    xqm_secret_buffer current;          // 4097: the password, or the one a keyfile decoded to
    xqm_secret_buffer new_secret;       // 4097
    xqm_secret_buffer system_key;       // 15: 14 hexadecimal digits and a zero
    xqm_secret_buffer current_keyfile;  // 32
    xqm_secret_buffer new_keyfile;      // 32
    uint32_t algorithm = BV_CIPHER_AUTOMATIC;  // the request's cipher id
    bool keyfile = false;                      // the current credentials are a keyfile payload
    bool new_keyfile_given = false;            // kind 4

    // Network verbs: the SMB account of the network credential frame (a
    // bv_network_credentials record, freed once connected) and the session.
    xqm_secret_buffer network_credentials;
    bv_smb *session = nullptr;

    engine_container handle;
    char resolved[PATH_MAX] = {};
    char report[256] = "Not checked";
    bool recovery_files = false;  // conversion-recovery files beside the container
    bool verified = false;        // credentials verified against the guest in this run
    bool plaintext = false;       // the container is a plain image
    bool full_verified = false;
    bool wrote_new_container = false;
    const char *backup_path = nullptr;  // replace only: printed as "backupPath"
    char backup[1024] = {};             // replace: where the original is kept
    uint8_t journal_kept = 0;           // replace: a published journal remains on disk

    engine_run() = default;
    engine_run(const engine_run &) = delete;
    engine_run &operator=(const engine_run &) = delete;

    const char *current_password() const { return reinterpret_cast<const char *>(current.data()); }
    const char *new_password() const { return reinterpret_cast<const char *>(new_secret.data()); }
    const uint8_t *current_keyfile_secret() const {
        return keyfile ? current_keyfile.data() : nullptr;
    }
    const uint8_t *new_keyfile_secret() const {
        return new_keyfile_given ? new_keyfile.data() : nullptr;
    }

    // Wipes the current password and keyfile secret once they are used.
    void forget_current();
    void forget_new();
};

constexpr size_t kSecretSize = BV_PASSWORD_BUFFER_SIZE;

// The standard set-up of a verb: hardening, the SIGTERM handler, secret buffers,
// credential input, keyfile rules and the system key. 0 to go on, else the
// exit status of the error line already printed.
int engine_set_up(engine_run &run);

// Prints the result line of a container verb from the open handle.
void print_container_result(engine_run &run);

// Closes the handle, opens path under a shared lock, unlocks it and verifies
// the guest: true only when all three succeed. The new handle stays in run
// (verified, not plain) for the result line.
bool reopen_verified(engine_run &run, const char *path, const char *password,
                     const uint8_t *keyfile_secret, uint32_t cipher);

// The end of every run with set-up: closes the handle and clears the system key; the exit status
// becomes 1 when closing fails. A network session is closed after the handle;
// an unconfirmed close is reported as network_close_failure decides.
int engine_clean_up(engine_run &run, int status);
