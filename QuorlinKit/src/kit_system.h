// The few operating-system services the kit's tools need, behind one seam.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorlin::detail {

// Fills the buffer from the system's secure random source; false on failure
// (there is no weaker fallback).
bool secureRandom(std::span<std::uint8_t> buffer) noexcept;

// True when the descriptor lies on local storage (not a network filesystem).
bool onLocalStorage(int descriptor) noexcept;

// The directory of the running executable, symbolic links resolved; empty
// when it cannot be found.
std::string executableDirectory();

// True when `path` names a regular file that the caller may execute.
bool isExecutableFile(const std::string &path) noexcept;

}  // namespace quorlin::detail
