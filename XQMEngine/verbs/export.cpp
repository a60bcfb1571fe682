// "export FILE OUTPUT": a new plain image of the verified container.
#include "handlers.h"
#include "local_container.h"

int verb_export(engine_run &run) {
    return run_on_verified_container(
        run, {.work = [](engine_run &r) { return run_local_copy(r, local_copy::export_image); }});
}
