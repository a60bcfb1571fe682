// File helpers of the kit's stores: whole-file reads, atomic replacement,
// path normalization and the failure raised for a file-system error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "quorlin/engine_failure.h"
#include "quorlin/json.h"
#include "quorlin/secret_bytes.h"

namespace quorlin::detail {

using UniqueFd = bv_unique_fd;

// Code "file" with a sentence naming what failed, the path and the system's
// reason for the Linux errno value `error`.
EngineFailure fileFailure(std::string_view action, const std::string &path, int error);

// Reads an open descriptor to its end; when `limit` is given, stops once more
// than `limit` bytes were read (the result is then limit + 1 bytes long).
Bytes readAll(int fd, const std::string &path, std::optional<std::size_t> limit = std::nullopt);

// Replaces `path` with `bytes` in one step: written in full to a new
// temporary file in the same directory (mode 0600), flushed, renamed over
// the old file, and the directory flushed. A reader sees the old or the new
// content, never a mixture; the temporary is removed after a failure.
void writeAtomically(const std::string &path, std::span<const std::uint8_t> bytes);

// `path` read as absolute, written without ".", "..", empty components or a
// trailing "/" ("/" itself stays "/"); ".." at the root stays at the root. Only
// the text is looked at, never the file system.
std::string normalizedAbsolute(const std::string &path);

// The last component of `path`, trailing "/" ignored: "a/b/" gives "b", a
// name without "/" is itself, "/" stays "/".
std::string lastComponent(const std::string &path);

}  // namespace quorlin::detail
