// The whole-container copies as the engine calls them: each fixes the output
// profile of its operation and hands over to the shared copy, plus the network
// snapshot and the verified import, which read their source differently.
#include "copy_internal.h"
#include "formats/container_internal.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "xqm/block_io.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/kdf.h"
#include "xqm/salted.h"
#include "xqm/secret.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

// Checks the arguments of each whole-container operation, fills a zeroed copy_request with the
// profile its output is to have, and hands it on: a container source goes to copy_with_password, a
// plain image to encrypt_plain_image. A profile field that an operation leaves alone keeps its
// zero, which stands for salted output, no compression, no Argon2id or no key file. The network
// snapshot and the verified import build no request: the first copies a remote file's bytes as
// they are in two passes, the second calls encode_verified_copy itself. Once either has set up its
// output record, errors travel in rc to one closing call instead of returning early.
constexpr uint32_t kArgon2idRevision = 9;
constexpr uint32_t kImportChunkSize = 16384;
// A remote file below this size is refused before the output is opened, so that refusal leaves
// nothing to finish or remove.
constexpr uint64_t kSnapshotMinimum = 8192;
constexpr size_t kImportPasswordLimit = XQM_PASSWORD_MAX;

// Zero is the one value refused, because in a copy_profile it selects salted output, while the
// operations that ask here write chunked output. Any other number goes into the profile unchanged.
bool valid_chunk(uint32_t chunk_size) {
    return chunk_size != 0;
}

// Folds a caller's value to the 0 or 1 that copy_profile knows: 6 becomes 1.
uint32_t compression_flag(uint32_t compression) {
    return compression != 0 ? 1 : 0;
}

// The profile comes back zeroed, so the calling operation has to set at least the cipher before it
// hands the request on.
copy_request container_request(xqm_container *source, const char *password, const char *output_path,
                               xqm_copy_progress progress, void *user_data) {
    copy_request request{};
    request.source = source;
    request.plain_image = false;
    request.password = password;
    request.output_path = output_path;
    // The zeroed request would name descriptor 0, which is a valid one, so having no caller's
    // descriptor must be written as -1. xqm_convert_into replaces it afterwards.
    request.output = -1;
    request.progress = progress;
    request.user_data = user_data;
    return request;
}

// The source stays null here, because encrypt_plain_image opens the image as a container source.
// An output of -1 leaves the path to name the output.
copy_request image_request(const char *password, const char *output_path, int output,
                           xqm_copy_progress progress, void *user_data) {
    copy_request request{};
    request.plain_image = true;
    request.password = password;
    request.output_path = output_path;
    request.output = output;
    request.progress = progress;
    request.user_data = user_data;
    return request;
}

// One block device can be reached through several nodes, so two of them are compared by the device
// they stand for: nodes with inodes 12 and 40 but equal st_rdev count as the same. Anything else,
// including a block device against a regular file, is compared by filesystem and inode.
bool same_identity(const struct stat &a, const struct stat &b) {
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
        return a.st_rdev == b.st_rdev;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A conversion's new profile: the cipher asked for (automatic keeps the
// source's), its chunk size and compression.
void set_conversion_profile(copy_request &request, const xqm_container *source, uint32_t cipher,
                            uint32_t chunk_size, uint32_t compression) {
    // Besides the cipher, this decides the key derivation. Asking explicitly for the cipher that
    // the source already has is therefore not the same as automatic: both keep the cipher, but
    // only the explicit choice sets argon2id.
    const bool keep = cipher == XQM_CIPHER_AUTOMATIC;
    request.profile.cipher = keep ? source->cipher.id : cipher;
    // Zero is allowed here, unlike in the operations that call valid_chunk, and makes the
    // converted container a salted one.
    request.profile.chunk_size = chunk_size;
    request.profile.compression = compression_flag(compression);
    // An explicit choice of AES gets the newest derivation.
    request.profile.argon2id = !keep;
}

}  // namespace

// Carries the source's layout over to the new password. A source without compressed state leaves
// chunk_size at 0, so its copy is salted; otherwise the chunk size and the compression setting are
// read from the source.
int xqm_rekey_new(xqm_container *source, const char *new_password, const char *output_path,
                  xqm_copy_progress progress, void *user_data) {
    if (source == nullptr) {
        return -XQM_EINVAL;
    }
    copy_request request =
        container_request(source, new_password, output_path, progress, user_data);
    request.profile.cipher = source->cipher.id;
    if (source->compressed != nullptr) {
        request.profile.chunk_size = xqm_compressed_chunk_size(source->compressed);
        request.profile.compression = compression_flag(xqm_compressed_enabled(source->compressed));
    }
    return copy_with_password(&request);
}

