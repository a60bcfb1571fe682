// Event lines of the engine: one JSON object per line on standard output,
// progress lines while a verb works, then exactly one result or error line.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "engine/event_writer.h"

// Plain progress: prints a line whenever the whole percentage changes.
void progress(uint64_t done, uint64_t total, int32_t *state);

// Phased progress of every verb that reports phases (copies, repair, creation,
// imaging, replacement, import): prints a line whenever the per-mille value
// changes, and always for "publishing". Raises SIGTERM in its own process
// while the cancellation flag is set.
void phased_progress(const char *phase, uint64_t done, uint64_t total, int32_t *state);

// Progress of recover-network: a remote copy (mode 1), then a local repair (mode 0).
struct network_progress_state {
    uint8_t mode;
    int32_t last;
};
void network_copy_progress(const char *phase, uint64_t done, uint64_t total,
                           network_progress_state *state);

// One element of the devices array; prints "," first unless *first is set.
struct engine_device_entry {
    const char *path;
    const char *name;
    uint64_t identity;
    uint64_t size;
};
void emit_device(const engine_device_entry *device, uint8_t *first);

// The process-wide run state that the progress writers and the signal
// handler share. Defined once in events.cpp; the dispatcher sets the modes
// just before it runs replace or image.
struct engine_run_state {
    // Set by request_cancel for every verb that cancels (the row's SIGTERM
    // behaviour, and SIGINT too for the import); the core polls it.
    volatile sig_atomic_t cancel_requested;
    uint8_t replacement_progress_active;
    uint8_t imaging_progress_active;
};
extern engine_run_state g_engine_run;

// The core's cancellation pointers are `const volatile int *`.
static_assert(std::is_same_v<sig_atomic_t, int>);

// Signal handler of the verbs that cancel: only stores 1 in the flag.
void request_cancel(int signal_number);

// Makes SIGTERM set the cancellation flag (request_cancel, no flags, an empty
// mask): 0, or -1 with errno.
int catch_sigterm_as_cancellation();
