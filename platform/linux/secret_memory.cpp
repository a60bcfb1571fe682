// Locked anonymous mappings for secrets (mmap, mlock, MADV_DONTDUMP).
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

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
