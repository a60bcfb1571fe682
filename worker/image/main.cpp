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
#include "xqm/volume_id_argument.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Bounds worker.json and worker.log, which are this process's standard
// output and error.
constexpr unsigned long long kDiagnosticLimit = 65536;

// The command line, taken apart: "mount" CONTAINER MOUNTPOINT DEVICE INODE
// ACTIVITY_SOCKET, or "mount-network" SERVER[:PORT] SHARE PATH MOUNTPOINT
// ACTIVITY_SOCKET ["--volume-id=" + 32 digits].
struct image_command {
    bv_worker_target target;
    const char *activity_socket = nullptr;
    uint8_t volume_id[16] = {};
};

constexpr int kArgumentCount = 5;  // after the form word

// 0 with the command filled in, else the exit status of the usage line.
int parse_command(int argc, char **argv, image_command *command) {
    const char *form = argc > 1 ? argv[1] : "";
    bool network = std::strcmp(form, "mount-network") == 0;
    int count = argc - 2;
    bool has_volume_id = false;
    if (network && count == kArgumentCount + 1 && xqm_is_volume_id_argument(argv[argc - 1])) {
        if (!xqm_parse_volume_id_argument(argv[argc - 1], command->volume_id)) {
            return failure("usage", "Invalid network container identity.");
        }
        has_volume_id = true;
        --count;
    }
    if (!(network || std::strcmp(form, "mount") == 0) || count != kArgumentCount) {
        return failure("usage", "Expected a mount request from the session service.");
    }
    const char *const *arguments = argv + 2;
    bv_worker_target &target = command->target;
    target.network = network;
    if (network) {
        target.server = arguments[0];
        target.share = arguments[1];
        target.path = arguments[2];
        target.mount_point = arguments[3];
        target.volume_id = has_volume_id ? command->volume_id : nullptr;
    } else {
        target.container = arguments[0];
        target.mount_point = arguments[1];
        target.device = arguments[2];
        target.inode = arguments[3];
    }
    command->activity_socket = arguments[4];
    return 0;
}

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
    int served = bv_image_serve(state, target.mount_point, command.activity_socket);
    return served == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], kNetworkResolveVerb) == 0) {
        return network_resolve_host(argv[2]);
    }
    image_command command;
    if (int rc = parse_command(argc, argv, &command); rc != 0) {
        return rc;
    }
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
