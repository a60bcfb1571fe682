// "resolve-network-host HOST": the child that the network verbs run to resolve
// a server name, so that a stuck lookup can be abandoned. Prints the first
// IPv4 address of the host without a line feed; exit status 0, else 1 with
// nothing printed. Ended by an alarm at the network verbs' deadline.
#include "engine/network_steps.h"
#include "handlers.h"
#include "run.h"
#include "verbs.h"

int verb_resolve_network_host(engine_run &run) {
    return network_resolve_host(run.command->arguments[0].c_str());
}