// Keeps the cipher but takes the layout from the caller, so a source without compressed state can
// also be rewritten in chunks.
int xqm_rekey_compressed(xqm_container *source, const char *new_password, const char *output_path,
                         uint32_t chunk_size, uint32_t compression, xqm_copy_progress progress,
                         void *user_data) {
    if (source == nullptr || !valid_chunk(chunk_size)) {
        return -XQM_EINVAL;
    }
    copy_request request =
        container_request(source, new_password, output_path, progress, user_data);
    request.profile.cipher = source->cipher.id;
    request.profile.chunk_size = chunk_size;
    request.profile.compression = compression_flag(compression);
    return copy_with_password(&request);
}

int xqm_convert_new(xqm_container *source, const char *new_password, uint32_t cipher,
                    const char *output_path, uint32_t chunk_size, uint32_t compression,
                    xqm_copy_progress progress, void *user_data) {
    if (source == nullptr) {
        return -XQM_EINVAL;
    }
    copy_request request =
        container_request(source, new_password, output_path, progress, user_data);
    set_conversion_profile(request, source, cipher, chunk_size, compression);
    return copy_with_password(&request);
}

// The request carries no path, so the descriptor is the only name the output has. A negative one
// must be refused here, since -1 in a request means that there is none and the copy would have
// nowhere to write.
int xqm_convert_into(xqm_container *source, const char *new_password, uint32_t cipher, int output,
                     uint32_t chunk_size, uint32_t compression, xqm_copy_progress progress,
                     void *user_data) {
    if (source == nullptr || output < 0) {
        return -XQM_EINVAL;
    }
    copy_request request = container_request(source, new_password, nullptr, progress, user_data);
    request.output = output;
    set_conversion_profile(request, source, cipher, chunk_size, compression);
    return copy_with_password(&request);
}

int xqm_prepare_network(xqm_container *source, const char *new_password, const char *output_path,
                        uint32_t chunk_size, uint32_t compression, xqm_copy_progress progress,
                        void *user_data) {
    if (source == nullptr || !valid_chunk(chunk_size)) {
        return -XQM_EINVAL;
    }
    // A compressed source that is degraded or unclean is turned away before any output exists. A
    // source without compressed state has neither condition to ask about and passes.
    if (source->compressed != nullptr && (xqm_compressed_degraded(source->compressed) != 0 ||
                                          xqm_compressed_unclean(source->compressed) != 0)) {
        return -XQM_ESTALE;
    }
    copy_request request =
        container_request(source, new_password, output_path, progress, user_data);
    // The source's cipher is kept if this library supports it for output; otherwise the copy is
    // written with AES-XTS instead of failing.
    request.profile.cipher = xqm_cipher_supported(source->cipher.id) != 0
                                 ? source->cipher.id
                                 : static_cast<uint32_t>(XQM_CIPHER_AES_XTS);
    request.profile.chunk_size = chunk_size;
    request.profile.compression = compression_flag(compression);
    return copy_with_password(&request);
}

int xqm_convert_keyfile(xqm_container *source, const char *password, const uint8_t *keyfile_secret,
                        const char *output_path, uint32_t chunk_size, uint32_t compression,
                        xqm_copy_progress progress, void *user_data) {
    if (source == nullptr || keyfile_secret == nullptr) {
        return -XQM_EINVAL;
    }
    copy_request request = container_request(source, password, output_path, progress, user_data);
    // Key file output is AES-XTS whatever cipher the source has, and argon2id stays false.
    request.profile.cipher = XQM_CIPHER_AES_XTS;
    request.profile.keyfile_secret = keyfile_secret;
    if (chunk_size == 0) {
        // 0 keeps the source's chunk size and compression.
        if (source->compressed == nullptr) {
            // There is no chunk size to keep without compressed state, and going on with 0 would
            // ask for salted output.
            return -XQM_EINVAL;
        }
        // The compression argument has no effect on this branch: chunk_size 0 with compression 1
        // still gives an uncompressed copy if the source has compression off.
        request.profile.chunk_size = xqm_compressed_chunk_size(source->compressed);
        request.profile.compression = compression_flag(xqm_compressed_enabled(source->compressed));
    } else {
        request.profile.chunk_size = chunk_size;
        request.profile.compression = compression_flag(compression);
    }
    return copy_with_password(&request);
}

