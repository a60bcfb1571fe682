// The mount workers' shared start-up frame.
#include "unlock/worker_main.h"

#include "engine/event_writer.h"
#include "engine/network_steps.h"
#include "platform/hardening.h"
#include "xqm/diagnostics.h"
#include "xqm/system_key.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>

namespace {

// The cancellation flag that the SMB transport polls: SIGTERM raises it
// while a network container is being opened. One per process.
volatile sig_atomic_t g_open_cancelled = 0;

void on_cancel(int /*signal_number*/) {
    g_open_cancelled = 1;
}

// Credentials, open, the worker's start, the result line and serving: the
// exit status so far.
int run_mount(const bv_worker_hooks &hooks, bv_worker_run &run, bv_worker_secrets &secrets) {
    const bv_worker_target &target = run.target;
    if (int rc = bv_worker_read_credentials(target.network, secrets); rc != 0) {
        return rc;
    }
    int rc = target.network ? bv_worker_open_network(target, secrets, run.opened, &g_open_cancelled)
                            : bv_worker_open_local(target, secrets, run.opened);
    if (hooks.adopt != nullptr) {
        hooks.adopt(run);
    }
    if (rc != 0) {
        return rc;
    }
    // Every secret the open needed is spent: nothing keeps the credential
    // buffers while serving.
    secrets.wipe();
    run.plaintext = run.opened.plaintext;
    if (rc = hooks.start(run); rc != 0) {
        return rc;
    }
    bv_worker_print_result(run.opened, run.plaintext, run.filesystem_pid, run.session);
    // A conversion or replacement that started while the container was being
    // unlocked must not find its source served.
    if (!target.network && bv_worker_recovery_files(target.container, run.opened.resolved) != 0) {
        return failure("recovery", "Conversion state changed. Mounting was stopped.");
    }
    std::fflush(stdout);
    return hooks.serve(run);
}

}  // namespace

int bv_worker_main(int argc, char **argv, const bv_worker_hooks &hooks, void *worker) {
    bv_worker_run run;
    run.worker = worker;
    if (int rc = bv_worker_parse_command(argc, argv, hooks.grammar, &run.command); rc != 0) {
        return rc;
    }
    if (run.command.form == bv_worker_form::resolve_host) {
        return network_resolve_host(run.command.host);
    }
    // The core's diagnostic lines belong with the worker's own, in the
    // session's worker.log.
    xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr);
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    if (hooks.diagnostic_limit != 0 && bv_limit_file_size(hooks.diagnostic_limit) != 0) {
        return failure("protection", "Cannot bound mount diagnostics.");
    }
    // The worker holds the container's keys: no core file, and no reading of
    // its memory by other processes of the user.
    if (bv_disable_core_dumps() != 0 || bv_set_not_dumpable() != 0) {
        return failure("protection", "Cannot disable core dumps.");
    }
    run.target = bv_worker_target_of(run.command, hooks.writes(run));
    if (run.target.network) {
        struct sigaction action = {};
        action.sa_handler = on_cancel;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
    }

    int status;
    {
        bv_worker_secrets secrets;
        status = run_mount(hooks, run, secrets);
        secrets.wipe();
    }
    status = hooks.finish(run, status);
    xqm_clear_system_key();
    return status;
}
