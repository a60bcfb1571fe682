// A byte buffer for secrets: locked in memory where the system allows it and
// overwritten with zeros before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorlin {

// Owns its own anonymous mapping, so a secret never shares a page with
// ordinary heap data and the lock covers exactly its pages. Movable, not
// copyable: every copy of a secret is a decision the caller makes explicitly.
class SecretBytes {
  public:
    SecretBytes() noexcept = default;
    // Zero-filled buffer of `size` bytes; throws std::bad_alloc when no
    // memory can be mapped. A failed lock is not an error (see `locked`).
    explicit SecretBytes(std::size_t size);
    // A locked copy of `bytes`.
    static SecretBytes copyOf(std::span<const std::uint8_t> bytes);
    static SecretBytes copyOf(std::string_view text);

    ~SecretBytes();
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    std::uint8_t *data() noexcept { return data_; }
    const std::uint8_t *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    // The bytes as text (for passwords); valid while this buffer lives.
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char *>(data_), size_};
    }
    // True when the pages were locked into memory.
    bool locked() const noexcept { return locked_; }

    // Shortens the visible length; the dropped tail is zeroed at once.
    void truncate(std::size_t size) noexcept;
    // Overwrites every byte with zeros; the size is kept.
    void wipe() noexcept;
    // Wipes and releases the memory now; the buffer becomes empty.
    void reset() noexcept;

  private:
    std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
    bool locked_ = false;
};

// Overwrites `length` bytes with zeros through a write the compiler may not
// remove.
void secureZero(void *memory, std::size_t length) noexcept;

bool operator==(const SecretBytes &a, const SecretBytes &b) noexcept;

}  // namespace quorlin
