// "import-veracrypt SOURCE OUTPUT": a VeraCrypt volume imported into a new,
// fully verified container by a sandboxed worker (the engine run again as
// "veracrypt-import-worker").
#include "import_veracrypt.h"
#include "handlers.h"
#include "platform/errors.h"
#include "run.h"
#include "verbs.h"
#include "xqm/file_refusals.h"

#include "events.h"

#include <sys/stat.h>

int verb_import_veracrypt(engine_run &run) {
    if (int status = import_set_up(); status != 0) {
        return status;
    }
    const auto &arguments = run.command->arguments;
    if (arguments.size() != 2) {
        return import_usage_failure();
    }
    if (!engine_path_is_text(arguments[0].c_str()) || !engine_path_is_text(arguments[1].c_str())) {
        return failure("usage", kEnginePathNotUtf8);
    }
    // A source that is not there is named, as for the other verbs.
    struct stat source {};
    if (stat(arguments[0].c_str(), &source) != 0 && bv_last_error() == XQM_ENOENT) {
        return failure("io", bv_missing_file_text(arguments[0]).c_str());
    }
    return import_veracrypt(arguments[0].c_str(), arguments[1].c_str());
}
