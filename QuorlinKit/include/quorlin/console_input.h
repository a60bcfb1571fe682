// Credential input of a command-line program: standard input read to its end
// within a limit, and a line typed at the controlling terminal without echo,
// both into wiped memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "quorlin/secret_bytes.h"

namespace quorlin {

// Standard input to its end, at most `limit` bytes. Throws EngineFailure
// "credentials" ("Credential input exceeds the limit.") for more, and "io"
// ("Could not read standard input: <reason>.") when it cannot be read.
SecretBytes readStandardInput(std::size_t limit);

// The line typed at the controlling terminal after `prompt`, with echo off:
// at most `limit` + 1 bytes are kept, so that a longer line shows as one byte
// too many. Nothing when there is no controlling terminal or it cannot be read.
std::optional<SecretBytes> readTerminalLine(const char *prompt, std::size_t limit);

// True when the bytes are well-formed UTF-8.
bool isUtf8(std::string_view text) noexcept;

}  // namespace quorlin
