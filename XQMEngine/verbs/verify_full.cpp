// "verify-full FILE": verification, then every logical block authenticated.
#include "handlers.h"
#include "local_container.h"

int verb_verify_full(engine_run &run) {
    return run_on_verified_container(run, {.work = run_verify_full});
}
