// The steps of the verbs on a container on an SMB share (verify-network,
// verify-network-full, recover-network) and the helpers they share: the server
// address (through the name-resolution child), the recovery work directory and
// the network failure lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xqm/network_messages.h"

struct engine_run;
struct xqm_container;

inline constexpr size_t NETWORK_ADDRESS_SIZE = 32;  // "a.b.c.d:port" and a zero
inline constexpr size_t NETWORK_TEMPLATE_SIZE = 1024;

// Turns SERVER (an IPv4 address in canonical form or an ASCII host name,
// optionally ":port", port 445 when absent) into "address:port". Host names are
// resolved by running the engine itself as "resolve-network-host" in a child,
// abandoned at the deadline (now_ms() milliseconds) or when `cancellation` is
// set. 0; -22 malformed; -2 own executable unknown; -60 deadline; -89
// cancelled; -65 not resolvable to IPv4; -5 a broken answer; or another code.
int network_address(const char *server, char out[NETWORK_ADDRESS_SIZE], int64_t deadline,
                    const volatile int *cancellation);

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

// Prints the error line of a network failure (code and message from the
// failure table) and, when the detail says so, the unconfirmed close on
// standard error. The exit status of the line.
int network_failure(int error, const bv_smb_failure *detail, int flavour);

// After an unconfirmed remote close: a run that had succeeded (status 0) gets
// the "networkClose" error line and status 1; otherwise the message goes to
// standard error and the status stays.
int network_close_failure(int status);

// The name-resolution child's alarm: the network verbs' own time-out.
inline constexpr unsigned kNetworkResolverAlarmSeconds = 30;

enum class network_verb : uint8_t {
    verify,       // admission and the guest's probe
    verify_full,  // and every logical block authenticated
    recover,      // captured, repaired and published as a local copy
};

// Resolves SERVER, admits the container over SMB with the frame's account,
// verifies it and does the kind's work; prints the result or error line and
// returns the exit status before clean-up.
int run_network_verb(engine_run &run, network_verb kind);
