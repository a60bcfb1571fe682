// Writing a new container from a source: validation of the source and the
// output, encryption into a salted or compressed output, and the read-back
// that proves the output before it is published.
#include "copy_internal.h"
#include "formats/container_internal.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/unique_fd.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/legacy_cipher.h"
#include "xqm/salted.h"
#include "xqm/secret.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Re-encrypts the plaintext view of a source into a new container, and lets it be published only
// after it has been reopened, unlocked and compared with the source. copy_with_password validates
// the request, locks the source and prepares the keys and the output record. encode_verified_copy
// then runs write_pass, end_output and read_back in that order over one copy_output, and
// finish_copy publishes or discards by the result. encrypt_plain_image opens an unlinked image as
// a container and joins the same path. A source that changes during the copy makes it fail.
constexpr char kPrivateOutputName[] = "private output";
constexpr char kCreationImageName[] = "private creation image";
constexpr uint32_t kKeyfileRevision = 8;
constexpr uint32_t kArgon2idRevision = 9;
// Given to an XChaCha20 request for a plain image that names no chunk size, because
// copy_with_password accepts that cipher only for a compressed output, which a chunk size of 0
// rules out.
constexpr uint32_t kDefaultChachaChunk = 16384;

bool same_identity(const struct stat &a, const struct stat &b) {
    // Two device nodes with different inodes can stand for one block device, so block devices are
    // compared by device number; anything else by filesystem and inode.
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
        return a.st_rdev == b.st_rdev;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool keyfile_protected(const xqm_container *container) {
    return container->compressed != nullptr &&
           xqm_compressed_keyfile_hint(container->compressed) != 0;
}

uint32_t source_revision(const xqm_container *container) {
    // 0 for a source without the compressed layer, which matches neither revision constant.
    return container->compressed != nullptr ? xqm_compressed_revision(container->compressed) : 0;
}

// Creates the compressed container on the output descriptor and sets up the
// output's data cipher from its key.
int create_compressed_output(const encode_arguments *a, int descriptor, uint64_t size) {
    const copy_profile &p = a->profile;
    copy_output *out = a->output;
    xqm_compressed *state = nullptr;
    int rc;
    // The keyfile wins over argon2id. Neither of these two calls is told the cipher, yet the key
    // is taken for p.cipher below, so both depend on copy_with_password letting them through with
    // AES-XTS only.
    if (p.keyfile_secret != nullptr) {
        rc = xqm_compressed_create_with_keyfile(descriptor, size, p.chunk_size, p.compression,
                                                a->password, p.keyfile_secret, &state,
                                                out->key_material);
    } else if (p.argon2id) {
        rc = xqm_compressed_create_argon2id(descriptor, size, p.chunk_size, p.compression,
                                            a->password, &state, out->key_material);
    } else {
        rc = xqm_compressed_create(descriptor, size, p.cipher, p.chunk_size, p.compression,
                                   a->password, &state, out->key_material);
    }
    if (rc != 0) {
        secure_memzero(out->key_material, sizeof out->key_material);
        return rc;
    }
    // From here close_copy_output closes the state, also when taking the key below fails.
    out->compressed = state;
    xqm_compressed_private_output(state);
    // One checkpoint per full transaction instead of one per 256 KiB written.
    xqm_compressed_batch_writes(state);
    return sector_cipher_take_key(&out->cipher, p.cipher, out->key_material);
}

// Encrypts one run of plaintext sectors in place for a salted output: sector 0
// under the system key, the others with the output cipher.
int encrypt_salted_run(copy_output *out, uint8_t *data, size_t length, uint64_t offset) {
    // The length must be a multiple of 512. The sector number is absolute, not relative to the
    // run: at offset 262144 with i = 512 it is 262656 / 512 = 513. Only the run at offset 0 meets
    // sector 0.
    for (size_t i = 0; i < length; i += XQM_SECTOR_SIZE) {
        const uint64_t sector = (offset + i) / XQM_SECTOR_SIZE;
        if (sector == 0) {
            crEncryptSectorSSE2(data + i, out->cipher.gamma);
            continue;
        }
        const int rc = sector_cipher_apply(&out->cipher, data + i, sector, nullptr, 1);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Opens a second descriptor on the written output for the read-back.
int reopen_output(const encode_arguments *a) {
    // A check descriptor from the caller comes first, then the in-place descriptor, then a fresh
    // read-only one. The first two are duplicated because the read-back closes what it gets, and
    // the originals must stay open.
    if (a->check >= 0) {
        return fcntl(a->check, F_DUPFD_CLOEXEC, 0);
    }
    if (a->record->in_place) {
        return fcntl(a->record->descriptor, F_DUPFD_CLOEXEC, 0);
    }
    return out_reopen(a->record);
}

// Proves the reopened output: it unlocks with the same credentials, its
// structure is recognised and it has the profile that was written.
int prove_output(const encode_arguments *a, xqm_container *check, uint32_t revision) {
    const copy_profile &p = a->profile;
    if (copy_cancelled(a->reader->cancellation)) {
        return -XQM_ECANCELED;
    }
    // The output was written with these very credentials, so a refusal here means bad output, not
    // a wrong password, and is reported as -XQM_EILSEQ.
    if (xqm_set_credentials_with_keyfile(check, a->password, p.keyfile_secret, p.cipher) != 0) {
        return -XQM_EILSEQ;
    }
    if (copy_cancelled(a->reader->cancellation)) {
        return -XQM_ECANCELED;
    }
    if (!check->sector0_valid) {
        return -XQM_EILSEQ;
    }
    // Cleared so that a failing probe can be told apart: a read error recorded by it is returned
    // as such, otherwise the structure was not recognised.
    check->read_error = 0;
    if (probe_handle(check, p.cipher != XQM_CIPHER_PLAINTEXT, nullptr, 0) != 0) {
        return check->read_error != 0 ? -static_cast<int>(check->read_error) : -XQM_EILSEQ;
    }
    check->unverified_unlock = false;
    const bool compressed = p.chunk_size != 0;
    bool matches = check->format == (compressed ? XQM_FORMAT_COMPRESSED : XQM_FORMAT_SALTED) &&
                   check->sector_count * XQM_SECTOR_SIZE == a->reader->image_size &&
                   check->cipher.id == p.cipher;
    // The clean or unclean state must equal the source's, which is why end_output ends the two
    // cases differently. The revision must be the one the output reported right after its
    // creation.
    if (matches && compressed) {
        const xqm_compressed *state = check->compressed;
        matches = state != nullptr && xqm_compressed_degraded(state) == 0 &&
                  (xqm_compressed_unclean(state) != 0) == a->unclean &&
                  xqm_compressed_chunk_size(state) == p.chunk_size &&
                  (xqm_compressed_enabled(state) != 0) == (p.compression != 0) &&
                  xqm_compressed_revision(state) == revision;
    }
    return matches ? 0 : -XQM_EILSEQ;
}

// The write pass: every 256 KiB of the source into the output. A new
// compressed output reads as zeros until it is written, so the source's
// windows without data are skipped; a salted output still gets their
// encrypted zeros, which are not read.
int write_pass(const encode_arguments *a, const data_windows &windows, uint8_t *data,
               uint64_t size) {
    copy_output *out = a->output;
    const int descriptor = a->record->descriptor;
    for (uint64_t done = 0; done < size;) {
        if (copy_cancelled(a->reader->cancellation)) {
            return -XQM_ECANCELED;
        }
        // A result above done means that the window at done holds no source data; next then gives
        // the offset where data resumes.
        const uint64_t upcoming = windows.next(done);
        if (out->compressed != nullptr && upcoming > done) {
            done = upcoming;
            if (a->progress != nullptr) {
                a->progress(a->phase, done, size, a->user_data);
            }
            continue;
        }
        // Only the last run may be shorter. For 614400 bytes the runs are 262144, 262144 and
        // 614400 - 524288 = 90112 bytes.
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(XQM_COPY_BUFFER_SIZE, size - done));
        int rc = 0;
        if (upcoming > done) {
            // The zeros must still be encrypted and written: untouched zero bytes in the file
            // would not decrypt to zeros under a real cipher.
            std::memset(data, 0, length);
        } else {
            rc = a->reader->read(a->reader->user, data, length, done);
        }
        if (rc == 0) {
            if (out->compressed != nullptr) {
                rc = xqm_compressed_write(out->compressed, sector_cipher_compressed, &out->cipher,
                                          data, length, done);
            } else {
                // Encrypts in place, so the buffer holds ciphertext afterwards; the next round
                // fills it anew before using it.
                rc = encrypt_salted_run(out, data, length, done);
                if (rc == 0) {
                    rc = xqm_pwrite_all(descriptor, data, length, done);
                }
            }
        }
        if (rc != 0) {
            return rc;
        }
        done += length;
        if (a->progress != nullptr) {
            a->progress(a->phase, done, size, a->user_data);
        }
    }
    return 0;
}

// Ends the written output: the trailer of a salted one; sector 0 once more and
// the end of the write session (or a checkpoint, for an unclean copy) of a
// compressed one; then a full flush. *expected becomes the output's length.
int end_output(const encode_arguments *a, uint8_t *data, uint64_t size, uint64_t *expected) {
    copy_output *out = a->output;
    const int descriptor = a->record->descriptor;
    int rc = 0;
    if (out->compressed == nullptr) {
        // The trailer lies directly behind the image, at offset size. It is written after every
        // sector, so an output cut short in write_pass has none.
        rc = xqm_pwrite_all(descriptor, out->salted_trailer, XQM_TRAILER_SIZE, size);
        if (rc != 0) {
            return rc;
        }
    }
    if (copy_cancelled(a->reader->cancellation)) {
        return -XQM_ECANCELED;
    }
    if (out->compressed != nullptr) {
        // write_pass skips the first window when the source has no data there, so this is the
        // write that puts sector 0 into the output in every case. The data buffer is only
        // borrowed.
        rc = a->reader->read(a->reader->user, data, XQM_SECTOR_SIZE, 0);
        if (rc == 0) {
            rc = xqm_compressed_write(out->compressed, sector_cipher_compressed, &out->cipher, data,
                                      XQM_SECTOR_SIZE, 0);
        }
        if (rc == 0) {
            // An unclean source gets a checkpoint without the end of the session, so its copy
            // stays unclean too, as prove_output demands.
            rc = a->unclean ? xqm_compressed_sync(out->compressed)
                            : xqm_compressed_finish(out->compressed);
        }
        if (rc != 0) {
            return rc;
        }
        // The length of a compressed output depends on its contents and is known only after the
        // last write above; read_back expects exactly this length.
        struct stat st {};
        if (fstat(descriptor, &st) != 0) {
            return -bv_last_error();
        }
        *expected = static_cast<uint64_t>(st.st_size);
    }
    // Must come before read_back, whose comparison is meant to see what reached the storage.
    if (xqm_platform_sync(descriptor) != 0) {
        return -bv_last_error();
    }
    return 0;
}

// The read-back: reopen, prove, then compare every 256 KiB with the source.
int read_back(const encode_arguments *a, const data_windows &source_windows, uint8_t *source_data,
              uint8_t *output_data, uint64_t size, uint64_t expected, uint32_t revision) {
    bv_unique_fd descriptor(reopen_output(a));
    if (!descriptor) {
        return -bv_last_error();
    }
    struct stat reopened {};
    struct stat written {};
    if (fstat(descriptor.get(), &reopened) != 0 || fstat(a->record->descriptor, &written) != 0) {
        return -bv_last_error();
    }
    // The reopened file must be the one written and have its full length. For a salted output that
    // is the image plus the trailer: 1048576 + 4096 = 1052672 bytes.
    if (!same_identity(reopened, written) || !S_ISREG(reopened.st_mode) ||
        static_cast<uint64_t>(reopened.st_size) != expected) {
        return -XQM_ESTALE;
    }
    *a->written = reopened;
    // The comparison must read the storage, not the pages just written.
    xqm_platform_nocache(descriptor.get());
    // An in-place or anonymous output has no temporary name to open it under, so a fixed label is
    // passed instead.
    const bool unnamed = a->record->in_place || a->check >= 0 || a->record->anonymous;
    xqm_container *check = nullptr;
    // The descriptor now belongs to open_context. Once it succeeds, the function must not return
    // early: every later failure only sets rc, so that xqm_close is reached.
    int rc = open_context(std::move(descriptor),
                          unnamed ? kPrivateOutputName : a->record->temporary_name, true,
                          a->profile.keyfile_secret != nullptr, &check);
    if (rc != 0) {
        return -XQM_EILSEQ;
    }
    rc = prove_output(a, check, revision);
    if (rc == 0 && a->progress != nullptr) {
        a->progress(XQM_PHASE_VERIFYING, 0, size, a->user_data);
    }
    // Where neither the source nor the output holds data, both read as zeros:
    // the windows that either reaches are read and compared.
    const copy_source_reader output_reader = container_reader(check);
    data_windows output_windows(XQM_COPY_BUFFER_SIZE);
    if (rc == 0) {
        rc = output_windows.list(&output_reader);
    }
    for (uint64_t done = 0; rc == 0 && done < size;) {
        if (copy_cancelled(a->reader->cancellation)) {
            rc = -XQM_ECANCELED;
            break;
        }
        const uint64_t source_next = source_windows.next(done);
        const uint64_t output_next = output_windows.next(done);
        // A window is skipped only when both sides lack data there. With done at 262144, source
        // data next at 786432 and output data next at 524288, the loop goes on at 524288.
        if (std::min(source_next, output_next) > done) {
            done = std::min(source_next, output_next);
            if (a->progress != nullptr) {
                a->progress(XQM_PHASE_VERIFYING, done, size, a->user_data);
            }
            continue;
        }
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(XQM_COPY_BUFFER_SIZE, size - done));
        // The output has data where the source has none: it must then decrypt to zeros.
        if (source_next > done) {
            std::memset(source_data, 0, length);
        } else {
            rc = a->reader->read(a->reader->user, source_data, length, done);
        }
        if (rc == 0) {
            rc = read_copy_chunk(check, output_data, length, done);
        }
        if (rc == 0 && std::memcmp(source_data, output_data, length) != 0) {
            rc = -XQM_EILSEQ;
        }
        // In a salted output the image offset is also the file offset, so the pages just compared
        // can be dropped from the cache by it. A compressed output has no such direct mapping.
        if (rc == 0 && check->compressed == nullptr) {
            xqm_platform_drop_cache(check->descriptor, done, length);
        }
        if (rc == 0) {
            done += length;
            if (a->progress != nullptr) {
                a->progress(XQM_PHASE_VERIFYING, done, size, a->user_data);
            }
        }
    }
    xqm_close(check);
    return rc;
}

}  // namespace

