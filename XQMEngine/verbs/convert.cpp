// "convert FILE OUTPUT ALGORITHM [MODE CHUNK]": a verified copy with another
// cipher, in the current format.
#include "handlers.h"
#include "local_container.h"

int verb_convert(engine_run &run) {
    // The copy writes records of its own: damaged ones of the source, which
    // locate none of its data, do not stop it.
    const local_verb_steps steps{
        .past_damaged_records = true,
        .work = [](engine_run &r) { return run_local_copy(r, local_copy::convert); },
    };
    return run_on_verified_container(run, steps);
}
