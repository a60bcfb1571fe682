// Set-up, result line and clean-up shared by the container verbs.
#include "run.h"

#include "engine.h"
#include "engine/credential_request.h"
#include "engine/guest.h"
#include "events.h"
#include "network_container.h"
#include "platform/xattr.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/crypto.h"
#include "xqm/network_messages.h"
#include "xqm/smb.h"
#include "xqm/system_key.h"
#include "xqm/write_session_marks.h"

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Whether the verb's row takes the request's portable keyfiles.
bool keyfiles_allowed(const engine_run &run) {
    // Both flags must match the verb's row exactly, so a keyfile that the verb has no use for is
    // refused rather than ignored.
    const bool current = run.keyfile;
    const bool next = run.new_keyfile_given;
    switch (run.command->verb->keyfiles) {
        case engine_keyfiles::refused:
            return false;
        case engine_keyfiles::current:
            return current && !next;
        case engine_keyfiles::current_and_new:
            return current && next;
        case engine_keyfiles::current_and_new_aes_output:
            // The cipher compared here is the one fixed by the command, while new_aes below
            // compares the cipher id read from the request.
            return current && next && run.command->algorithm == XQM_CIPHER_AES_XTS;
        case engine_keyfiles::new_aes:
            return !current && next && run.algorithm == XQM_CIPHER_AES_XTS;
    }
    // Reached only by a value outside the enumerators, which is refused as well.
    return false;
}

// The write-session attribute of a local container; read errors count as absent.
bool write_session_attribute(const engine_run &run) {
    // With recovery files beside the container the attribute is not read, so it cannot set
    // write_recovery_required; recovery_required is still set from recovery_files itself.
    if (!xqm_container_local(run.handle) || run.recovery_files) {
        return false;
    }
    return bv_xattr_present(xqm_container_descriptor(run.handle), kWriteSessionAttribute) == 1;
}

}  // namespace

// The opener writes straight into handle_, so whatever it stores there is closed by the next
// close() or by the destructor. The result of closing the previous handle is dropped here; a
// caller that needs it calls close() first.
xqm_container **engine_container::receive() noexcept {
    close();
    return &handle_;
}

// The exchange empties the slot before the core closes the handle, so a second call, for instance
// the destructor after engine_clean_up, passes null and not a handle that is already gone.
int engine_container::close() noexcept {
    return xqm_close(std::exchange(handle_, nullptr));
}

// Only the contents are zeroed: the buffers stay mapped and the keyfile flag stays set, so
// current_keyfile_secret() still returns a pointer, now to zeros. Call this after the last use of
// the credentials.
void engine_run::forget_current() {
    secure_memzero(current.data(), current.size());
    secure_memzero(current_keyfile.data(), current_keyfile.size());
}

void engine_run::forget_new() {
    secure_memzero(new_secret.data(), new_secret.size());
    secure_memzero(new_keyfile.data(), new_keyfile.size());
}

