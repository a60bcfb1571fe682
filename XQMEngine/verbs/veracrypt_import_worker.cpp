// "veracrypt-import-worker": the sandboxed side of "import-veracrypt", which
// reads the credential request and the descriptors its parent hands over.
#include "handlers.h"
#include "import_veracrypt.h"
#include "run.h"

int verb_veracrypt_import_worker(engine_run &run) {
    if (int status = import_set_up(); status != 0) {
        return status;
    }
    if (!run.command->arguments.empty()) {
        return import_usage_failure();
    }
    run_import_worker();
}