int xqm_encrypt_new(int image, const char *password, uint32_t cipher, const char *output_path,
                    xqm_copy_progress progress, void *user_data, const volatile int *cancellation) {
    copy_request request = image_request(password, output_path, -1, progress, user_data);
    request.profile.cipher = cipher;
    request.profile.chunk_size = XQM_COPY_CHUNK_SALTED;  // 16384 for cipher 10, set on open
    // A copy_request has no field for the cancellation flag, so for plain images it travels beside
    // the request.
    return encrypt_plain_image(image, &request, cancellation);
}

int xqm_encrypt_compressed(int image, const char *password, uint32_t cipher,
                           const char *output_path, uint32_t chunk_size, uint32_t compression,
                           xqm_copy_progress progress, void *user_data,
                           const volatile int *cancellation) {
    if (!valid_chunk(chunk_size)) {
        return -XQM_EINVAL;
    }
    copy_request request = image_request(password, output_path, -1, progress, user_data);
    request.profile.cipher = cipher;
    request.profile.chunk_size = chunk_size;
    request.profile.compression = compression_flag(compression);
    // Set without looking at the cipher, because the flag has a meaning only for AES compressed
    // output.
    request.profile.argon2id = true;
    return encrypt_plain_image(image, &request, cancellation);
}

int xqm_encrypt_keyfile(int image, const char *password, const uint8_t *keyfile_secret,
                        const char *output_path, int output, uint32_t chunk_size,
                        uint32_t compression, const volatile int *cancellation,
                        xqm_copy_progress progress, void *user_data) {
    if (keyfile_secret == nullptr || !valid_chunk(chunk_size)) {
        return -XQM_EINVAL;
    }
    copy_request request = image_request(password, output_path, output, progress, user_data);
    request.profile.cipher = XQM_CIPHER_AES_XTS;
    request.profile.chunk_size = chunk_size;
    request.profile.compression = compression_flag(compression);
    request.profile.keyfile_secret = keyfile_secret;
    return encrypt_plain_image(image, &request, cancellation);
}

// The container in `profile` supplies only settings; the data comes from `image`.
int xqm_encrypt_repair_copy(const xqm_container *profile, int image, const char *password,
                            const uint8_t *keyfile_secret, const char *output_path, int output,
                            const volatile int *cancellation, xqm_copy_progress progress,
                            void *user_data) {
    if (profile == nullptr) {
        return -XQM_EINVAL;
    }
    const bool keyfile_source =
        profile->compressed != nullptr && xqm_compressed_keyfile_hint(profile->compressed) != 0;
    // Both mismatches are refused: a key file container without the secret, and a secret for a
    // container that does not use one. Past this point a non-null secret alone tells that the copy
    // is a key file one.
    if (keyfile_source != (keyfile_secret != nullptr)) {
        return -XQM_ENOTSUP;
    }
    copy_request request = image_request(password, output_path, output, progress, user_data);
    if (profile->compressed != nullptr) {
        request.profile.chunk_size = xqm_compressed_chunk_size(profile->compressed);
        request.profile.compression = compression_flag(xqm_compressed_enabled(profile->compressed));
        // Zero would silently turn the copy of a compressed container into a salted one.
        if (request.profile.chunk_size == 0) {
            return -XQM_EINVAL;
        }
    } else {
        // A container without compressed state is still written in chunks, with compression left
        // at 0.
        request.profile.chunk_size = 16384;
    }
    if (keyfile_secret != nullptr) {
        request.profile.cipher = XQM_CIPHER_AES_XTS;
        request.profile.keyfile_secret = keyfile_secret;
    } else {
        request.profile.cipher = profile->cipher.id;
        // Repeats the derivation of the original: revision 9 gives true, while another revision or
        // no compressed state gives false.
        request.profile.argon2id =
            profile->compressed != nullptr &&
            xqm_compressed_revision(profile->compressed) == kArgon2idRevision;
    }
    return encrypt_plain_image(image, &request, cancellation);
}

