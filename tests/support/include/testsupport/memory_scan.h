// Finds a secret's bytes anywhere in this process's memory: heap, stacks,
// anonymous mappings (a JavaScript heap among them), freed memory whose
// contents still stand. The secret itself is kept masked, so that the search
// never finds its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

class MemoryNeedle {
  public:
    // The bytes to look for; the caller wipes its own copy afterwards.
    explicit MemoryNeedle(std::span<const std::uint8_t> bytes);
    // The UTF-16 (little-endian) form of an ASCII text, as a QString holds it.
    static MemoryNeedle utf16OfAscii(std::span<const std::uint8_t> ascii);

    // How often the bytes occur in the writable mappings of this process
    // (those of a gibibyte or more, the sanitizers' shadow, are left out).
    std::size_t countInProcess() const;
    // Where they occur.
    std::vector<std::uintptr_t> findInProcess() const;

  private:
    std::uint8_t first_;
    std::vector<std::uint8_t> masked_;
};

// The mapping of this process that holds `address`, as /proc/self/maps names
// it: its file, "[heap]", "[stack]", or "anonymous"; with its range.
std::string mapping_of(std::uintptr_t address);

// `length` bytes of this process's memory at `address`, read through
// /proc/self/mem (freed memory too); fewer when the range ends first.
std::vector<std::uint8_t> read_process_memory(std::uintptr_t address, std::size_t length);

}  // namespace testsupport
