// quorlin-engine: performs exactly one container operation per run. Secrets
// arrive on standard input; everything it reports is an event line on
// standard output; the exit status tells success (0), a credential failure (2)
// or any other failure (1).
#include "engine.h"
#include "events.h"
#include "verbs.h"

#include <cstring>

int main(int argc, char **argv) {
    engine_command command;
    engine_usage_error usage;
    if (!engine_parse_command(argc, argv, &command, &usage)) {
        return failure("usage", usage.message.c_str());
    }
    const char *verb = command.verb->name;
    if (std::strcmp(verb, "creation-options") == 0) {
        return verb_creation_options();
    }
    if (std::strcmp(verb, "devices") == 0) {
        return verb_devices();
    }
    // Verbs whose work is not part of this build are unknown to it.
    return failure("usage", kEngineUsage);
}
