// "recover-replacement PATH": completes or rolls back an interrupted
// replacement from the journal beside the container.
#include "events.h"
#include "handlers.h"
#include "platform/errors.h"
#include "replace.h"
#include "run.h"
#include "verbs.h"
#include "xqm/file_refusals.h"

#include <sys/stat.h>
#include <climits>
#include <cstdio>
#include <cstdlib>

// Turns the outcome of recover_replacement into one answer: a failure text for each way it can
// end, or a result event naming the backup. Everything that can refuse the path runs before that
// call, because the call may already change files.
int verb_recover_replacement(engine_run &run) {
    umask(077);
    char resolved[PATH_MAX];
    const char *file = run.command->arguments[0].c_str();
    // Symbolic links are followed here, so recovery works on the real file and its directory, not
    // on the place of a link.
    if (realpath(file, resolved) == nullptr) {
        return bv_last_error() == XQM_ENOENT
                   ? failure("io", bv_missing_file_text(file).c_str())
                   : failure("io", "Cannot resolve the container path for recovery.");
    }
    // The result line names the backup beside the resolved path.
    if (!engine_path_is_text(resolved)) {
        return failure("usage", kEnginePathNotUtf8);
    }
    char backup[1024] = {};
    int rc = recover_replacement(resolved, backup, sizeof backup);
    if (rc == -XQM_ENOENT) {
        return failure("recovery",
                       "There is no replacement to recover: no replacement journal lies beside "
                       "this container. No file was changed.");
    }
    // Tested before the general failure below, whose advice to keep the journal would be wrong
    // once the journal has been removed.
    if (rc == REPLACE_NOT_TAKEN_EFFECT) {
        return failure("recovery",
                       "The interrupted replacement had not put its new container in place. Its "
                       "journal was removed; the container is unchanged.");
    }
    if (rc != 0) {
        return failure("recovery",
                       "Replacement recovery could not finish. Keep the container, backup and "
                       "journal together; no file was discarded.");
    }
    event_begin(bv_event_kind::result);
    std::fputs(",\"backupPath\":", stdout);
    json_string(backup);
    event_end();
    return 0;
}