int engine_set_up(engine_run &run) {
    const engine_verb *verb = run.command->verb;
    // Core dumps are turned off before any secret is read, so a later crash cannot write one to
    // disk.
    if (engine_harden() != 0) {
        return failure("protection", "Cannot disable core dumps.");
    }
    if (verb->sigterm == engine_sigterm::cancellation_flag) {
        (void)catch_sigterm_as_cancellation();
    }

    // All five buffers are made for every verb, so one check covers them and the wipes at clean-up
    // need no case for a buffer the verb does not use.
    run.current = xqm_secret_buffer(kSecretSize);
    run.system_key = xqm_secret_buffer(16);
    run.current_keyfile = xqm_secret_buffer(32);
    run.new_secret = xqm_secret_buffer(kSecretSize);
    run.new_keyfile = xqm_secret_buffer(32);
    if (!run.current.valid() || !run.system_key.valid() || !run.current_keyfile.valid() ||
        !run.new_secret.valid() || !run.new_keyfile.valid()) {
        return failure("protocol", "Invalid credential request.");
    }

    if (verb->input == engine_input::none) {
        xqm_use_builtin_system_key();  // inspect reads no credentials
        return 0;
    }
    // The network frame comes before the credential request on the same standard input, so the two
    // reads cannot change places.
    if (verb->input == engine_input::network_current) {
        run.network_credentials = xqm_secret_buffer(sizeof(bv_network_credentials));
        if (!run.network_credentials.valid() ||
            bv_network_frame_read(STDIN_FILENO, reinterpret_cast<bv_network_credentials *>(
                                                    run.network_credentials.data())) != 0) {
            return failure("protocol", "Invalid network credentials.");
        }
    }
    // The buffer for a new password is offered only to verbs that take one. The new keyfile buffer
    // is always offered, and keyfiles_allowed turns down a new keyfile the verb does not accept.
    bool takes_new = verb->input == engine_input::current_and_new;
    uint8_t keyfile = 0, new_keyfile_given = 0;
    if (bv_credentials(STDIN_FILENO, reinterpret_cast<char *>(run.current.data()), kSecretSize,
                       reinterpret_cast<char *>(run.system_key.data()), &run.algorithm,
                       takes_new ? reinterpret_cast<char *>(run.new_secret.data()) : nullptr,
                       run.current_keyfile.data(), run.new_keyfile.data(), &keyfile,
                       &new_keyfile_given) != 0) {
        return failure("protocol", "Invalid credential request.");
    }
    // Both flags are stored before the check below because keyfiles_allowed reads them from run.
    run.keyfile = keyfile != 0;
    run.new_keyfile_given = new_keyfile_given != 0;

    if (run.keyfile || run.new_keyfile_given) {
        if (!keyfiles_allowed(run)) {
            return failure("unsupported",
                           "Portable keyfiles require local AES containers. Change credentials "
                           "using a verified encrypted copy.");
        }
        // A request with a keyfile leaves set-up here without installing a system key, so the
        // digits that came with it are wiped unused.
        secure_memzero(run.system_key.data(), run.system_key.size());
        return 0;
    }

    const char *key_text = reinterpret_cast<const char *>(run.system_key.data());
    int rc = key_text[0] != '\0' ? xqm_set_system_key_hex(key_text) : xqm_use_builtin_system_key();
    // Wiped before rc is examined, so a rejected key is cleared too. key_text points into this
    // buffer and must not be read after this line.
    secure_memzero(run.system_key.data(), run.system_key.size());
    if (rc != 0) {
        return failure("systemKey", "The system key must contain exactly 14 hexadecimal digits.");
    }
    return 0;
}

