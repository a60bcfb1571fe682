// The decoding threads of a compressed source during one whole-container copy:
// each gets its own copy of the source's sector cipher in secret memory.
#include "copy_internal.h"
#include "crypto/sector_cipher.h"
#include "formats/container_internal.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/secret.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

constexpr unsigned kMostThreads = 6;

// At most six threads, and one core left for the reading thread.
unsigned pipeline_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 2 ? std::min(kMostThreads, cores - 1) : 0;
}

void release_cipher(void *handle) {
    auto *cipher = static_cast<sector_cipher *>(handle);
    sector_cipher_forget(cipher);
    xqm_secret_free(cipher, sizeof(sector_cipher));
}

sector_cipher *copy_cipher(const sector_cipher &from) {
    auto *cipher = static_cast<sector_cipher *>(xqm_secret_alloc(sizeof(sector_cipher)));
    if (cipher == nullptr) {
        return nullptr;
    }
    std::memcpy(static_cast<void *>(cipher), &from, sizeof(sector_cipher));
    cipher->aes = nullptr;
    if (from.aes != nullptr && xqm_aes_copy(from.aes, &cipher->aes) != 0) {
        release_cipher(cipher);
        return nullptr;
    }
    return cipher;
}

}  // namespace

copy_pipeline::copy_pipeline(xqm_container *source) {
    const unsigned count = pipeline_threads();
    if (source == nullptr || source->compressed == nullptr || count == 0) {
        return;
    }
    void *handles[kMostThreads] = {};
    unsigned made = 0;
    while (made < count && (handles[made] = copy_cipher(source->cipher)) != nullptr) {
        ++made;
    }
    // Without threads (a network source, no memory) the copy reads serially.
    if (made == count &&
        xqm_compressed_parallel(source->compressed, count, sector_cipher_compressed, handles,
                                release_cipher) == 0) {
        state_ = source->compressed;
        return;
    }
    for (unsigned i = 0; i < made; ++i) {
        release_cipher(handles[i]);
    }
}

copy_pipeline::~copy_pipeline() {
    if (state_ != nullptr) {
        xqm_compressed_parallel(state_, 0, nullptr, nullptr, nullptr);
    }
}
