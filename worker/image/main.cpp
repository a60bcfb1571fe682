// quorlin-mount-worker: unlocks one container, local or on an SMB share, and
// serves its decrypted image read-only as the single file disk.raw of a FUSE
// volume, for the mount service to hand to a guest filesystem driver.
#include "image_volume.h"

#include "engine/event_writer.h"
#include "engine/network_steps.h"
#include "platform/hardening.h"
#include "unlock/unlock.h"
#include "xqm/container.h"
#include "xqm/diagnostics.h"
#include "xqm/smb.h"
#include "xqm/system_key.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>

namespace {

// Bounds worker.json and worker.log, which are this process's standard
// output and error.
constexpr unsigned long long kDiagnosticLimit = 65536;

// The command line, taken apart, and the target it names.
struct image_command {
    bv_worker_command line;
    bv_worker_target target;
};

// The cancellation flag that the SMB transport polls; SIGTERM raises it
// while a network container is being opened.
volatile sig_atomic_t g_cancelled = 0;

void on_cancel(int /*signal_number*/) {
    g_cancelled = 1;
}

// Credentials, open, result line and serving: the exit status so far.
int run_mount(const image_command &command, bv_worker_secrets &secrets, bv_worker_open &opened) {
    const bv_worker_target &target = command.target;
    if (int rc = bv_worker_read_credentials(target.network, secrets); rc != 0) {
        return rc;
    }
    int rc = target.network ? bv_worker_open_network(target, secrets, opened, &g_cancelled)
                            : bv_worker_open_local(target, secrets, opened);
    if (rc != 0) {
        return rc;
    }
    secrets.wipe();
    bv_worker_print_result(opened, opened.plaintext, 0);
    // A conversion or replacement that started while the container was being
    // unlocked must not find its source served.
    if (!target.network && bv_worker_recovery_files(target.container, opened.resolved) != 0) {
        return failure("recovery", "Conversion state changed. Mounting was stopped.");
    }
    std::fflush(stdout);
    bv_image_state state;
    state.container = opened.container;
    state.network = target.network;
    bv_image_find_partitions(&state);
    int served = bv_image_serve(state, target.mount_point, command.line.activity_socket);
    return served == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    image_command command;
    if (int rc = bv_worker_parse_command(argc, argv, BV_WORKER_GRAMMAR_IMAGE, &command.line);
        rc != 0) {
        return rc;
    }
    if (command.line.form == bv_worker_form::resolve_host) {
        return network_resolve_host(command.line.host);
    }
    command.target = bv_worker_target_of(command.line, false);
    // The core's diagnostic lines belong with the worker's own, in the
    // session's worker.log.
    xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr);
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    if (bv_limit_file_size(kDiagnosticLimit) != 0) {
        return failure("protection", "Cannot bound mount diagnostics.");
    }
    // The worker holds the container's keys: no core file, and no reading of
    // its memory by other processes of the user.
    if (bv_disable_core_dumps() != 0 || bv_set_not_dumpable() != 0) {
        return failure("protection", "Cannot disable core dumps.");
    }
    if (command.target.network) {
        struct sigaction action = {};
        action.sa_handler = on_cancel;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
    }

    int status;
    bv_worker_open opened;
    {
        bv_worker_secrets secrets;
        status = run_mount(command, secrets, opened);
        secrets.wipe();
    }
    if (opened.container != nullptr && xqm_close(opened.container) != 0) {
        status = 1;
    }
    if (opened.session != nullptr) {
        int close_error = bv_smb_close(opened.session);
        if (close_error != 0) {
            // An unconfirmed close turns a clean run into a failure; after
            // an earlier error line it only adds its text to the log.
            status = network_close_failure(status);
        }
    }
    xqm_clear_system_key();
    return status;
}
