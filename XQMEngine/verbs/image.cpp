// "image DEVICE OUTPUT ALGORITHM IDENTITY [MODE CHUNK]": request checks, the capture of the disk,
// and the proof that the new container opens with the new password.
#include <sys/stat.h>

#include <cerrno>

#include "engine.h"
#include "events.h"
#include "handlers.h"
#include "image.h"
#include "platform/errors.h"
#include "run.h"
#include "verbs.h"
#include "xqm/file_refusals.h"

namespace {

// Chunk size of the new container when the command line names none.
constexpr uint32_t kDefaultChunkSize = 16384;

// Maps the negative code of image_container to an error kind and a message, and returns the exit
// status from failure. A code with no row gets the general text at the end.
int imaging_failure(int rc) {
    struct Row {
        int code;
        const char *kind;
        const char *message;
    };
    // Some codes come in pairs with the same kind and text, such as -XQM_EACCES and -XQM_EPERM; a
    // change to one row belongs in its twin too.
    static const Row rows[] = {
        {-XQM_EILSEQ, "verification",
         "The captured data failed verification. No verified container was published."},
        {-XQM_ECANCELED, "cancelled", "Device imaging cancelled. The source was opened read-only."},
        {-XQM_ESTALE, "sourceChanged",
         "The source device changed during imaging. No verified container was published."},
        {-XQM_ETIMEDOUT, "timeout",
         "The source device did not respond in time. Check its connection and try again."},
        {-XQM_ENOSPC, "io",
         "There is not enough space for a complete image. The source is unchanged."},
        {-XQM_EBUSY, "deviceBusy",
         "The source device is busy. Close applications using it and try again."},
        {-XQM_EACCES, "io",
         "Device imaging was not authorized. Choose an accessible device and a private local "
         "output folder."},
        {-XQM_EPERM, "io",
         "Device imaging was not authorized. Choose an accessible device and a private local "
         "output folder."},
        {-XQM_EOPNOTSUPP, "io",
         "This storage does not support the required reservation or durability guarantees. "
         "Choose another local disk."},
        {-XQM_ENOTSUP, "io",
         "This storage does not support the required reservation or durability guarantees. "
         "Choose another local disk."},
        {-XQM_EROFS, "io", kOutputFolderNotWritable},
        {-XQM_ENAMETOOLONG, "io", kEngineOutputNameTooLong},
    };
    for (const Row &row : rows) {
        if (row.code == rc) {
            return failure(row.kind, row.message);
        }
    }
    // Here it is not known whether an output was completed, so the user is told to keep and verify
    // one.
    return failure("io",
                   "Device imaging could not finish. The source was opened read-only. Keep any "
                   "completed output and verify it before use.");
}

}  // namespace

// The device and output are taken as text from positions 0 and 1; the algorithm and identity come
// from the fields the parser has already converted and checked.
int verb_image(engine_run &run) {
    const engine_command &command = *run.command;
    // The row reads a request with current and new credentials, but a captured disk has no current
    // password. The refusal comes before the device or output is touched.
    if (run.current_password()[0] != '\0') {
        return failure("usage", "Device imaging takes only a new password.");
    }
    const char *device = command.arguments[0].c_str();
    const char *output = command.arguments[1].c_str();
    struct stat existing;
    // lstat does not follow links, so even a symbolic link whose target is gone counts as an
    // existing output; stat would report it as absent.
    if (lstat(output, &existing) == 0) {
        return failure("destinationExists",
                       "Choose a new output file. Existing files are never replaced.");
    }
    // ENOENT alone means that the name is free. Any other error, such as a folder that may not be
    // searched, leaves the question open and stops the request.
    if (errno != ENOENT) {
        return failure("io", bv_strerror(bv_last_error()));
    }

    // Set before the capture starts, because progress is reported from within image_container.
    g_engine_run.imaging_progress_active = 1;
    bv_device_scope scope = engine_device_scope();
    int32_t state = -1;
    // Without a pair the chunk size is 16384 and compression is off; "fast 4096" gives 4096 and 1.
    // The identity goes along with the device path, so the request does not rest on the path
    // alone.
    int rc = image_container(&scope, device, command.device_identity, output, run.new_password(),
                             command.algorithm,
                             command.has_compression_pair ? command.chunk_size : kDefaultChunkSize,
                             command.has_compression_pair && command.compression ? 1 : 0,
                             &g_engine_run.cancel_requested, phased_progress, &state);
    if (rc != 0) {
        return imaging_failure(rc);
    }
    // The keyfile secret is null because the row for image leaves keyfiles refused. The algorithm
    // is the one from the command line, the same as was given to the capture.
    if (!reopen_verified(run, output, run.new_password(), nullptr, command.algorithm)) {
        return failure("verification", "The captured container could not be reopened.");
    }
    // The new password was needed for the reopening above, so it can be dropped only now, before
    // the result line is printed.
    run.forget_new();
    print_container_result(run);
    return 0;
}
