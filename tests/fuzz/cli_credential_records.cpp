// The three credential records the command-line tool reads on standard
// input: any bytes either decode into the record's slots or fail with the
// record's own "credentials" message, and every decoded text is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "credential_input.h"
#include "platform/text.h"
#include "quorlin/engine_failure.h"

namespace {

void requireUtf8(const quorlin::SecretBytes &text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        if (bv_text_scalar_at(text.view(), at, &length) < 0) {
            std::abort();
        }
        at += length;
    }
}

template <class Decode>
void decodeOne(std::span<const std::uint8_t> text, Decode decode) {
    quorlin::cli::CommandSecrets secrets;
    try {
        decode(text, secrets);
    } catch (const quorlin::EngineFailure &failure) {
        if (failure.code() != "credentials") {
            std::abort();
        }
        return;
    }
    for (const quorlin::SecretBytes *slot :
         {&secrets.password, &secrets.newPassword, &secrets.confirmation, &secrets.user,
          &secrets.domain, &secrets.networkPassword, &secrets.systemKey}) {
        requireUtf8(*slot);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> text(data, size);
    decodeOne(text, quorlin::cli::decodeNewPasswordRecord);
    decodeOne(text, quorlin::cli::decodeRekeyRecord);
    decodeOne(text, quorlin::cli::decodeNetworkRecord);
    return 0;
}
