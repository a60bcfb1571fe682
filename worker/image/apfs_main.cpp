// quorlin-apfs-worker: unlocks one local container for writing and serves its
// decrypted image read-write as the single file disk.raw of a FUSE volume, for
// the mount service to attach and mount privately behind the guard. The
// container's write session is marked before serving and left for the service
// to complete; a session kept inside the container is finished here, and only
// after the service's SIGUSR1 has confirmed that the image was detached.
#include "image_volume.h"

#include "engine/event_writer.h"
#include "platform/errors.h"
#include "unlock/worker_main.h"
#include "xqm/compressed.h"
#include "xqm/container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The guest whose writes this road carries. No APFS writer runs on this
// platform; test builds let an ext4 guest (written by fuse2fs over disk.raw)
// stand where the APFS volume stands, so that the road can be exercised.
bool writable_guest(const char *backend) {
    if (backend == nullptr) {
        return false;
    }
#ifdef BV_TEST_ONLY_OPTIONS
    if (std::strcmp(backend, "ext4") == 0) {
        return true;
    }
#endif
    return std::strcmp(backend, "apfs") == 0;
}

// Set by SIGUSR1: the service has detached the attached image, so nothing
// can write to disk.raw any more and a session kept inside the container may
// be finished. Read by the finish once the FUSE loop has ended.
volatile sig_atomic_t g_front_detached = 0;

void confirm_front_detached(int /*signal_number*/) {
    g_front_detached = 1;
}

int install_detach_confirmation() {
    struct sigaction action = {};
    action.sa_handler = confirm_front_detached;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGUSR1, &action, nullptr);
}

// The write session this run began and the image it serves, closed and
// reported by the finish on every path.
struct apfs_run {
    bv_image_state image;
    bool embedded = false;  // the container keeps its write session itself
    bv_write_marks marks;
    bv_write_session_facts facts;
};

apfs_run &state_of(bv_worker_run &run) {
    return *static_cast<apfs_run *>(run.worker);
}

bool always_writes(const bv_worker_run & /*run*/) {
    return true;
}

// Starts the write session before anything is served: inside the container,
// or marked beside it. 0, or the exit status of the error line.
int begin_session(apfs_run &state, xqm_container *container) {
    xqm_compressed *compressed = xqm_container_compressed(container);
    state.embedded = compressed != nullptr && xqm_compressed_repair_session(compressed) != 0;
    state.facts.embedded = state.embedded;
    int rc =
        state.embedded ? xqm_batch_writes(container) : bv_write_marks_begin(state.marks, container);
    // The core refuses to begin a session inside a container whose last one
    // was never finished with -30 (its checkpoint slots were checked at the
    // open): that is an unfinished session too, not a marker failure.
    if (state.embedded && rc == -XQM_EROFS) {
        rc = -XQM_EALREADY;
    }
    if (rc != 0) {
        return failure("filesystem", rc == -XQM_EALREADY
                                         ? "This volume has an unfinished write session. Check or "
                                           "recover it before writing again."
                                         : "Cannot create the write recovery marker beside the "
                                           "container.");
    }
    if (!state.embedded) {
        struct stat marker;
        if (fstat(state.marks.marker, &marker) != 0) {
            return failure("io", "Cannot identify the write recovery marker.");
        }
        state.facts.marker_device = static_cast<unsigned long long>(marker.st_dev);
        state.facts.marker_inode = static_cast<unsigned long long>(marker.st_ino);
    }
    return 0;
}

// The writable guest, then the write session that the result line reports.
int start(bv_worker_run &run) {
    if (run.opened.plaintext || !writable_guest(run.opened.backend)) {
        return failure("writeUnsupported",
                       "This container does not support experimental write access. Check its "
                       "credentials and use a current Brimvale build.");
    }
    apfs_run &state = state_of(run);
    if (int rc = begin_session(state, run.opened.container); rc != 0) {
        return rc;
    }
    run.plaintext = false;
    run.session = &state.facts;
    return 0;
}

int serve(bv_worker_run &run) {
    apfs_run &state = state_of(run);
    state.image.container = run.opened.container;
    state.image.writable = true;
    if (install_detach_confirmation() != 0) {
        return 1;
    }
    return bv_image_serve(state.image, run.target.mount_point, run.command.activity_socket) == 0
               ? 0
               : 1;
}

// Closes the container (finishing a session kept inside it only when the
// service confirmed the detach and nothing failed), lets the marks go (the
// service completes them), prints the "unmounted" line and makes it durable.
int finish(bv_worker_run &run, int status) {
    apfs_run &state = state_of(run);
    int &write_error = state.image.write_error;
    if (xqm_container *container = run.opened.container; container != nullptr) {
        if (state.embedded && g_front_detached != 0 && status == 0 && write_error == 0) {
            if (int rc = xqm_finish(container); rc != 0) {
                write_error = rc < 0 ? -rc : rc;
            }
        }
        int closed = xqm_close(container);
        run.opened.container = nullptr;
        if (closed != 0 && write_error == 0) {
            write_error = closed < 0 ? -closed : closed;
        }
    }
    if (status != 0 && write_error == 0) {
        write_error = XQM_EIO;
    }
    (void)bv_write_marks_end(state.marks, false);
    std::printf("{\"version\":1,\"event\":\"unmounted\",\"error\":%d}\n", write_error);
    if (std::fflush(stdout) != 0) {
        status = 1;
    }
    if (fsync(STDOUT_FILENO) != 0 || write_error != 0) {
        status = 1;
    }
    // Every failure exits 1, "credentials" included: its code travels in the
    // error line.
    return status == 0 ? 0 : 1;
}

// No file-size limit: this worker writes the container.
constexpr bv_worker_hooks kWritableImageWorker{
    .grammar = BV_WORKER_GRAMMAR_WRITABLE_IMAGE,
    .diagnostic_limit = 0,
    .writes = always_writes,
    .adopt = nullptr,
    .start = start,
    .serve = serve,
    .finish = finish,
};

}  // namespace

int main(int argc, char **argv) {
    apfs_run state;
    return bv_worker_main(argc, argv, kWritableImageWorker, &state);
}
