// The network steps shared by the engine's network verbs and the mount
// workers: the server address (a host name through the running program's own
// "resolve-network-host" child), that child's work, and the error lines of
// network failures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xqm/network_messages.h"

inline constexpr size_t NETWORK_ADDRESS_SIZE = 32;  // "a.b.c.d:port" and a zero

// Every network operation and the resolution share one time-out and deadline.
inline constexpr int64_t kNetworkTimeoutMs = 30000;

// The name-resolution child's alarm: the network operations' own time-out.
inline constexpr unsigned kNetworkResolverAlarmSeconds = 30;

// The command word that makes a program resolve one host name for its parent.
inline constexpr const char *kNetworkResolveVerb = "resolve-network-host";

// Turns SERVER (an IPv4 address in canonical form or an ASCII host name,
// optionally ":port", port 445 when absent) into "address:port". Host names are
// resolved by running the current executable as "resolve-network-host" in a
// child, abandoned at the deadline (now_ms() milliseconds) or when
// `cancellation` is set. 0; -22 malformed; -2 own executable unknown; -60
// deadline; -89 cancelled; -65 not resolvable to IPv4; -5 a broken answer; or
// another code.
int network_address(const char *server, char out[NETWORK_ADDRESS_SIZE], int64_t deadline,
                    const volatile int *cancellation);

// The child's side: resolves HOST for IPv4 streams under a 30-second alarm and
// writes the first address in dotted form, without a line feed, to standard
// output. The exit status: 0 when the address was written whole, else 1 with
// nothing written.
int network_resolve_host(const char *host);

// Prints the error line of a network failure (code and message from the
// failure table) and, when the detail says so, the unconfirmed close on
// standard error. The exit status of the line.
int network_failure(int error, const bv_smb_failure *detail, int flavour);

// After an unconfirmed remote close: a run that had succeeded (status 0) gets
// the "networkClose" error line and status 1; otherwise the message goes to
// standard error and the status stays.
int network_close_failure(int status);