copy_output *open_copy_output(uint32_t cipher, const uint8_t *gamma) {
    // Secret memory comes zeroed, so compressed starts as null and close_copy_output works at any
    // later point. The caller owns the result and must release it there, not with free.
    auto *out = static_cast<copy_output *>(xqm_secret_alloc(sizeof(copy_output)));
    if (out == nullptr) {
        return nullptr;
    }
    out->cipher.id = cipher;
    out->cipher.legacy.id = XQM_CIPHER_AUTOMATIC;
    // This gamma encrypts sector 0 of a salted output; without one it stays all zero.
    if (gamma != nullptr) {
        std::memcpy(out->cipher.gamma, gamma, sizeof out->cipher.gamma);
    }
    return out;
}

void close_copy_output(copy_output *output) {
    if (output == nullptr) {
        return;
    }
    sector_cipher_forget(&output->cipher);
    secure_memzero(output->key_material, sizeof output->key_material);
    // The state must be closed before the block that holds its pointer is unmapped.
    xqm_compressed_close(output->compressed);
    output->compressed = nullptr;
    xqm_secret_free(output, sizeof(copy_output));
}

// Needs an open record and, for a salted output, a trailer and cipher key already prepared in the
// copy_output; a compressed one gets its key here. It neither publishes nor closes anything: on
// failure the caller discards the record.
int encode_verified_copy(const encode_arguments *a) {
    const uint64_t size = a->reader->image_size;
    const bool compressed = a->profile.chunk_size != 0;
    uint64_t expected = size + (compressed ? 0 : XQM_TRAILER_SIZE);
    const int descriptor = a->record->descriptor;
    // Does not wait: a lock held through another open of the file fails the copy at once.
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        return -bv_last_error();
    }
    int rc;
    if (compressed) {
        rc = create_compressed_output(a, descriptor, size);
    } else {
        // The space for image and trailer is claimed before any encryption, so a full disk shows
        // up here and not late in the copy.
        rc = xqm_platform_reserve(descriptor, expected);
        if (rc != 0) {
            // Where the filesystem cannot preallocate, the length is set alone.
            rc = errno == EOPNOTSUPP && ftruncate(descriptor, static_cast<off_t>(expected)) == 0
                     ? 0
                     : -bv_last_error();
        }
    }
    if (rc != 0) {
        return rc;
    }
    const uint32_t revision = compressed ? xqm_compressed_revision(a->output->compressed) : 0;
    // Both buffers hold plaintext and are wiped on every return. The write pass needs only the
    // first; the read-back holds source and output side by side.
    xqm_wiped_buffer first(XQM_COPY_BUFFER_SIZE);
    xqm_wiped_buffer second(XQM_COPY_BUFFER_SIZE);
    if (first.data == nullptr || second.data == nullptr) {
        return -XQM_ENOMEM;
    }
    // Both passes skip what the source's runs, listed before either reads,
    // do not reach.
    data_windows source_windows(XQM_COPY_BUFFER_SIZE);
    rc = source_windows.list(a->reader);
    if (rc != 0) {
        return rc;
    }
    if (a->progress != nullptr) {
        a->progress(a->phase, 0, size, a->user_data);
    }
    rc = write_pass(a, source_windows, first.data, size);
    if (rc == 0) {
        rc = end_output(a, first.data, size, &expected);
    }
    if (rc == 0) {
        rc = read_back(a, source_windows, first.data, second.data, size, expected, revision);
    }
    return rc;
}

