// "convert FILE OUTPUT ALGORITHM [MODE CHUNK]": a verified copy with another
// cipher, in the current format.
#include "handlers.h"
#include "local_container.h"

int verb_convert(engine_run &run) {
    return run_on_verified_container(
        run, {.work = [](engine_run &r) { return run_local_copy(r, local_copy::convert); }});
}
