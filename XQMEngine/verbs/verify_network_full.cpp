// "verify-network-full SERVER SHARE PATH [--volume-id=HEX]": admission, then
// every logical block of the network container authenticated.
#include "handlers.h"
#include "network_container.h"

int verb_verify_network_full(engine_run &run) {
    return run_network_verb(run, network_verb::verify_full);
}