// Cheap checks of the request come first, then the source's lock and a fresh verification, then
// keys, and the output last, so a refused request creates no file. Returns 0 or a negative code;
// the source handle stays the caller's.
int copy_with_password(const copy_request *request) {
    xqm_container *source = request->source;
    const copy_profile &profile = request->profile;
    const uint8_t *keyfile = profile.keyfile_secret;
    if (source == nullptr) {
        return -XQM_EINVAL;
    }
    // The source's read error then tells its caller whether a failure of this
    // copy was the source's (xqm_container_read_error).
    source->read_error = 0;
    // A keyfile-protected source must be what it claims to be.
    if (keyfile_protected(source)) {
        if (source_revision(source) != kKeyfileRevision) {
            return -XQM_ENOTRECOVERABLE;
        }
        // A protected source without a keyfile is refused further down anyway; testing here gives
        // a degraded one -XQM_ENOTRECOVERABLE instead of -XQM_ENOTSUP.
        if (keyfile == nullptr && xqm_compressed_degraded(source->compressed) != 0) {
            return -XQM_ENOTRECOVERABLE;
        }
    }
    if (source->network != nullptr) {
        return -XQM_ENOTSUP;
    }
    const bool compressed = profile.chunk_size != 0;
    if (keyfile != nullptr && (profile.cipher != XQM_CIPHER_AES_XTS || !compressed)) {
        return -XQM_ENOTSUP;
    }
    // A copy may not silently drop the keyfile protection of its source.
    if (keyfile == nullptr && keyfile_protected(source)) {
        return -XQM_ENOTSUP;
    }
    // The source must be opened read-only, unlocked and have a confirmed sector 0, and the new
    // password must not be empty.
    if (!source->read_only || !source->unlocked || !source->sector0_valid ||
        source->sector0_unconfirmed || request->password == nullptr ||
        request->password[0] == '\0') {
        return -XQM_EINVAL;
    }
    if (request->output < 0 &&
        (request->output_path == nullptr || request->output_path[0] == '\0')) {
        return -XQM_EINVAL;
    }
    // XChaCha20 needs the compressed layout: encrypt_salted_run passes no nonce to the cipher.
    if (xqm_cipher_supported(profile.cipher) == 0 ||
        (profile.cipher == XQM_CIPHER_XCHACHA20 && !compressed)) {
        return -XQM_EINVAL;
    }
    if (request->plain_image ? source->cipher.id != XQM_CIPHER_PLAINTEXT
                             : (source->cipher.id != XQM_CIPHER_PLAINTEXT &&
                                xqm_cipher_supported(source->cipher.id) == 0)) {
        return -XQM_EINVAL;
    }
    // The copy works in whole sectors: an image of 1000 bytes would leave 488 bytes outside its
    // one full sector.
    if (source->unverified_unlock || source->image_size % XQM_SECTOR_SIZE != 0) {
        return -XQM_EINVAL;
    }
    copy_profile used = profile;
    // Argon2id carries over: a revision 9 source gives an Argon2id output even when the request
    // does not ask for it, provided the output is compressed AES-XTS without a keyfile. In other
    // profiles the wish is ignored.
    used.argon2id = profile.cipher == XQM_CIPHER_AES_XTS && keyfile == nullptr && compressed &&
                    (profile.argon2id || source_revision(source) == kArgon2idRevision);
    if (copy_cancelled(source->cancellation)) {
        return -XQM_ECANCELED;
    }
    // The limit counts bytes, not characters.
    if (std::strlen(request->password) > xqm_rekey_password_limit(profile.cipher)) {
        return -XQM_E2BIG;
    }
    int rc;
    if (request->output < 0) {
        // A plain image is opened under a fixed label, not a path, so it has no marker to look
        // for.
        if (!request->plain_image && (rc = rekey_source_marker(source->path)) != 0) {
            return rc;
        }
        if ((rc = rekey_source_marker(request->output_path)) != 0) {
            return rc;
        }
    }
    struct stat before {};
    if (fstat(source->descriptor, &before) != 0) {
        return -bv_last_error();
    }
    if (!S_ISREG(before.st_mode)) {
        return -XQM_EINVAL;
    }
    if (xqm_platform_local_storage(source->descriptor) != 0) {
        return -bv_last_error();
    }
    if (flock(source->descriptor, LOCK_EX | LOCK_NB) != 0) {
        // A failed conversion may have dropped the shared lock too: the handle
        // must not be used as if it still had one.
        const int code = errno;
        // errno was saved first because the close can overwrite it. The handle itself remains
        // allocated, and its owner must still close it.
        forget_user_key(source);
        source->sector0_valid = false;
        close(source->descriptor);
        source->descriptor = -1;
        return code == EWOULDBLOCK ? -XQM_EBUSY : -bv_error_from_errno(code);
    }
    // Repeated under the exclusive lock, since the file may have changed after it was unlocked. 3
    // stands for a failed read; any other non-zero result is refused as -XQM_EACCES.
    rc = xqm_verify_credentials(source, nullptr, 0);
    if (rc == 3) {
        return source->read_error != 0 ? -static_cast<int>(source->read_error) : -XQM_EIO;
    }
    if (rc != 0) {
        return -XQM_EACCES;
    }
    const bool unclean =
        source->compressed != nullptr && xqm_compressed_unclean(source->compressed) != 0;
    // The salted layout has no unclean state to carry over, so only a compressed output can take
    // such a source.
    if (unclean && !compressed) {
        return -XQM_ESTALE;
    }
    const uint64_t size = source->sector_count * XQM_SECTOR_SIZE;
    // The limit is 2^63 - 4097: with the 4096-byte trailer the file ends at 2^63 - 1, the largest
    // signed 64-bit offset.
    if (!compressed && size > 0x7FFFFFFFFFFFEFFFull) {
        return -XQM_EFBIG;
    }
    // Taken again now that the lock is held: this is the version that the checks after the copy
    // compare with.
    if (fstat(source->descriptor, &before) != 0) {
        return -bv_last_error();
    }

    // From here on every return must go through close_copy_output.
    copy_output *output = open_copy_output(profile.cipher, source->cipher.gamma);
    if (output == nullptr) {
        return -XQM_ENOMEM;
    }
    // A salted output's key is derived before its file exists. A compressed one needs the
    // descriptor and gets its key in create_compressed_output.
    if (!compressed) {
        rc = xqm_salted_header_create(output->salted_trailer, size, profile.cipher,
                                      request->password, output->key_material);
        if (rc == 0) {
            rc = sector_cipher_take_key(&output->cipher, profile.cipher, output->key_material);
        }
        if (rc != 0) {
            close_copy_output(output);
            return rc;
        }
    }
    if (copy_cancelled(source->cancellation)) {
        close_copy_output(output);
        return -XQM_ECANCELED;
    }
    const xqm_output_source publish_source{source->descriptor, false, true, source->cancellation};
    xqm_output record{};
    out_clear(&record);
    if (request->output < 0) {
        rc = out_open_kind(&publish_source, request->output_path, 0600, true, &record);
    } else {
        struct stat st {};
        // A supplied descriptor must allow reading too, as the read-back uses a duplicate of it,
        // and must not append, since appending can override the offsets of positioned writes. The
        // file must be empty, closed to group and others, have at most one name and not be the
        // source.
        const int flags = fcntl(request->output, F_GETFL);
        if (flags < 0 || fstat(request->output, &st) != 0) {
            rc = -bv_last_error();
        } else if ((flags & O_ACCMODE) != O_RDWR || (flags & O_APPEND) != 0 ||
                   !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_size != 0 ||
                   st.st_nlink > 1 || same_identity(st, before)) {
            rc = -XQM_EINVAL;
        } else if (xqm_platform_local_storage(request->output) != 0) {
            rc = -bv_last_error();
        } else {
            // The record closes its descriptor when it finishes, so it gets a duplicate and the
            // caller keeps the original.
            const int duplicate = fcntl(request->output, F_DUPFD_CLOEXEC, 0);
            if (duplicate < 0) {
                rc = -bv_last_error();
            } else {
                out_set_in_place(&record, duplicate);
                rc = 0;
            }
        }
    }
    if (rc != 0) {
        close_copy_output(output);
        return rc;
    }

    struct stat written {};
    const copy_source_reader reader = container_reader(source);
    const encode_arguments arguments{
        &reader,
        output,
        request->password,
        used,
        unclean,
        &record,
        -1,
        &written,
        request->plain_image ? XQM_PHASE_INITIALIZING : XQM_PHASE_REENCODING,
        request->progress,
        request->user_data,
    };
    {
        const copy_pipeline pipeline(source);
        rc = encode_verified_copy(&arguments);
    }
    if (rc == 0) {
        // Catches a write to the source during the copy by its size and times, even if both passes
        // happened to read the same bytes.
        struct stat after {};
        if (fstat(source->descriptor, &after) != 0) {
            rc = -bv_last_error();
        } else if (!same_file_version(&before, &after)) {
            rc = -XQM_ESTALE;
        }
    }
    if (rc == 0 && request->output < 0 && !request->plain_image) {
        struct stat named {};
        // The descriptor can be unchanged while the path already names another file, for example
        // after a rename over it.
        if (stat(source->path, &named) != 0 || !same_file_version(&before, &named)) {
            rc = -XQM_ESTALE;
        } else {
            rc = rekey_source_marker(source->path);
        }
    }
    if (rc == 0 && request->output < 0) {
        // A marker may have appeared during the copy. checked_output then confirms that the path
        // still leads to the file read_back recorded in written.
        rc = rekey_source_marker(request->output_path);
        if (rc == 0) {
            rc = checked_output(request->output_path, &record, &written);
        }
    }
    if (rc == 0 && copy_cancelled(source->cancellation)) {
        rc = -XQM_ECANCELED;
    }
    // Called on failure too: with a non-zero rc it discards the output and returns the final
    // result.
    rc = finish_copy(&publish_source,
                     request->output < 0 ? request->output_path : kPrivateOutputName, &record, rc,
                     request->progress, request->user_data);
    close_copy_output(output);
    return rc;
}

