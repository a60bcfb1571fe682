// Internal pieces of the SMB transport: the SMB2 negotiation probe that checks
// a server's dialect and encryption support before libsmbclient connects.
#pragma once

#include <csignal>
#include <cstdint>

namespace bv_smb_internal {

struct NegotiateResult {
    uint32_t nt_status = 0;  // status of the negotiate response
    uint16_t dialect = 0;
    bool encryption = false;  // the server offers SMB 3 encryption
    uint32_t max_read = 0;
    uint32_t max_write = 0;
    const char *stage = "connect";  // stage reached when the probe failed
};

// Connects to address:port (IPv4, network order as in in_addr), sends an SMB2
// NEGOTIATE offering the SMB 3 dialects with encryption, and reads the answer,
// within the deadline and honouring the cancellation flag every 50 ms. 0 or a
// negative project code; the result holds what was learnt.
int negotiate_probe(uint32_t address, uint16_t port, int64_t deadline_ms,
                    const volatile sig_atomic_t *cancel, NegotiateResult &result);

// Parses an SMB2 NEGOTIATE response (the SMB2 message without its 4-byte
// transport header). 0 or -XQM_EPROTO for a malformed answer.
int parse_negotiate_response(const uint8_t *message, size_t length, NegotiateResult &result);

}  // namespace bv_smb_internal
