// "verify FILE": proves the credentials against the guest filesystem.
#include "handlers.h"
#include "local_container.h"

int verb_verify(engine_run &run) {
    return run_on_verified_container(run, {.work = print_verified_result});
}
