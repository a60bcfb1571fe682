// Secret memory: one locked, dump-excluded anonymous mapping per secret, wiped
// before it is unmapped.
#include "xqm/secret.h"

#include <atomic>

#include "diagnostics_internal.h"
#include "platform/crypto.h"
#include "platform/secret_memory.h"

namespace {

// The process-wide lock-failed flag: starts clear, is set by the first failed
// lock and never cleared. Atomic because worker threads may allocate too.
std::atomic<bool> g_lock_failed{false};

}  // namespace

void *xqm_secret_alloc(size_t length) {
    void *memory = bv_secret_map(length);
    if (memory == nullptr) {
        return nullptr;
    }
    if (bv_secret_lock(memory, length) != 0) {
        g_lock_failed.store(true, std::memory_order_relaxed);
        // Printed for every failure, not only the first.
        xqm_diagnostic("Warning: cannot lock key memory; derived keys may be written to swap.\n");
    }
    return memory;
}

int xqm_secret_free(void *memory, size_t length) {
    if (memory == nullptr) {
        return 0;
    }
    bv_cleanse(memory, length);
    return bv_secret_unmap(memory, length);
}

int xqm_secret_memory_locked(void) {
    return g_lock_failed.load(std::memory_order_relaxed) ? 0 : 1;
}

void secure_memzero(void *memory, size_t length) {
    bv_cleanse(memory, length);
}
