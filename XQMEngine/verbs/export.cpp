// "export FILE OUTPUT": a new plain image of the verified container.
#include "handlers.h"
#include "local_container.h"

int verb_export(engine_run &run) {
    // An export reads only the data: damaged records that locate none of it
    // do not stop it.
    const local_verb_steps steps{
        .past_damaged_records = true,
        .work = [](engine_run &r) { return run_local_copy(r, local_copy::export_image); },
    };
    return run_on_verified_container(run, steps);
}
