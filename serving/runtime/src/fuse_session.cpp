// One libfuse 3 mount served on the calling thread: the instance, signal
// handling, the loop and the clean-up in reverse order.
#include "fsruntime/fuse_session.h"

#include "platform/errors.h"

#include <signal.h>

namespace {

// The loop ends with the number of the signal that stopped it; these are
// the ordinary ways to end serving.
int loop_status(int result) {
    switch (result) {
        case 0:
        case SIGHUP:
        case SIGINT:
        case SIGTERM:
            return 0;
        default:
            return result;
    }
}

}  // namespace

int bv_fuse_serve(const fuse_operations *operations, const bv_fuse_volume &volume) {
    return bv_serve_volume(volume, [&](const std::string &options) {
        char program[] = "brimvale-filesystem";
        char option_flag[] = "-o";
        std::string option_text = options;
        char *argv[] = {program, option_flag, option_text.data(), nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, argv);
        int result = -XQM_EIO;
        fuse *instance = fuse_new(&args, operations, sizeof *operations, nullptr);
        if (instance != nullptr) {
            fuse_session *session = fuse_get_session(instance);
            if (fuse_set_signal_handlers(session) == 0) {
                if (fuse_mount(instance, volume.mount_point) == 0) {
                    // The guest's caller sees its process end only once the
                    // volume is mounted; no thread exists yet to be lost in
                    // the fork.
                    if (!volume.guest || fuse_daemonize(0) == 0) {
                        result = loop_status(fuse_loop(instance));
                    }
                    fuse_unmount(instance);
                }
                fuse_remove_signal_handlers(session);
            }
            fuse_destroy(instance);
        }
        fuse_opt_free_args(&args);
        return result;
    });
}
