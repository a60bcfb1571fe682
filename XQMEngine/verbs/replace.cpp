// "replace FILE ALGORITHM [MODE CHUNK]": a verified new container at the same
// path; the original is kept under the backup name the result line reports.
#include "handlers.h"
#include "local_container.h"

int verb_replace(engine_run &run) {
    return run_on_verified_container(
        run, {.reports_resolved_path = true,
              .work = [](engine_run &r) { return run_local_copy(r, local_copy::replace); }});
}
