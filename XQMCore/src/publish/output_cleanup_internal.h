// The process-wide signal clean-up of the output in progress (see output_cleanup.cpp).
#pragma once

#include <signal.h>

namespace xqm_internal {

// Fills `set` with the ten signals whose default action would end the process
// while a temporary output exists.
void output_signal_set(sigset_t *set);

// Blocks the ten signals in the calling thread, saving the previous mask.
void block_output_signals(sigset_t *previous);
void restore_signal_mask(const sigset_t *previous);

// True while an output's temporary is recorded for the clean-up.
bool output_cleanup_armed();

// Records the directory and temporary name, arms the clean-up and installs its
// handlers. `keep_own_interrupt_handlers`: the caller has a cancellation flag, so
// SIGINT and SIGTERM handlers it installed itself stay in place. Call with the
// signals blocked; the name must be shorter than 256 bytes.
void arm_output_cleanup(int directory, const char *temporary_name,
                        bool keep_own_interrupt_handlers);

// Forgets the temporary (it was published or removed) but keeps the handlers.
void disarm_output_cleanup();

// Disarms and puts back the actions saved when arming. Call with the signals blocked.
void restore_output_cleanup();

}  // namespace xqm_internal
