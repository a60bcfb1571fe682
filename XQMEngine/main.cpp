// quorlin-engine: performs exactly one container operation per run. Secrets
// arrive on standard input; everything it reports is an event line on
// standard output; the exit status tells success (0), a credential failure (2)
// or any other failure (1).
#include "events.h"
#include "run.h"
#include "verbs.h"
#include "xqm/diagnostics.h"

int main(int argc, char **argv) {
    // The core's diagnostic lines belong on the engine's standard error, which
    // its clients read as the run's diagnostics.
    xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr);
    // The verbs that set themselves up check their own arguments after that.
    const engine_verb *verb = argc >= 2 ? engine_find_verb(argv[1]) : nullptr;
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
