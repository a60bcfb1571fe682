// The mount worker program: its command line, the credentials on standard
// input, the local and network opens of the container, the filesystem
// process's two phases, the result line and, after teardown, the "unmounted"
// line and the exit status.
#include "direct_worker.h"

#include "engine/credential_request.h"
#include "engine/event_writer.h"
#include "engine/guest.h"
#include "engine/network_steps.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/hardening.h"
#include "runtime/runtime.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/crypto.h"
#include "xqm/diagnostics.h"
#include "xqm/event_lines.h"
#include "xqm/guest_probe.h"
#include "xqm/network_open.h"
#include "xqm/secret.h"
#include "xqm/smb.h"
#include "xqm/system_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bv_worker_state g_worker;

namespace {

// The command line, taken apart, and the worker's access.
struct worker_command {
    bv_worker_command line;
    bool network = false;
    bool writes = false;
};

// 0 with the command filled in, else the exit status of the usage line.
int parse_command(int argc, char **argv, const bv_worker_kind &kind, worker_command *command) {
    const bv_worker_grammar &grammar =
        kind.always_writes ? BV_WORKER_GRAMMAR_DIRECT : BV_WORKER_GRAMMAR_EXT4;
    if (int rc = bv_worker_parse_command(argc, argv, grammar, &command->line); rc != 0) {
        return rc;
    }
    command->network = command->line.form == bv_worker_form::mount_network;
    command->writes = kind.always_writes || command->line.write;
    return 0;
}

void on_cancel(int /*signal_number*/) {
    g_worker.cancelled = 1;
}

// The error line of a filesystem process that did not accept the volume.
int filesystem_failure(int status, const bv_worker_kind &kind) {
    if (status == -XQM_EPROTO || g_worker.fs_child <= 0) {
        return failure("installation",
                       "The filesystem helper is missing or incompatible. Reinstall a complete "
                       "Brimvale build.");
    }
    return failure("filesystem", status == -XQM_EALREADY ? kind.needs_recovery : kind.cannot_open);
}

// Prints the "unmounted" line and makes it durable: false when that failed.
bool print_unmounted(int error) {
    event_begin(bv_event_kind::unmounted);
    std::printf(",\"%s\":%d", BV_EVENT_KEY_ERROR, error);
    if (g_worker.close_unconfirmed) {
        std::printf(",\"%s\":true", BV_EVENT_KEY_CLOSE_UNCONFIRMED);
    }
    event_end();
    if (std::ferror(stdout) != 0) {
        return false;
    }
    // A pipe or terminal cannot be synchronised; the service's worker.json can.
    return xqm_platform_sync(STDOUT_FILENO) == 0 || errno == EINVAL || errno == EROFS;
}

// Opens, starts and serves: the exit status so far.
int run_mount(const worker_command &command, const bv_worker_kind &kind, bv_worker_secrets &secrets,
              bv_worker_open &opened, bool *serve_failed) {
    if (int rc = bv_worker_read_credentials(command.network, secrets); rc != 0) {
        return rc;
    }
    bv_worker_target target = bv_worker_target_of(command.line, command.writes);
    int rc = command.network ? bv_worker_open_network(target, secrets, opened, &g_worker.cancelled)
                             : bv_worker_open_local(target, secrets, opened);
    // The teardown closes what was opened, also after a refusal.
    g_worker.container = opened.container;
    g_worker.session = opened.session;
    if (rc != 0) {
        return rc;
    }
    if (command.writes &&
        (opened.backend == nullptr || std::strcmp(opened.backend, kind.backend) != 0)) {
        return failure("writeUnsupported",
                       "This container does not support experimental write access. Check its "
                       "credentials and use a current Brimvale build.");
    }
    bv_storage_build(g_worker.container);
    int prepared = bv_mount_prepare(command.line.mount_point, command.line.activity_socket,
                                    command.line.volume_name);
    if (prepared != 0) {
        bv_smb_failure detail{};
        int sticky = command.network ? bv_smb_io_error(g_worker.session, &detail) : 0;
        return sticky != 0 ? network_failure(sticky, &detail, BV_NETWORK_FLAVOUR_NETWORK)
                           : filesystem_failure(prepared, kind);
    }
    bv_worker_print_result(opened, opened.plaintext && !kind.always_writes, g_worker.fs_child);
    if (!command.network &&
        bv_worker_recovery_files(command.line.container, opened.resolved) != 0) {
        return failure("recovery", "Conversion state changed. Mounting was stopped.");
    }
    std::fflush(stdout);
    int served = bv_mount_serve();
    *serve_failed = served != 0;
    return served;
}

}  // namespace

int bv_worker_main(int argc, char **argv, const bv_worker_kind &kind) {
    worker_command command;
    if (int rc = parse_command(argc, argv, kind, &command); rc != 0) {
        return rc;
    }
    if (command.line.form == bv_worker_form::resolve_host) {
        return network_resolve_host(command.line.host);
    }
    // The core's diagnostic lines belong with the worker's own, in the
    // session's worker.log.
    xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr);
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // The worker holds the container's keys: no core file, and no reading of
    // its memory by other processes of the user.
    if (bv_disable_core_dumps() != 0 || bv_set_not_dumpable() != 0) {
        return failure("protection", "Cannot disable core dumps.");
    }
    if (command.network) {
        struct sigaction action = {};
        action.sa_handler = on_cancel;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
    }

    int status;
    bool serve_failed = false;
    {
        bv_worker_secrets secrets;
        bv_worker_open opened;
        status = run_mount(command, kind, secrets, opened, &serve_failed);
        secrets.wipe();
    }
    bool unclean = bv_mount_teardown(command.writes, serve_failed);
    int close_error = 0;
    if (g_worker.session != nullptr) {
        close_error = bv_smb_close(g_worker.session);
        g_worker.session = nullptr;
        if (close_error != 0) {
            g_worker.close_unconfirmed = true;
            if (status != 0) {
                status = network_close_failure(status);
            }
        }
    }
    xqm_clear_system_key();

    int error = g_worker.fs_result != 0 ? -g_worker.fs_result
                : unclean               ? XQM_EIO
                                        : (close_error < 0 ? -close_error : close_error);
    // The ext4 worker reports the end of a writable run (or an unconfirmed
    // close); the exFAT and NTFS workers always write and always report.
    if (kind.always_writes || command.writes || g_worker.close_unconfirmed) {
        if (!print_unmounted(error)) {
            status = 1;
        }
    }
    if (error != 0 && status == 0) {
        status = 1;
    }
    return status;
}