int xqm_network_snapshot(xqm_container *source, const char *output_path, xqm_copy_progress progress,
                         void *user_data) {
    // The order of the tests matters: `source` is checked before its fields, and `compressed`
    // before it is asked for its network profile.
    if (source == nullptr || source->network == nullptr || !source->read_only ||
        !source->unlocked || source->compressed == nullptr ||
        xqm_compressed_network_profile(source->compressed) == 0 || output_path == nullptr ||
        output_path[0] == '\0') {
        return -XQM_EINVAL;
    }
    const xqm_block_io *io = source->network;
    uint64_t size = 0;
    int rc = io->size(io->context, &size);
    if (rc != 0) {
        return rc;
    }
    if (size < kSnapshotMinimum) {
        return -XQM_EINVAL;
    }
    const xqm_output_source publish_source{-1, true, true, source->cancellation};
    xqm_output record{};
    rc = out_open_kind(&publish_source, output_path, 0600, true, &record);
    if (rc != 0) {
        return rc;
    }
    const volatile int *cancel = source->cancellation;
    struct stat copied {};
    {
        // The enclosing braces end the life of both buffers before the closing checks and
        // finish_copy run.
        xqm_wiped_buffer remote(XQM_COPY_BUFFER_SIZE);
        xqm_wiped_buffer local(XQM_COPY_BUFFER_SIZE);
        if (remote.data == nullptr || local.data == nullptr) {
            rc = -XQM_ENOMEM;
        }
        // One pass over the remote file in buffer-sized pieces: each piece is
        // read into `remote`, handed to `piece`, then reported under `phase`.
        auto pass = [&](const char *phase, auto &&piece) {
            // rc is captured by reference, so after a failed first pass, flush or fstat the
            // verifying pass does nothing and reports no progress.
            if (rc == 0 && progress != nullptr) {
                progress(phase, 0, size, user_data);
            }
            for (uint64_t done = 0; rc == 0 && done < size;) {
                if (copy_cancelled(cancel)) {
                    rc = -XQM_ECANCELED;
                    break;
                }
                // The last piece is cut to what remains: a file of two and a half buffers takes
                // three rounds, the third with half a buffer.
                const size_t length =
                    static_cast<size_t>(std::min<uint64_t>(XQM_COPY_BUFFER_SIZE, size - done));
                rc = io->read(io->context, remote.data, length, done);
                if (rc == 0) {
                    rc = piece(done, length);
                }
                if (rc == 0) {
                    done += length;
                    if (progress != nullptr) {
                        progress(phase, done, size, user_data);
                    }
                }
            }
        };
        pass(XQM_PHASE_COPYING, [&](uint64_t offset, size_t length) {
            return xqm_pwrite_all(record.descriptor, remote.data, length, offset);
        });
        if (rc == 0 && xqm_platform_sync(record.descriptor) != 0) {
            rc = -bv_last_error();
        }
        // Records the file's version once writing has ended. The closing checks compare the output
        // with it, so it must be taken after the last write and before the read-back.
        if (rc == 0 && fstat(record.descriptor, &copied) != 0) {
            rc = -bv_last_error();
        }
        if (rc == 0) {
            xqm_platform_nocache(record.descriptor);
        }
        // The remote file is read a second time and compared with the bytes read back from the
        // output. A faulty local write and a remote file that changed between the passes both show
        // up as a difference and end as -XQM_ESTALE.
        pass(XQM_PHASE_VERIFYING, [&](uint64_t offset, size_t length) {
            int checked = xqm_pread_all(record.descriptor, local.data, length, offset);
            if (checked == 0 && std::memcmp(remote.data, local.data, length) != 0) {
                checked = -XQM_ESTALE;
            }
            if (checked == 0) {
                xqm_platform_drop_cache(record.descriptor, offset, length);
            }
            return checked;
        });
    }
    if (rc == 0) {
        uint64_t again = 0;
        // Both passes cover only the size asked for at the start, so growth would escape them: a
        // file of 8192 bytes that grows to 12288 still matches over its first 8192. Asking again
        // catches this.
        rc = io->size(io->context, &again);
        if (rc == 0 && again != size) {
            rc = -XQM_ESTALE;
        }
    }
    if (rc == 0 && copy_cancelled(cancel)) {
        rc = -XQM_ECANCELED;
    }
    if (rc == 0) {
        // This function writes nothing after `copied` was taken, so a changed version means that
        // something else touched the output and the comparison no longer vouches for it.
        struct stat now {};
        if (fstat(record.descriptor, &now) != 0) {
            rc = -bv_last_error();
        } else if (!same_file_version(&copied, &now)) {
            rc = -XQM_ESTALE;
        } else if (xqm_platform_sync(record.descriptor) != 0) {
            rc = -bv_last_error();
        }
    }
    if (rc == 0) {
        rc = checked_output(output_path, &record, &copied);
    }
    // Success and failure since the output was opened both arrive here with their rc. A return
    // added above would skip the finishing of the record.
    return finish_copy(&publish_source, output_path, &record, rc, progress, user_data);
}

