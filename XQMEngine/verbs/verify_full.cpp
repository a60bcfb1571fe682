// "verify-full FILE": verification, then every logical block authenticated.
#include "handlers.h"
#include "local_container.h"

int verb_verify_full(engine_run &run) {
    // Damaged records that locate none of the data are reported once all of
    // the data has been read.
    return run_on_verified_container(run, {.past_damaged_records = true, .work = run_verify_full});
}
