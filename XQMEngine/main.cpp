// quorlin-engine: performs exactly one container operation per run. Secrets
// arrive on standard input; everything it reports is an event line on
// standard output; the exit status tells success (0), a credential failure (2)
// or any other failure (1).
#include "events.h"
#include "import_veracrypt.h"
#include "run.h"
#include "verbs.h"

#include "platform/process.h"

#include <csignal>
#include <cstring>

int main(int argc, char **argv) {
    // A client that goes away (killed, or ended without cancelling) must not
    // leave its job running: SIGTERM then cancels it, or ends the verbs that
    // do not cancel, whose output is removed. A parent already gone is the
    // same signal, taken at once.
    if (bv_end_with_parent(SIGTERM) != 0) {
        raise(SIGTERM);
        return 1;
    }
    // The import verbs set themselves up: core dumps off, their own signals.
    if (argc >= 2 && engine_is_import_verb(argv[1])) {
        return engine_import_verbs(argc, argv);
    }
    engine_command command;
    engine_usage_error usage;
    if (!engine_parse_command(argc, argv, &command, &usage)) {
        return failure("usage", usage.message.c_str());
    }
    // A verb whose work this build does not carry is unknown to it.
    if (command.verb->handler == nullptr) {
        return failure("usage", kEngineUsage);
    }
    engine_run run;
    run.command = &command;
    // The listings, recover-replacement and the name-resolution child skip
    // set-up and credentials.
    if (command.verb->input == engine_input::none &&
        (command.verb->required_arguments == 0 ||
         std::strcmp(command.verb->name, "recover-replacement") == 0 ||
         std::strcmp(command.verb->name, "resolve-network-host") == 0)) {
        return command.verb->handler(run);
    }
    int status = engine_set_up(run);
    if (status == 0) {
        status = command.verb->handler(run);
    }
    return engine_clean_up(run, status);
}
