// "repair FILE OUTPUT": a repaired, verified encrypted copy; the original stays
// unchanged.
#include "handlers.h"
#include "local_container.h"

int verb_repair(engine_run &run) {
    // The repaired copy writes records of its own: damaged ones of the
    // source, which locate none of its data, do not stop it.
    return run_on_verified_container(
        run, {.keeps_current_password = true, .past_damaged_records = true, .work = run_repair});
}
