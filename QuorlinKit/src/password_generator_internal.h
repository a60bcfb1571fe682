// The password generator's algorithm with its random source and buffer exposed for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "quorlin/secret_bytes.h"

namespace quorlin::detail {

// Fills a whole buffer with random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// Size of each batch of random bytes the generator draws.
inline constexpr std::size_t kGeneratorBatch = 64;

// The generator with an explicit source and batch buffer (kGeneratorBatch
// bytes). The batch buffer is all zeros again when this returns or throws.
SecretBytes generatePassword(std::int64_t length, std::int64_t limit, bool symbols,
                             const RandomSource &source, SecretBytes &batch);

}  // namespace quorlin::detail
