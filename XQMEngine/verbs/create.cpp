// "create OUTPUT BYTES FILESYSTEM LABEL [MODE CHUNK]": argument checks, creation,
// and the proof that the new container opens with the new credentials.
#include "create.h"
#include "events.h"
#include "handlers.h"
#include "platform/errors.h"
#include "run.h"
#include "verbs.h"
#include "xqm/creation_filesystems.h"
#include "xqm/crypto.h"
#include "xqm/file_refusals.h"

#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// BYTES: a decimal number that begins with a digit, without overflow or trailing text.
bool parse_size(const char *text, uint64_t *size) {
    // The first byte must be a digit because strtoull would accept spaces and a sign, turning "-1"
    // into a huge size. Empty text fails here too.
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    // Cleared so that a nonzero errno after the call can only come from this conversion.
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // Refuses both overflow and a unit suffix: "64M" stops at the M.
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *size = value;
    // "0" is a valid number here; a size too small for the filesystem is reported later through
    // -XQM_ERANGE.
    return true;
}

// "<filesystem> needs a size of at least N MiB. ..." for a size below the
// formatter's minimum.
int size_failure(const char *filesystem) {
    // A name without a row has no known minimum, so the message then gives no figure.
    const bv_creation_filesystem *row = bv_creation_filesystem_named(filesystem);
    if (row == nullptr) {
        return failure("creation", "Choose a larger size or another filesystem.");
    }
    // The temporary string lives until the end of this full expression, so its text remains valid
    // throughout the call to failure.
    return failure("creation", bv_creation_size_text(*row).c_str());
}

// Turns the negative code of create_container into one error line and returns the exit status from
// failure. The size error is handled apart from the table because its text depends on the
// filesystem.
int creation_failure(int rc, const char *filesystem) {
    if (rc == -XQM_ERANGE) {
        return size_failure(filesystem);
    }
    struct Row {
        int code;
        const char *kind;
        const char *message;
    };
    // Rows are tried from the top and the first match wins. The two "not supported" codes carry
    // the same text, so it makes no difference if they share one value.
    static const Row rows[] = {
        {-XQM_EOPNOTSUPP, "creation",
         "This storage does not support the required reservation or durability guarantees. "
         "Choose another local disk."},
        {-XQM_ENOTSUP, "creation",
         "This storage does not support the required reservation or durability guarantees. "
         "Choose another local disk."},
        {-XQM_ECANCELED, "cancelled",
         "Container creation cancelled. No existing file was replaced."},
        {-XQM_ENOSPC, "creation", kCreationSpaceShort},
        {-XQM_EFBIG, "fileSize", kCreationFileTooLarge},
        {-XQM_EINVAL, "creation", kCreationRequestInvalid},
        {-XQM_ENOTDIR, "creation", kOutputFolderMissing},
        {-XQM_EEXIST, "destinationExists",
         "The destination already exists. Choose a new filename."},
        {-XQM_EBUSY, "destinationExists", "The destination already exists. Choose a new filename."},
        {-XQM_EACCES, "creation", kOutputFolderNotPrivate},
        {-XQM_EROFS, "creation", kOutputFolderNotWritable},
        {-XQM_ECHILD, "creation",
         "The formatter could not prepare the empty image. No container was published."},
        {-XQM_E2BIG, "creation",
         "Enter and confirm the same nonempty new password, up to 4096 UTF-8 bytes."},
        {-XQM_ENAMETOOLONG, "creation", kEngineOutputNameTooLong},
        {-XQM_ENOENT, "installation",
         "A filesystem formatter is missing. Reopen a complete Brimvale build."},
    };
    for (const Row &row : rows) {
        if (row.code == rc) {
            return failure(row.kind, row.message);
        }
    }
    // An unlisted code does not tell how far creation got, so the text allows for a final file
    // that already exists.
    return failure("creation",
                   "Container creation failed. No existing file was replaced. If a final file "
                   "exists, verify it before use.");
}

}  // namespace

// The parser has already ensured four arguments: output, size, filesystem and label, at positions
// 0 to 3. The container is created first, then reopened with the same secrets, and success is
// reported only after both.
int verb_create(engine_run &run) {
    const engine_command &command = *run.command;
    uint64_t size = 0;
    // The credential request has room for a current password, which a new container cannot have,
    // so it must be empty. The cipher is checked here because the row for create has no ALGORITHM
    // position for the parser to check.
    if (!parse_size(command.arguments[1].c_str(), &size) || run.current_password()[0] != '\0' ||
        xqm_cipher_supported(run.algorithm) == 0) {
        return failure("usage", "Invalid creation request.");
    }
    const char *output = command.arguments[0].c_str();
    int32_t state = -1;
    // Without a MODE CHUNK pair the chunk size is passed as 0 and compression as false; "fast
    // 65536" passes 65536 and true. The address of the cancellation flag is passed, not its value,
    // so a SIGTERM during the work can be seen.
    int rc =
        create_container(output, size, command.arguments[2].c_str(), command.arguments[3].c_str(),
                         run.new_password(), run.new_keyfile_secret(), run.algorithm,
                         command.has_compression_pair ? command.chunk_size : 0,
                         command.has_compression_pair && command.compression,
                         &g_engine_run.cancel_requested, phased_progress, &state);
    if (rc != 0) {
        return creation_failure(rc, command.arguments[2].c_str());
    }
    // A return code of 0 is not enough: the container must also open with the new credentials.
    // This handler does not remove the file when that fails, hence the advice to verify it.
    if (!reopen_verified(run, output, run.new_password(), run.new_keyfile_secret(),
                         run.algorithm)) {
        return failure("verification",
                       "The saved container could not be reopened. Verify it before use.");
    }
    // Must follow the reopening, which is the last step here that needs the new secrets.
    run.forget_new();
    print_container_result(run);
    return 0;
}
