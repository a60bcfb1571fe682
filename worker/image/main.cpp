// quorlin-mount-worker: unlocks one container, local or on an SMB share, and
// serves its decrypted image read-only as the single file disk.raw of a FUSE
// volume, for the mount service to hand to a guest filesystem driver.
#include "image_volume.h"

#include "engine/network_steps.h"
#include "unlock/worker_main.h"
#include "xqm/container.h"
#include "xqm/smb.h"

namespace {

// Bounds worker.json and worker.log, which are this process's standard
// output and error.
constexpr unsigned long long kDiagnosticLimit = 65536;

bool reads_only(const bv_worker_run & /*run*/) {
    return false;
}

int start(bv_worker_run & /*run*/) {
    return 0;
}

int serve(bv_worker_run &run) {
    bv_image_state &state = *static_cast<bv_image_state *>(run.worker);
    state.container = run.opened.container;
    state.network = run.target.network;
    bv_image_find_partitions(&state);
    return bv_image_serve(state, run.target.mount_point, run.command.activity_socket) == 0 ? 0 : 1;
}

// Closes the container and the network session: a failed close fails a
// clean run.
int finish(bv_worker_run &run, int status) {
    if (run.opened.container != nullptr && xqm_close(run.opened.container) != 0) {
        status = 1;
    }
    run.opened.container = nullptr;
    if (run.opened.session != nullptr) {
        int close_error = bv_smb_close(run.opened.session);
        run.opened.session = nullptr;
        if (close_error != 0) {
            // An unconfirmed close turns a clean run into a failure; after
            // an earlier error line it only adds its text to the log.
            status = network_close_failure(status);
        }
    }
    return status;
}

constexpr bv_worker_hooks kImageWorker{
    .grammar = BV_WORKER_GRAMMAR_IMAGE,
    .diagnostic_limit = kDiagnosticLimit,
    .writes = reads_only,
    .adopt = nullptr,
    .start = start,
    .serve = serve,
    .finish = finish,
};

}  // namespace

int main(int argc, char **argv) {
    bv_image_state state;
    return bv_worker_main(argc, argv, kImageWorker, &state);
}
