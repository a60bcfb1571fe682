// "prepare-network FILE OUTPUT [MODE CHUNK]": a verified copy in the network
// profile, from a source with no pending write recovery.
#include "handlers.h"
#include "local_container.h"

int verb_prepare_network(engine_run &run) {
    return run_on_verified_container(run, {.work = [](engine_run &r) {
                                         if (int status = check_network_source(r); status != 0) {
                                             return status;
                                         }
                                         return run_local_copy(r, local_copy::prepare_network);
                                     }});
}
