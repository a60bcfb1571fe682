// quorlin-engine: performs exactly one container operation per run. Secrets
// arrive on standard input; everything it reports is an event line on
// standard output; the exit status tells success (0), a credential failure (2)
// or any other failure (1).
#include "events.h"
#include "run.h"
#include "verbs.h"
#include "xqm/diagnostics.h"
#include "xqm/publish.h"

#include "platform/process.h"

#include <csignal>

int main(int argc, char **argv) {
    // A client that goes away (killed, or ended without cancelling) must not
    // leave its job running: SIGTERM then cancels it, or ends the verbs that
    // do not cancel, whose output is removed. A parent already gone is the
    // same signal, taken at once.
    if (bv_end_with_parent(SIGTERM) != 0) {
        raise(SIGTERM);
        return 1;
    }
    // The core's diagnostic lines belong on the engine's standard error, which
    // its clients read as the run's diagnostics.
    xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr);
    // The verbs that set themselves up check their own arguments after that.
    const engine_verb *verb = argc >= 2 ? engine_find_verb(argv[1]) : nullptr;
    // Temporary outputs carry the verb's name, so that a leftover says which
    // operation left it. Names too long for them keep the default.
    if (verb != nullptr) {
        (void)xqm_output_set_operation(verb->name);
    }
    if (verb != nullptr && verb->set_up == engine_set_up::own) {
        const engine_command command = engine_own_command(verb, argc, argv);
        engine_run run;
        run.command = &command;
        return verb->handler(run);
    }
    engine_command command;
    engine_usage_error usage;
    if (!engine_parse_command(argc, argv, &command, &usage)) {
        return failure("usage", usage.message.c_str());
    }
    engine_run run;
    run.command = &command;
    if (command.verb->set_up == engine_set_up::none) {
        return command.verb->handler(run);
    }
    int status = engine_set_up(run);
    if (status == 0) {
        status = command.verb->handler(run);
    }
    return engine_clean_up(run, status);
}
