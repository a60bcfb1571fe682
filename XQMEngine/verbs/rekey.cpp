// "rekey FILE OUTPUT [MODE CHUNK]": a verified copy under new credentials.
#include "handlers.h"
#include "local_container.h"

int verb_rekey(engine_run &run) {
    return run_on_verified_container(
        run, {.work = [](engine_run &r) { return run_local_copy(r, local_copy::rekey); }});
}
