// The compressed family's operations on the handle (format 7): unlocking,
// sector I/O through the compressed layer under the handle's sector cipher,
// syncs and write sessions.
#include "compressed_internal.h"
#include "container_internal.h"
#include "format_ops.h"
#include "platform/errors.h"
#include "platform/process_info.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/secret.h"
#include "xqm/system_key.h"

#include <algorithm>
#include <cstring>

namespace {

// Connects the compressed layer to the common handle through one table of functions. An unlock
// derives the key material, completes the handle's cipher and keeps a decrypted copy of sector 0;
// reads and writes are refused until it has set unlocked. After that each read and write passes
// sector_cipher_compressed and the handle's cipher down, while pool threads work with copies of
// that cipher. Writes keep the sector 0 copy in step, and write failures stay on the handle so
// that later syncs report them.
constexpr unsigned kMostThreads = 6;

// At most six threads, and one of the processors this process may run on
// left for the calling thread.
unsigned worker_threads() {
    const unsigned cores = bv_usable_processors();
    // One or two processors give 0, which compressed_start_threads turns into -XQM_ENOTSUP; 4
    // processors give 3 threads, and 7 or more give 6.
    return cores > 2 ? std::min(kMostThreads, cores - 1) : 0;
}

// Has the void pointer signature that cmp_pool_start takes as its release function. It also frees
// copies that never reached a pool.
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
    // The byte copy brought along the pointer to the source's AES state. It is cleared before
    // xqm_aes_copy can fail, since release_cipher would otherwise act on a state that the source
    // still uses.
    cipher->aes = nullptr;
    if (from.aes != nullptr && xqm_aes_copy(from.aes, &cipher->aes) != 0) {
        release_cipher(cipher);
        return nullptr;
    }
    return cipher;
}

int compressed_unlock(xqm_container *container, const char *password, const uint8_t *keyfile_secret,
                      uint32_t cipher) {
    xqm_compressed *state = container->compressed;
    // A writable handle with an embedded session open keeps its keys: the steps below would drop
    // them in the middle of the session.
    if (!container->read_only && container->unlocked &&
        xqm_compressed_embedded_session(state) != 0) {
        return -XQM_EBUSY;
    }
    // Earlier writes are synced while the old keys are still in place. If that fails, the unlock
    // ends here and the handle keeps those keys.
    if (container->written) {
        const int rc = xqm_sync(container);
        if (rc != 0) {
            return rc;
        }
    }
    forget_user_key(container);
    container->sector0_valid = false;
    container->sector0_damaged = false;
    // Must come before the unlock, which is where damaged root nodes are either refused or passed
    // over.
    if (container->past_damage_allowed) {
        (void)xqm_compressed_allow_damaged_roots(state);
    }
    uint64_t size = 0;
    uint32_t named = XQM_CIPHER_AUTOMATIC;
    int rc = xqm_compressed_unlock_with_keyfile(state, password, keyfile_secret,
                                                container->key_material, &size, &named);
    if (rc != 0) {
        secure_memzero(container->key_material, sizeof(container->key_material));
        // What the failure's text names.
        container->sector0_damaged = rc == -XQM_EILSEQ && state->sector0_damaged;
        return rc;
    }
    container->image_size = size;
    container->named_cipher = named;
    if (keyfile_secret == nullptr && container->system_key_deferred) {
        // The open took the slots for a keyfile container and skipped the
        // system key; a password opened a password slot after all.
        if (xqm_system_key_loaded() == 0) {
            secure_memzero(container->key_material, sizeof(container->key_material));
            return -XQM_ENOENT;
        }
        xqm_system_key_gamma(container->cipher.gamma);
    }
    if (container->network != nullptr && xqm_compressed_network_profile(state) == 0) {
        secure_memzero(container->key_material, sizeof(container->key_material));
        return -XQM_EPROTONOSUPPORT;
    }
    container->sector_count = size / XQM_SECTOR_SIZE;
    // A cipher named by the caller is only compared with the header's, never used in its place;
    // XQM_CIPHER_AUTOMATIC accepts whatever the header names.
    if (cipher != XQM_CIPHER_AUTOMATIC && cipher != named) {
        forget_user_key(container);
        return -XQM_EINVAL;
    }
    rc = take_salted_key(container, named);
    if (rc != 0) {
        forget_user_key(container);
        return rc;
    }
    // The read of sector 0 below already decrypts with this cipher, so its id, gamma and salted
    // key have to be complete by now.
    container->cipher.id = named;
    rc = xqm_compressed_read(state, sector_cipher_compressed, &container->cipher,
                             container->sector0, XQM_SECTOR_SIZE, 0);
    // The second attempt needs four things together: no keyfile, an implausible sector 0, a loaded
    // system key, and that key not being the built-in one. Otherwise the same gamma would be tried
    // again or there would be no reason to doubt the first.
    if (rc == 0 && keyfile_secret == nullptr &&
        !(sector0_plausible(container->sector0, container->sector_count, true) ||
          xqm_system_key_loaded() == 0 || xqm_system_key_is_builtin() != 0)) {
        // Sector 0 may have been written under the built-in key.
        uint8_t kept[XQM_SSE2_GAMMA_SIZE];
        std::memcpy(kept, container->cipher.gamma, sizeof(kept));
        xqm_builtin_system_key_gamma(container->cipher.gamma);
        rc = xqm_compressed_read(state, sector_cipher_compressed, &container->cipher,
                                 container->sector0, XQM_SECTOR_SIZE, 0);
        // Neither key gave a plausible sector, so the loaded key's gamma returns. The sector is
        // read once more because the buffer still holds the bytes decrypted under the built-in
        // key.
        if (rc == 0 && !sector0_plausible(container->sector0, container->sector_count, true)) {
            std::memcpy(container->cipher.gamma, kept, sizeof(kept));
            rc = xqm_compressed_read(state, sector_cipher_compressed, &container->cipher,
                                     container->sector0, XQM_SECTOR_SIZE, 0);
        }
        secure_memzero(kept, sizeof(kept));
    }
    if (rc == -XQM_EILSEQ && container->past_damage_allowed) {
        // The credentials are proven by the header; the image goes on without
        // its first sector, whose reads keep failing as damaged.
        keep_read_error(container, rc);
        secure_memzero(container->sector0, XQM_SECTOR_SIZE);
        container->sector0_damaged = true;
        // sector0_valid stays false on this path, which tells the wiped buffer apart from a sector
        // that was read.
        container->unlocked = true;
        return 0;
    }
    if (rc != 0) {
        keep_read_error(container, rc);
        forget_user_key(container);
        secure_memzero(container->sector0, XQM_SECTOR_SIZE);
        // What the failure's text names.
        container->sector0_damaged = rc == -XQM_EILSEQ;
        return rc;
    }
    container->unlocked = true;
    container->sector0_valid = true;
    return 0;
}

