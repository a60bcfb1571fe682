// The steps of the verbs on a container on an SMB share (verify-network,
// verify-network-full, recover-network) and the helpers they share: the server
// address (through the name-resolution child), the recovery work directory and
// the network failure lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/network_steps.h"
#include "xqm/network_messages.h"

struct engine_run;
struct xqm_container;

inline constexpr size_t NETWORK_TEMPLATE_SIZE = 1024;

// Checks the local destination of a recovery and gives the work directory
// template beside it ("<directory>/.brimvale-network-XXXXXX"). 0; -17 OUTPUT
// exists; -63 a path too long; -22 no directory part; the refusal of
// xqm_private_directory; or another code.
int network_recovery_directory(const char *output, char out[NETWORK_TEMPLATE_SIZE]);

// Captures the open network container into a private work directory made from
// `work_template`, repairs the capture with its guest's checker and publishes
// the repaired copy at `output`. The work directory never outlives the call.
// 0, or the code of the first failing step.
int network_recover(xqm_container *remote, const char *output, const char *password,
                    char work_template[NETWORK_TEMPLATE_SIZE], const volatile int *cancellation);

enum class network_verb : uint8_t {
    verify,       // admission and the guest's probe
    verify_full,  // and every logical block authenticated
    recover,      // captured, repaired and published as a local copy
};

// Resolves SERVER, admits the container over SMB with the frame's account,
// verifies it and does the kind's work; prints the result or error line and
// returns the exit status before clean-up.
int run_network_verb(engine_run &run, network_verb kind);
