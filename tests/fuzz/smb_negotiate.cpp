// Fuzz target of the SMB2 NEGOTIATE response parser, which reads what a
// server sent before any account is presented: arbitrary bytes must give 0 or
// -XQM_EPROTO, never read past the message, and a success must come from a
// message with the SMB2 signature.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/errors.h"
#include "smb_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the message's length, so that a read past it is an
    // AddressSanitizer report.
    const std::vector<uint8_t> message(data, data + size);
    bv_smb_internal::NegotiateResult result;
    const int rc =
        bv_smb_internal::parse_negotiate_response(message.data(), message.size(), result);
    if (rc != 0 && rc != -XQM_EPROTO) {
        std::abort();
    }
    if (rc == 0 && (size < 64 || message[0] != 0xFE || message[1] != 'S' || message[2] != 'M' ||
                    message[3] != 'B')) {
        std::abort();
    }
    return 0;
}
