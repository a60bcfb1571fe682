// Portable keyfiles: files of exactly 32 random bytes kept apart from the container they unlock.
#pragma once

#include <cstddef>
#include <string>

#include "quorlin/secret_bytes.h"

namespace quorlin::PortableKeyfile {

// A keyfile holds exactly this many bytes: no header, no checksum, no encoding.
inline constexpr std::size_t kSize = 32;

// The 32 bytes of an existing keyfile. It must be a regular file of exactly
// 32 bytes on local storage, and its last path component must not be a
// symbolic link; its permission bits do not matter as long as it can be
// opened. Throws EngineFailure "keyfile" otherwise.
SecretBytes read(const std::string &path);

// Creates a new keyfile of fresh random bytes at `path` (mode 0600, never
// replacing an existing file) and returns its contents as read back from
// disk. `distinctFrom` is a location the keyfile must not occupy: the
// container it will protect. Throws EngineFailure "keyfile"; when the file
// was created but could not be written or verified, it is left in place and
// the message says so.
SecretBytes create(const std::string &path, const std::string &distinctFrom);

}  // namespace quorlin::PortableKeyfile
