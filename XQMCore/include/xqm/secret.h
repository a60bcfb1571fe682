// Secret memory of the container core: every key, derived key and password
// copy lives in its own locked anonymous mapping that is wiped before release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Returns length bytes of zeroed secret memory, or NULL when the mapping fails
// (callers turn that into -XQM_ENOMEM). The mapping is locked into RAM where
// the system allows it; when locking fails the memory is still returned, the
// process-wide lock-failed flag is set and one warning line goes to the
// diagnostic sink (xqm/diagnostics.h).
void *xqm_secret_alloc(size_t length);

// Overwrites length bytes with zeros, then unmaps them: 0 or the unmap result.
// NULL is ignored (0). Pass the length that was allocated.
int xqm_secret_free(void *memory, size_t length);

// 1 while every secret allocation of the process so far could be locked, 0
// after the first failure (reported as "memoryLocked").
int xqm_secret_memory_locked(void);

// Overwrites length bytes with zeros through a write the compiler cannot
// remove; nothing for NULL or length 0.
void secure_memzero(void *memory, size_t length);

// Owns one secret allocation for a scope: wiped and unmapped on destruction.
// Check valid() after construction; an allocation failure leaves it empty.
class xqm_secret_buffer {
  public:
    xqm_secret_buffer() = default;
    explicit xqm_secret_buffer(size_t length)
        : data_(static_cast<uint8_t *>(xqm_secret_alloc(length))),
          size_(data_ != nullptr ? length : 0) {}
    ~xqm_secret_buffer() { reset(); }

    xqm_secret_buffer(const xqm_secret_buffer &) = delete;
    xqm_secret_buffer &operator=(const xqm_secret_buffer &) = delete;
    xqm_secret_buffer(xqm_secret_buffer &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    xqm_secret_buffer &operator=(xqm_secret_buffer &&other) noexcept {
        if (this != &other) {
            reset();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }

    bool valid() const { return data_ != nullptr; }
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

    // Wipes and releases the memory now; the buffer becomes empty.
    void reset() {
        if (data_ != nullptr) {
            xqm_secret_free(data_, size_);
            data_ = nullptr;
            size_ = 0;
        }
    }

  private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// Plaintext and key bytes that live only for a scope and are too large, or
// too short-lived, for locked memory (whose limit is often 64 KiB): a heap
// buffer wiped before it is freed. data is null, and size 0, for a length of
// 0 or when memory is short; zeroed asks for zero-filled bytes.
struct xqm_wiped_buffer {
    uint8_t *data = nullptr;
    size_t size = 0;
    explicit xqm_wiped_buffer(size_t length, bool zeroed = false)
        : data(length == 0
                   ? nullptr
                   : static_cast<uint8_t *>(zeroed ? std::calloc(1, length) : std::malloc(length))),
          size(data != nullptr ? length : 0) {}
    ~xqm_wiped_buffer() {
        if (data != nullptr) {
            secure_memzero(data, size);
            std::free(data);
        }
    }
    xqm_wiped_buffer(const xqm_wiped_buffer &) = delete;
    xqm_wiped_buffer &operator=(const xqm_wiped_buffer &) = delete;
};

// The in-place form for a few fixed bytes (a decrypted sector): zero-filled,
// wiped when it goes out of scope.
template <size_t N>
struct xqm_wiped_array {
    uint8_t bytes[N] = {};
    xqm_wiped_array() = default;
    xqm_wiped_array(const xqm_wiped_array &) = delete;
    xqm_wiped_array &operator=(const xqm_wiped_array &) = delete;
    ~xqm_wiped_array() { secure_memzero(bytes, N); }
};
