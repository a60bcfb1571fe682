// "repair FILE OUTPUT": a repaired, verified encrypted copy; the original stays
// unchanged.
#include "handlers.h"
#include "local_container.h"

int verb_repair(engine_run &run) {
    return run_on_verified_container(run, {.keeps_current_password = true, .work = run_repair});
}
