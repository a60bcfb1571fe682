// The kit's secret buffer: a private locked mapping per secret, zeroed before release.
#include "quorlin/secret_bytes.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

#include "platform/secret_memory.h"

namespace quorlin {

// Gives each secret a page-rounded mapping with a single owner, and zeroes it before it is
// unmapped. Construction maps the pages and tries to lock them, a move hands the mapping over and
// leaves the source empty, and destruction and assignment both release through reset(). Zeroing
// uses explicit_bzero, which is not optimised away even when the memory is about to be released. A
// zero-size buffer maps nothing.
void secureZero(void *memory, std::size_t length) noexcept {
    if (memory == nullptr || length == 0) {
        return;
    }
    explicit_bzero(memory, length);
}

SecretBytes::SecretBytes(std::size_t size) {
    if (size == 0) {
        return;
    }
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // The rounding below adds up to a page, so a size near SIZE_MAX would wrap around to a far too
    // small mapping.
    if (size > SIZE_MAX - page) {
        throw std::bad_alloc();
    }
    // With 4096-byte pages, 33 bytes map 4096 and 4097 bytes map 8192.
    const std::size_t mapped = (size + page - 1) / page * page;
    // Kept out of core dumps as well as locked.
    void *memory = bv_secret_map(mapped);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    // Locking is best effort: RLIMIT_MEMLOCK may be small for ordinary users.
    locked_ = bv_secret_lock(memory, mapped) == 0;
    data_ = static_cast<std::uint8_t *>(memory);
    size_ = size;
    mapped_ = mapped;
}

SecretBytes SecretBytes::copyOf(std::span<const std::uint8_t> bytes) {
    SecretBytes copy(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(copy.data_, bytes.data(), bytes.size());
    }
    return copy;
}

SecretBytes SecretBytes::copyOf(std::string_view text) {
    return copyOf(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

SecretBytes::~SecretBytes() {
    reset();
}

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept {
    if (this != &other) {
        // The old secret must go before its pointer is overwritten, or its mapping would leak with
        // the contents intact.
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

void SecretBytes::truncate(std::size_t size) noexcept {
    if (size < size_) {
        // The cut tail is zeroed at once, because wipe() no longer reaches it. A size that is not
        // smaller changes nothing.
        secureZero(data_ + size, size_ - size);
        size_ = size;
    }
}

void SecretBytes::wipe() noexcept {
    secureZero(data_, size_);
}

void SecretBytes::reset() noexcept {
    if (data_ == nullptr) {
        return;
    }
    // The whole mapping, not just size_: truncate() may have hidden a tail.
    secureZero(data_, mapped_);
    bv_secret_unmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
    locked_ = false;
}

bool operator==(const SecretBytes &a, const SecretBytes &b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace quorlin
