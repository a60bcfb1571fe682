// The steps that the verbs on a local container file share, from opening the
// file to the verb's own work. Each step prints its error line and returns the
// exit status, or returns 0 to go on.
#pragma once

#include <cstdint>

struct engine_run;

struct local_open {
    bool inspect = false;                // recovery files are reported, not refused
    bool reports_resolved_path = false;  // the result line names a file beside the resolved path
};

// Resolves FILE, checks for conversion recovery files, opens the container
// (under the exclusive lock when the verb's row asks for one) and learns
// whether it is a plain image.
int open_local_container(engine_run &run, const local_open &how);

struct local_verb_steps {
    bool reports_resolved_path = false;
    bool keeps_current_password = false;  // the work reopens its output with it
    // The work only reads the image's data (a copy that writes records of its
    // own, a full verification): it goes on past damaged records that locate
    // none of it (xqm_compressed_records_damaged).
    bool past_damaged_records = false;
    int (*work)(engine_run &run) = nullptr;
};

// Opens the container, sets the credentials and proves them against the
// guest, then runs the verb's work.
int run_on_verified_container(engine_run &run, const local_verb_steps &steps);

// Work: prints the result line of the verified container.
int print_verified_result(engine_run &run);

// Work: full verification of the open container, polled for cancellation.
int run_verify_full(engine_run &run);

// Work: a repaired copy at OUTPUT, reopened with the current credentials.
int run_repair(engine_run &run);

// prepare-network's own checks of the source's write and guest state.
int check_network_source(engine_run &run);

// The copies made from the open container.
enum class local_copy : uint8_t {
    export_image,     // a plain image
    rekey,            // the same cipher under new credentials
    convert,          // the command line's cipher
    replace,          // in place, the original kept as a backup
    prepare_network,  // a network-profile copy
};

// Work: the copy of that kind, reopened and verified under its credentials.
int run_local_copy(engine_run &run, local_copy kind);
