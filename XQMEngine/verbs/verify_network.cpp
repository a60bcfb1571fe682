// "verify-network SERVER SHARE PATH [--volume-id=HEX]": admission of a network
// container and the probe of its guest filesystem.
#include "handlers.h"
#include "network_container.h"

int verb_verify_network(engine_run &run) {
    return run_network_verb(run, network_verb::verify);
}
