// The few operating-system services the kit's tools need, behind one seam.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/process.h"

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

// Hands a started child that may still run to a thread of its own, which
// waits for it and reaps it once it ends: it never lingers as a zombie, and
// the caller does not wait. Takes the child over.
void reapWhenEnded(bv_child child) noexcept;

}  // namespace quorlin::detail
