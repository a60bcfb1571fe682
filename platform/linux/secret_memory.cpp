// Locked anonymous mappings for secrets (mmap, mlock, MADV_DONTDUMP).
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "platform/errors.h"
#include "platform/secret_memory.h"

void *bv_secret_map(size_t length) noexcept {
    if (length == 0) {
        return nullptr;
    }
    void *memory =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    // Best effort: a kernel without the flag still gives usable memory, and core
    // dumps are switched off separately by the programs that hold secrets.
    (void)madvise(memory, length, MADV_DONTDUMP);
    return memory;
}

int bv_secret_lock(void *memory, size_t length) noexcept {
    if (memory == nullptr || length == 0) {
        return -XQM_EINVAL;
    }
    // Through syscall(2): the sanitizer runtimes replace mlock() with a no-op
    // that reports success, which would hide both the lock and its failure.
    return syscall(SYS_mlock, memory, length) == 0 ? 0 : -bv_last_error();
}

int bv_secret_unmap(void *memory, size_t length) noexcept {
    if (memory == nullptr || length == 0) {
        return -XQM_EINVAL;
    }
    return munmap(memory, length) == 0 ? 0 : -bv_last_error();
}

void *bv_secret_map_large(size_t length) noexcept {
    constexpr size_t kHuge = size_t{2} << 20;
    if (length == 0 || length > SIZE_MAX - kHuge) {
        return nullptr;
    }
    // Over-map by one huge page, then give back what lies before the first
    // aligned address and after the area, so that one munmap of `length`
    // bytes ends it.
    const size_t mapped = length + kHuge;
    void *memory =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t aligned = (start + kHuge - 1) & ~uintptr_t{kHuge - 1};
    const size_t head = aligned - start;
    const size_t tail = mapped - head - length;
    if (head != 0) {
        (void)munmap(memory, head);
    }
    if (tail != 0) {
        (void)munmap(reinterpret_cast<void *>(aligned + length), tail);
    }
    auto *area = reinterpret_cast<void *>(aligned);
    // Both best effort: without huge pages the area still works.
    (void)madvise(area, length, MADV_HUGEPAGE);
    (void)madvise(area, length, MADV_DONTDUMP);
    return area;
}