// Facts that depend on the credentials are reported only when run.verified is set; format, size
// and the keyfile hint are reported without it.
void print_container_result(engine_run &run) {
    using field = bv_result_field;
    xqm_container *handle = run.handle;
    xqm_compressed *compressed = xqm_container_compressed(handle);
    bool verified = run.verified;
    bool plain = run.plaintext;

    bv_container_result record;
    record.set_text(field::format, xqm_format_get_name(xqm_container_format(handle)));
    record.set_text(field::backup_path, run.backup_path);
    record.set_text(field::cipher,
                    plain       ? "Unencrypted"
                    : !verified ? "Not checked"
                                : xqm_crypto_get_algo_name(xqm_container_cipher_in_use(handle)));
    record.set_text(field::filesystem, run.report);

    // The attribute needs no credentials, so it can ask for write recovery on a container that was
    // not unlocked, whereas unclean and degraded count only after verification.
    bool attribute = write_session_attribute(run);
    bool unclean = verified && compressed != nullptr && xqm_compressed_unclean(compressed) != 0;
    bool degraded = verified && compressed != nullptr && xqm_compressed_degraded(compressed) != 0;
    bool keyfile_required = compressed != nullptr && xqm_compressed_keyfile_hint(compressed) != 0;
    record.set_flag(field::write_recovery_required, attribute || unclean);
    record.set_flag(field::keyfile_required, keyfile_required);
    record.set_flag(field::keyfile_mixed,
                    keyfile_required && xqm_compressed_password_candidate(compressed) != 0);
    record.set_flag(field::full_verified, run.full_verified);
    record.set_flag(field::network_profile,
                    compressed != nullptr && xqm_compressed_network_profile(compressed) != 0);
    uint8_t volume_id[16];
    char volume_digits[33];
    if (verified && compressed != nullptr && xqm_compressed_volume_id(compressed, volume_id) == 1) {
        for (size_t i = 0; i < sizeof volume_id; ++i) {
            // Each pass writes two digits and a terminator that the next pass overwrites: byte 15
            // goes to offsets 30 and 31 with the final zero at 32, which fills the 33 bytes.
            std::snprintf(volume_digits + 2 * i, 3, "%02x", volume_id[i]);
        }
        record.set_text(field::volume_id, volume_digits);
    }
    if (verified) {
        record.set_text(field::filesystem_type, filesystem_type(handle));
    }
    // A null backend means writing is not supported, which is the case for every plain or
    // unverified container.
    const char *backend = verified && !plain ? write_backend(handle) : nullptr;
    record.set_flag(field::write_supported, backend != nullptr);
    record.set_text(field::write_backend, backend);
    if (verified && !plain) {
        record.set_number(field::new_password_limit,
                          xqm_rekey_password_limit(xqm_container_cipher_in_use(handle)));
    }
    struct stat st;
    if (xqm_container_local(handle) && fstat(xqm_container_descriptor(handle), &st) == 0) {
        // st_blocks counts units of 512 bytes whatever the filesystem's block size, so 8 blocks
        // give 4096 bytes. For a sparse file this is less than the image size.
        record.set_number(field::allocated_size, static_cast<uint64_t>(st.st_blocks) * 512);
    }
    if (verified && compressed != nullptr) {
        record.set_text(field::compression, xqm_compressed_enabled(compressed) ? "fast" : "off");
        record.set_flag(field::recovery_copy_available, xqm_compressed_degraded(compressed) != 0);
    }
    record.set_number(field::size, xqm_container_image_size(handle));
    record.set_flag(field::verified, verified);
    // Wider than write_recovery_required: conversion-recovery files or a degraded container set
    // this flag alone.
    record.set_flag(field::recovery_required,
                    attribute || run.recovery_files || degraded || unclean);
    record.set_flag(field::plaintext, plain && !run.wrote_new_container);
    record.set_flag(field::is_cd, xqm_container_disc(handle));
    record.set_flag(field::memory_locked, xqm_secret_memory_locked() != 0);
    print_container_result_line(record, bv_result_layout::container);
}

bool reopen_verified(engine_run &run, const char *path, const char *password,
                     const uint8_t *keyfile_secret, uint32_t cipher) {
    // The old handle goes first, and the state is reset before the open, so a failure at any step
    // leaves the run marked unverified instead of carrying over results of the previous container.
    run.handle.close();
    run.wrote_new_container = true;
    run.plaintext = false;
    run.verified = false;
    std::snprintf(run.report, sizeof run.report, "%s", "Not checked");
    // The steps run in order and stop at the first failure. A handle opened before that stays in
    // run for engine_clean_up to close. The password and keyfile must not be wiped until this
    // returns.
    if (xqm_open_mode(path, XQM_OPEN_SHARED, run.handle.receive()) != 0 ||
        xqm_set_credentials_with_keyfile(run.handle, password, keyfile_secret, cipher) != 0 ||
        xqm_verify_credentials(run.handle, run.report, sizeof run.report) != 0) {
        return false;
    }
    run.verified = true;
    return true;
}

// Secrets are wiped first, whatever the status. A failed close turns even a successful run into
// exit status 1.
int engine_clean_up(engine_run &run, int status) {
    run.forget_current();
    run.forget_new();
    if (run.handle.close() != 0) {
        status = 1;
    }
    run.network_credentials.reset();
    if (run.session != nullptr) {
        int rc = bv_smb_close(run.session);
        // Cleared whatever the close returned, so the session is not closed twice.
        run.session = nullptr;
        if (rc != 0) {
            status = network_close_failure(status);
        }
    }
    xqm_clear_system_key();
    return status;
}
