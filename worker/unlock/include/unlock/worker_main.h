// The start-up frame that every mount worker's main runs, with one table of
// hooks per kind of worker (as the filesystem processes have theirs): the
// command line, the process hardening, the credentials, the local or network
// open and unlock, the result line, serving and the teardown.
#pragma once

#include "unlock/unlock.h"

#include <sys/types.h>

// One run of a worker: what the frame parsed and opened, and what the result
// line reports beyond the open. The worker's finish hook closes `opened`'s
// container and session on every path.
struct bv_worker_run {
    bv_worker_command command;
    bv_worker_target target;
    bv_worker_open opened;
    bool plaintext = false;    // "plaintext" of the result line; the open's finding at first
    pid_t filesystem_pid = 0;  // a direct worker's filesystem process
    const bv_write_session_facts *session = nullptr;  // a writing disk-image worker's session
    void *worker = nullptr;                           // the worker's own state, from its main
};

// The hooks of one kind of worker. Each returns 0 or an exit status, the
// status of the error line it printed.
struct bv_worker_hooks {
    bv_worker_grammar grammar;
    // The bound of every file the process writes (its standard output and
    // error are the session's worker.json and worker.log), or 0 for none.
    unsigned long long diagnostic_limit;
    // Whether the mount writes the container.
    bool (*writes)(const bv_worker_run &run);
    // Right after the open, whether or not it succeeded: takes over what was
    // opened so far. Null when the run itself is enough.
    void (*adopt)(bv_worker_run &run);
    // After a successful open and unlock, before the result line: the
    // worker's checks and the start of what serves.
    int (*start)(bv_worker_run &run);
    // After the result line: serves until the end.
    int (*serve)(bv_worker_run &run);
    // After every run, whatever `status` it ended with: tears down what was
    // opened and started, and gives the exit status.
    int (*finish)(bv_worker_run &run, int status);
};

// The whole life of a worker process: its exit status. `worker` is handed
// to the hooks in the run.
int bv_worker_main(int argc, char **argv, const bv_worker_hooks &hooks, void *worker);