int xqm_write_verified_import(int source, uint64_t image_size, xqm_import_read_fn read,
                              void *read_user, int output, int check, const char *password,
                              const volatile int *cancellation, xqm_copy_progress progress,
                              void *user_data) {
    if (password == nullptr || password[0] == '\0') {
        return -XQM_EINVAL;
    }
    if (std::strlen(password) > kImportPasswordLimit) {
        return -XQM_E2BIG;
    }
    if (read == nullptr || xqm_system_key_loaded() == 0 || image_size == 0 ||
        image_size % XQM_SECTOR_SIZE != 0) {
        return -XQM_EINVAL;
    }
    // The source's state before the first read, kept to prove at the end that it did not change
    // during the import.
    struct stat source_before {};
    struct stat output_st {};
    struct stat check_st {};
    if (fstat(source, &source_before) != 0 || fstat(output, &output_st) != 0 ||
        fstat(check, &check_st) != 0) {
        return -bv_last_error();
    }
    const int source_flags = fcntl(source, F_GETFL);
    const int output_flags = fcntl(output, F_GETFL);
    const int check_flags = fcntl(check, F_GETFL);
    if (source_flags < 0 || output_flags < 0 || check_flags < 0) {
        return -bv_last_error();
    }
    // The output must be an empty regular file with at most one link and no access for group or
    // others: mode 0600 passes, 0640 leaves 040 under the mask and is refused. It must be open for
    // reading and writing without O_APPEND, since on Linux an appending descriptor makes pwrite
    // ignore its offset. `check` must be a read-only descriptor of that same file, and the source
    // a read-only descriptor of a different one.
    if (!S_ISREG(source_before.st_mode) || !S_ISREG(output_st.st_mode) || output_st.st_size != 0 ||
        output_st.st_nlink > 1 || (output_st.st_mode & 077) != 0 ||
        !same_identity(check_st, output_st) || same_identity(output_st, source_before) ||
        (source_flags & O_ACCMODE) != O_RDONLY || (output_flags & O_ACCMODE) != O_RDWR ||
        (output_flags & O_APPEND) != 0 || (check_flags & O_ACCMODE) != O_RDONLY) {
        return -XQM_EINVAL;
    }
    if (xqm_platform_local_storage(output) != 0) {
        return -bv_last_error();
    }
    if (copy_cancelled(cancellation)) {
        return -XQM_ECANCELED;
    }
    uint8_t gamma[XQM_SSE2_GAMMA_SIZE];
    int rc = xqm_system_key_gamma(gamma);
    copy_output *context = rc == 0 ? open_copy_output(XQM_CIPHER_AES_XTS, gamma) : nullptr;
    // Wiped before either result is looked at, so neither of the returns below leaves the gamma on
    // the stack.
    secure_memzero(gamma, sizeof gamma);
    if (rc != 0) {
        return rc;
    }
    if (context == nullptr) {
        return -XQM_ENOMEM;
    }
    // The caller owns the output: it is written in place through a duplicate
    // that this call closes, never renamed.
    const int duplicate = fcntl(output, F_DUPFD_CLOEXEC, 0);
    // The record does not exist yet, so this path closes the context itself instead of going
    // through out_finish.
    if (duplicate < 0) {
        rc = -bv_last_error();
        close_copy_output(context);
        return rc;
    }
    xqm_output record{};
    out_set_in_place(&record, duplicate);
    // The plaintext comes from `read`; the `source` descriptor serves only the identity and
    // version checks. The null data_run means that the whole image may hold data.
    const copy_source_reader reader{image_size, read, read_user, cancellation, nullptr};
    copy_profile profile{};
    profile.cipher = XQM_CIPHER_AES_XTS;
    profile.chunk_size = kImportChunkSize;
    profile.compression = 0;
    profile.argon2id = true;
    struct stat written {};
    const encode_arguments arguments{
        &reader,  context,  password, profile, false, &record, check, &written, XQM_PHASE_IMPORTING,
        progress, user_data};
    rc = encode_verified_copy(&arguments);
    if (rc == 0) {
        struct stat source_after {};
        struct stat output_after {};
        if (fstat(source, &source_after) != 0 || fstat(output, &output_after) != 0) {
            rc = -bv_last_error();
        } else if (!same_file_version(&source_before, &source_after) ||
                   !same_file_version(&written, &output_after)) {
            rc = -XQM_ESTALE;
        }
    }
    if (rc == 0 && copy_cancelled(cancellation)) {
        rc = -XQM_ECANCELED;
    }
    // Runs after failures too, because the record holds the duplicate descriptor. Its result
    // replaces rc, so an error in finishing still reaches the caller.
    rc = out_finish(nullptr, "private output", &record, rc, nullptr, nullptr);
    close_copy_output(context);
    return rc;
}
