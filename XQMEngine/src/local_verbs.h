// The verbs that open a local container file: inspect, verify and the copies.
#pragma once

struct engine_run;

// Runs the verb of run.command on its FILE argument and prints its one result
// or error line. Returns the exit status before clean-up.
int run_local_verb(engine_run &run);

// "create": checks BYTES and the request, creates, reopens and verifies.
int run_create_verb(engine_run &run);

// "recover-replacement PATH": completes an interrupted replacement.
int run_recover_replacement(engine_run &run);