// Returns the full length or a negative error, never a short count.
int64_t compressed_read_bytes(xqm_container *container, uint8_t *out, size_t length,
                              uint64_t offset) {
    if (!container->unlocked) {
        return -XQM_EACCES;
    }
    const int rc = xqm_compressed_read(container->compressed, sector_cipher_compressed,
                                       &container->cipher, out, length, offset);
    if (rc != 0) {
        keep_read_error(container, rc);
        return rc;
    }
    return static_cast<int64_t>(length);
}

// Turns the byte count into 0 or an error. A count that is neither negative nor a whole sector
// becomes -XQM_EIO.
int compressed_read_sector(xqm_container *container, uint64_t number, uint8_t *out) {
    const int64_t n =
        compressed_read_bytes(container, out, XQM_SECTOR_SIZE, number * XQM_SECTOR_SIZE);
    return n == static_cast<int64_t>(XQM_SECTOR_SIZE) ? 0
                                                      : (n < 0 ? static_cast<int>(n) : -XQM_EIO);
}

int64_t compressed_write_bytes(xqm_container *container, const uint8_t *in, size_t length,
                               uint64_t offset) {
    if (!container->unlocked) {
        return -XQM_EACCES;
    }
    const int rc = xqm_compressed_write(container->compressed, sector_cipher_compressed,
                                        &container->cipher, in, length, offset);
    // Asked after successful writes too, so that an error the compressed layer has recorded
    // reaches the handle whatever this call returned.
    keep_sticky(container, xqm_compressed_write_error(container->compressed));
    if (rc != 0) {
        // After a failed write the copy of sector 0 may no longer match what reads return, so it
        // is fetched again.
        if (offset < XQM_SECTOR_SIZE) {
            reload_compressed_sector0(container);
        }
        return rc;
    }
    // An empty write leaves the flag alone and so causes no sync at the next unlock.
    if (length != 0) {
        container->written = true;
    }
    if (offset < XQM_SECTOR_SIZE) {
        // Only the part inside the first sector goes into the copy: with 512-byte sectors, 4096
        // bytes written at offset 100 update 412 bytes of it.
        const size_t piece = std::min(length, XQM_SECTOR_SIZE - static_cast<size_t>(offset));
        std::memcpy(container->sector0 + offset, in, piece);
    }
    return static_cast<int64_t>(length);
}

