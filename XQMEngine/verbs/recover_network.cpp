// "recover-network SERVER SHARE PATH OUTPUT [--volume-id=HEX]": a network
// container captured, repaired and published as a verified local copy; the
// remote source stays unchanged.
#include "handlers.h"
#include "network_container.h"

int verb_recover_network(engine_run &run) {
    return run_network_verb(run, network_verb::recover);
}
