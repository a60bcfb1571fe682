// "import-output-guardian NAME": the child that "import-veracrypt" leaves
// watching its unpublished output, so that the output is removed however the
// engine ends (even when it is killed).
#include "handlers.h"
#include "import_veracrypt.h"
#include "run.h"

int verb_import_output_guardian(engine_run &run) {
    if (int status = import_set_up(); status != 0) {
        return status;
    }
    if (run.command->arguments.size() != 1) {
        return import_usage_failure();
    }
    return run_import_guardian(run.command->arguments[0].c_str());
}