// Encrypts a raw image given as a read-only descriptor of an unlinked file. The caller keeps that
// descriptor; a duplicate is used and closed here. Without a keyfile, a system key must be loaded
// beforehand.
int encrypt_plain_image(int image, const copy_request *request, const volatile int *cancellation) {
    const bool keyfile = request->profile.keyfile_secret != nullptr;
    if (!keyfile && xqm_system_key_loaded() == 0) {
        return -XQM_EINVAL;
    }
    struct stat st {};
    const int flags = fcntl(image, F_GETFL);
    // A link count of 0 means that no path leads to the plaintext any more.
    if (flags < 0 || fstat(image, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0 ||
        (flags & O_ACCMODE) != O_RDONLY) {
        return -XQM_EINVAL;
    }
    // With a supplied output descriptor the image must be closed to group and others; with an
    // output path it must belong to the effective user.
    if (request->output >= 0 ? (st.st_mode & 077) != 0 : st.st_uid != geteuid()) {
        return -XQM_EINVAL;
    }
    copy_request copy = *request;
    if (copy.profile.cipher == XQM_CIPHER_XCHACHA20 && copy.profile.chunk_size == 0) {
        copy.profile.chunk_size = kDefaultChachaChunk;
    }
    bv_unique_fd duplicate(fcntl(image, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) {
        return -bv_last_error();
    }
    xqm_container *source = nullptr;
    int rc = open_context(std::move(duplicate), kCreationImageName, true, keyfile, &source);
    if (rc != 0) {
        return rc;
    }
    source->cancellation = cancellation;
    // Only an image recognised as clear is accepted; an encrypted or unknown one would otherwise
    // be wrapped a second time.
    if (xqm_try_plaintext(source) != 0 || source->format != XQM_FORMAT_CLEAR) {
        xqm_close(source);
        return -XQM_EINVAL;
    }
    copy.source = source;
    // Makes copy_with_password require a plaintext source and leave out the checks on the source's
    // path.
    copy.plain_image = true;
    rc = copy_with_password(&copy);
    xqm_close(source);
    return rc;
}