int compressed_write_sector(xqm_container *container, uint64_t number, const uint8_t *in) {
    const int64_t n =
        compressed_write_bytes(container, in, XQM_SECTOR_SIZE, number * XQM_SECTOR_SIZE);
    return n == static_cast<int64_t>(XQM_SECTOR_SIZE) ? 0
                                                      : (n < 0 ? static_cast<int>(n) : -XQM_EIO);
}

int compressed_sync(xqm_container *container) {
    // Once a write or sync has failed, later syncs repeat that error without trying again, so a
    // caller cannot mistake a later sync for success.
    if (container->sticky_error != 0) {
        return -static_cast<int>(container->sticky_error);
    }
    const int rc = xqm_compressed_sync(container->compressed);
    // A failed sync may have lost writes that the sector 0 copy already shows, so the copy is read
    // back. On a read-only handle there are none to lose.
    if (rc != 0 && !container->read_only) {
        keep_sticky(container, rc);
        reload_compressed_sector0(container);
    }
    return rc;
}

int compressed_batch_writes(xqm_container *container) {
    const int rc = xqm_compressed_begin_write(container->compressed);
    if (rc != 0) {
        return rc;
    }
    xqm_compressed_batch_writes(container->compressed);
    // Batched writes of whole chunks are built on threads; without them they
    // are built here. The same threads decode reads made outside a
    // transaction, a window ahead of a sequential reader; every write and
    // checkpoint empties that window.
    if (container->compressed->pool == nullptr) {
        // The result can be ignored, as batching is already on and works without a pool.
        compressed_start_threads(container, true);
    }
    return 0;
}

int compressed_finish(xqm_container *container) {
    // Tested before the lock state, so that finishing a locked container without a session
    // succeeds.
    if (container->read_only || xqm_compressed_embedded_session(container->compressed) == 0) {
        return 0;
    }
    if (!container->unlocked) {
        return -XQM_EACCES;
    }
    const int rc = xqm_compressed_finish(container->compressed);
    if (rc != 0) {
        keep_sticky(container, rc);
    }
    return rc;
}

}  // namespace

// The entries are matched to the members of format_ops by position. The last three share one
// signature, so the compiler would not notice if they were swapped.
const format_ops compressed_format_ops = {
    compressed_unlock,       compressed_read_sector, compressed_read_bytes,
    compressed_write_sector, compressed_write_bytes, compressed_sync,
    compressed_batch_writes, compressed_finish,
};

// Gives each thread a cipher copy of its own, as the threads transform sectors at the same time.
// Either the full count starts or none does.
int compressed_start_threads(xqm_container *container, bool reads) {
    const unsigned count = worker_threads();
    if (container == nullptr || container->compressed == nullptr || count == 0) {
        return -XQM_ENOTSUP;
    }
    void *handles[kMostThreads] = {};
    unsigned made = 0;
    while (made < count && (handles[made] = copy_cipher(container->cipher)) != nullptr) {
        ++made;
    }
    int rc = made == count ? cmp_pool_start(container->compressed, count, sector_cipher_compressed,
                                            handles, release_cipher, reads)
                           : -XQM_ENOMEM;
    // The pool owns the copies only once it has started; on failure those made so far are released
    // here.
    if (rc != 0) {
        for (unsigned i = 0; i < made; ++i) {
            release_cipher(handles[i]);
        }
    }
    return rc;
}

int xqm_read_ahead(xqm_container *container) {
    if (container == nullptr || !container->unlocked) {
        return -XQM_EINVAL;
    }
    if (container->compressed == nullptr) {
        return -XQM_ENOTSUP;
    }
    // A pool that already runs counts as success, so repeated calls start no second one.
    return container->compressed->pool != nullptr ? 0 : compressed_start_threads(container, true);
}

int reload_compressed_sector0(xqm_container *container) {
    // Read into a separate buffer first: a failure clears sector0_valid but leaves the old bytes
    // of the copy in place.
    xqm_wiped_array<XQM_SECTOR_SIZE> sector;
    const int rc = xqm_compressed_read(container->compressed, sector_cipher_compressed,
                                       &container->cipher, sector.bytes, XQM_SECTOR_SIZE, 0);
    container->sector0_valid = rc == 0;
    if (rc == 0) {
        std::memcpy(container->sector0, sector.bytes, XQM_SECTOR_SIZE);
    }
    return rc;
}

int verify_container_records(xqm_container *container) {
    // Handles of other formats have no such records and pass.
    if (container->compressed == nullptr) {
        return 0;
    }
    const int rc = xqm_compressed_verify_records(container->compressed);
    if (rc != 0) {
        keep_read_error(container, rc);
    }
    return rc;
}
