// The direct-filesystem mount worker's hooks in the workers' start-up frame:
// the write backend it needs, the filesystem process's two phases, the
// teardown and, after it, the "unmounted" line and the exit status.
#include "direct_worker.h"

#include "engine/container_steps.h"
#include "engine/event_writer.h"
#include "engine/network_steps.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "unlock/worker_main.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/event_lines.h"
#include "xqm/smb.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

bv_worker_state g_worker;

namespace {

const bv_worker_kind &kind_of(const bv_worker_run &run) {
    return *static_cast<const bv_worker_kind *>(run.worker);
}

// Whether a write to the container failed on its own records: they failed
// authentication. A filesystem process writes at its opening only what it
// has just read (its in-use mark), so such a failure there is the
// container's damage, not the filesystem's.
bool container_records_damaged() {
    xqm_compressed *compressed =
        g_worker.container != nullptr ? xqm_container_compressed(g_worker.container) : nullptr;
    return compressed != nullptr && xqm_compressed_write_error(compressed) == -XQM_EILSEQ;
}

// The error line of a filesystem process that did not accept the volume
// (to be written when `writes`).
int filesystem_failure(int status, const bv_worker_kind &kind, bool writes) {
    if (status == -XQM_EPROTO || g_worker.fs_child <= 0) {
        return failure("installation",
                       "The filesystem helper is missing or incompatible. Reinstall a complete "
                       "Brimvale build.");
    }
    if (container_records_damaged()) {
        return failure("damaged",
                       "This container's records failed authentication and are damaged, so it "
                       "cannot be written; the filesystem inside it was not changed. Mount it "
                       "read-only to copy its files, or repair it into a verified encrypted copy "
                       "(brimvale repair), which writes new records.");
    }
    // No checker of exFAT or NTFS rebuilds a lost root folder: neither the
    // roads of a damaged volume nor those of one marked in use get further.
    if (const std::string lost =
            lost_root_text(g_worker.container, "This ", " volume cannot be mounted");
        !lost.empty()) {
        return failure(g_worker.read_damage ? "damaged" : "filesystem", lost.c_str());
    }
    // What a filesystem reads at its opening is its own records: one that
    // met damaged data there refused the volume for it. Read-only, it may
    // still need less of them.
    if (g_worker.read_damage) {
        return failure("damaged",
                       writes ? "The filesystem's own records in this container failed "
                                "authentication and are damaged, so the volume cannot be mounted "
                                "writable. Mount it read-only to copy the files that still read, "
                                "or export its image with the damaged ranges as zeros (brimvale "
                                "export --zero-damaged) and check that image with the "
                                "filesystem's own tools."
                              : "The filesystem's own records in this container failed "
                                "authentication and are damaged, so the volume cannot be mounted. "
                                "Export its image with the damaged ranges as zeros (brimvale "
                                "export --zero-damaged) and check that image with the "
                                "filesystem's own tools.");
    }
    const char *text = status == -XQM_EALREADY                              ? kind.needs_recovery
                       : status == -XQM_EROFS && kind.only_reads != nullptr ? kind.only_reads
                                                                            : kind.cannot_open;
    return failure("filesystem", text);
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

bool writes(const bv_worker_run &run) {
    return kind_of(run).always_writes || run.command.write;
}

// The teardown closes what was opened, also after a refusal.
void adopt(bv_worker_run &run) {
    g_worker.container = run.opened.container;
    g_worker.session = run.opened.session;
}

// The backend this worker writes with, then the filesystem process and its
// checking phase.
int start(bv_worker_run &run) {
    const bv_worker_kind &kind = kind_of(run);
    const char *backend = run.opened.backend;
    if (run.target.writes && (backend == nullptr || std::strcmp(backend, kind.backend) != 0)) {
        return failure("writeUnsupported",
                       "This container does not support experimental write access. Check its "
                       "credentials and use a current Brimvale build.");
    }
    bv_storage_build(g_worker.container);
    int prepared = bv_mount_prepare(run.command.mount_point, run.command.activity_socket,
                                    run.command.mount_options);
    if (prepared != 0) {
        bv_smb_failure detail{};
        int sticky = run.target.network ? bv_smb_io_error(g_worker.session, &detail) : 0;
        return sticky != 0 ? network_failure(sticky, &detail, BV_NETWORK_FLAVOUR_NETWORK)
                           : filesystem_failure(prepared, kind, run.target.writes);
    }
    run.plaintext = run.opened.plaintext && !kind.always_writes;
    run.filesystem_pid = g_worker.fs_child;
    return 0;
}

int serve(bv_worker_run & /*run*/) {
    int served = bv_mount_serve();
    g_worker.serve_failed = served != 0;
    return served;
}

int finish(bv_worker_run &run, int status) {
    bool unclean = bv_mount_teardown(run.target.writes, g_worker.serve_failed);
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
    int error = g_worker.fs_result != 0 ? -g_worker.fs_result
                : unclean               ? XQM_EIO
                                        : (close_error < 0 ? -close_error : close_error);
    // The ext4 worker reports the end of a writable run (or an unconfirmed
    // close); the exFAT and NTFS workers always write and always report.
    if (kind_of(run).always_writes || run.target.writes || g_worker.close_unconfirmed) {
        if (!print_unmounted(error)) {
            status = 1;
        }
    }
    if (error != 0 && status == 0) {
        status = 1;
    }
    return status;
}

}  // namespace

int bv_direct_worker_main(int argc, char **argv, const bv_worker_kind &kind) {
    bv_worker_kind program = kind;
    const bv_worker_hooks hooks{
        .grammar = kind.always_writes ? BV_WORKER_GRAMMAR_DIRECT : BV_WORKER_GRAMMAR_EXT4,
        .diagnostic_limit = 0,
        .writes = writes,
        .adopt = adopt,
        .start = start,
        .serve = serve,
        .finish = finish,
    };
    return bv_worker_main(argc, argv, hooks, &program);
}
