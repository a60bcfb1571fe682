// Credential input of a command-line program, over the platform's terminal
// prompt and UTF-8 decoder.
#include "quorlin/console_input.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/passphrase.h"
#include "platform/text.h"
#include "quorlin/engine_failure.h"

namespace quorlin {

SecretBytes readStandardInput(std::size_t limit) {
    // One byte beyond the limit is room enough to notice that there is more.
    SecretBytes buffer(limit + 1);
    std::size_t count = 0;
    for (;;) {
        if (count > limit) {
            buffer.wipe();
            throw EngineFailure("credentials", "Credential input exceeds the limit.");
        }
        const ssize_t n = read(STDIN_FILENO, buffer.data() + count, limit - count + 1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = bv_last_error();
            buffer.wipe();
            throw EngineFailure(
                "io", std::string("Could not read standard input: ") + bv_strerror(code) + ".");
        }
        if (n == 0) {
            buffer.truncate(count);
            return buffer;
        }
        count += static_cast<std::size_t>(n);
    }
}

std::optional<SecretBytes> readTerminalLine(const char *prompt, std::size_t limit) {
    // Room for `limit` + 1 bytes and the terminating zero.
    SecretBytes buffer(limit + 2);
    char *characters = reinterpret_cast<char *>(buffer.data());
    if (bv_read_passphrase(prompt, characters, buffer.size()) != 0) {
        buffer.wipe();
        return std::nullopt;
    }
    buffer.truncate(std::string_view(characters).size());
    return buffer;
}

bool isUtf8(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        if (bv_text_scalar_at(text, at, &length) < 0) {
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace quorlin
