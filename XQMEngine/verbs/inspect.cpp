// "inspect FILE": the format, size and state of a container, without
// credentials (a container with recovery files is reported, not refused).
#include "engine/container_steps.h"
#include "handlers.h"
#include "local_container.h"
#include "run.h"

int verb_inspect(engine_run &run) {
    if (int status = open_local_container(run, {.inspect = true}); status != 0) {
        return status;
    }
    // A file cut short opens but holds less than its header says: no use of
    // it goes on as if it were whole.
    if (int status = cut_short_failure(run.handle, false); status != 0) {
        return status;
    }
    print_container_result(run);
    return 0;
}
