// quorlin-apfs-worker: unlocks one local container for writing and serves its
// decrypted image read-write as the single file disk.raw of a FUSE volume, for
// the mount service to attach and mount privately behind the guard. The
// container's write session is marked before serving and left for the service
// to complete; a session kept inside the container is finished here, and only
// after the service's SIGUSR1 has confirmed that the image was detached.
#include "image_volume.h"

#include "engine/event_writer.h"
#include "platform/errors.h"
#include "platform/hardening.h"
#include "unlock/unlock.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/diagnostics.h"
#include "xqm/system_key.h"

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
// be finished. Read by the main routine once the FUSE loop has ended.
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

// One run: what it opened and the write session it began, closed and
// reported by finish_run on every path.
struct apfs_run {
    bv_worker_open opened;
    bv_image_state image;
    bool embedded = false;  // the container keeps its write session itself
    bv_write_marks marks;
};

// Starts the write session before anything is served: inside the container,
// or marked beside it. 0, or the exit status of the error line.
int begin_session(apfs_run &run, bv_write_session_facts *facts) {
    xqm_container *container = run.opened.container;
    xqm_compressed *compressed = xqm_container_compressed(container);
    run.embedded = compressed != nullptr && xqm_compressed_repair_session(compressed) != 0;
    facts->embedded = run.embedded;
    int rc =
        run.embedded ? xqm_batch_writes(container) : bv_write_marks_begin(run.marks, container);
    // The core refuses to begin a session inside a container whose last one
    // was never finished with -30 (its checkpoint slots were checked at the
    // open): that is an unfinished session too, not a marker failure.
    if (run.embedded && rc == -XQM_EROFS) {
        rc = -XQM_EALREADY;
    }
    if (rc != 0) {
        return failure("filesystem", rc == -XQM_EALREADY
                                         ? "This volume has an unfinished write session. Check or "
                                           "recover it before writing again."
                                         : "Cannot create the write recovery marker beside the "
                                           "container.");
    }
    if (!run.embedded) {
        struct stat marker;
        if (fstat(run.marks.marker, &marker) != 0) {
            return failure("io", "Cannot identify the write recovery marker.");
        }
        facts->marker_device = static_cast<unsigned long long>(marker.st_dev);
        facts->marker_inode = static_cast<unsigned long long>(marker.st_ino);
    }
    return 0;
}

// Credentials, the writable open, the write session, the result line and
// serving: the status so far.
int run_mount(const bv_worker_target &target, const char *activity_socket,
              bv_worker_secrets &secrets, apfs_run &run) {
    if (int rc = bv_worker_read_credentials(false, secrets); rc != 0) {
        return rc;
    }
    if (int rc = bv_worker_open_local(target, secrets, run.opened); rc != 0) {
        return rc;
    }
    secrets.wipe();
    if (run.opened.plaintext || !writable_guest(run.opened.backend)) {
        return failure("writeUnsupported",
                       "This container does not support experimental write access. Check its "
                       "credentials and use a current Brimvale build.");
    }
    bv_write_session_facts facts;
    if (int rc = begin_session(run, &facts); rc != 0) {
        return rc;
    }
    bv_worker_print_result(run.opened, false, 0, &facts);
    // A conversion or replacement that started while the container was being
    // unlocked must not find its source served.
    if (bv_worker_recovery_files(target.container, run.opened.resolved) != 0) {
        return failure("recovery", "Conversion state changed. Mounting was stopped.");
    }
    std::fflush(stdout);
    run.image.container = run.opened.container;
    run.image.writable = true;
    if (install_detach_confirmation() != 0) {
        return 1;
    }
    return bv_image_serve(run.image, target.mount_point, activity_socket) == 0 ? 0 : 1;
}

// Closes the container (finishing a session kept inside it only when the
// service confirmed the detach and nothing failed), lets the marks go (the
// service completes them), prints the "unmounted" line and makes it durable.
int finish_run(apfs_run &run, int status) {
    int &write_error = run.image.write_error;
    if (xqm_container *container = run.opened.container; container != nullptr) {
        if (run.embedded && g_front_detached != 0 && status == 0 && write_error == 0) {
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
    (void)bv_write_marks_end(run.marks, false);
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

}  // namespace

int main(int argc, char **argv) {
    bv_worker_command command;
    if (bv_worker_parse_command(argc, argv, BV_WORKER_GRAMMAR_WRITABLE_IMAGE, &command) != 0) {
        return 1;
    }
    const bv_worker_target target = bv_worker_target_of(command, true);
    const char *activity_socket = command.activity_socket;

    // The core's diagnostic lines belong with the worker's own.
    xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr);
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // No file-size limit: this worker writes the container. It holds the
    // container's keys: no core file, and no reading of its memory by other
    // processes of the user.
    if (bv_disable_core_dumps() != 0 || bv_set_not_dumpable() != 0) {
        failure("protection", "Cannot disable core dumps.");
        return 1;
    }

    apfs_run run;
    int status;
    {
        bv_worker_secrets secrets;
        status = run_mount(target, activity_socket, secrets, run);
        secrets.wipe();
    }
    status = finish_run(run, status);
    xqm_clear_system_key();
    return status;
}
