// Unlocking a container: salted containers authenticate the password
// themselves; the legacy formats are proved by decrypting and recognising
// structures over several password forms and ciphers (the compressed family
// unlocks in compressed_container.cpp).
#include "container_internal.h"
#include "format_ops.h"
#include "guest/fs_signature_internal.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/salted.h"
#include "xqm/secret.h"
#include "xqm/system_key.h"
#include "xqm/verify_report.h"

#include <cstring>

namespace {

constexpr uint64_t kIsoDescriptorOffset = 32768;

// Slots are filled from the front in the order they are tried, and only the first count entries
// are meaningful. Unused slots hold 0 and must not be read as cipher ids.
struct Candidates {
    uint32_t ids[3];
    int count;
};

// An explicit cipher is tried alone, so a failure with it never falls through to another. In
// automatic mode a supported named cipher goes first and SSE1 second. If SSE1 is itself the named
// one, the second becomes XOR, so the same cipher is not tried twice. With no usable name the pair
// is SSE1, then XOR.
Candidates cipher_candidates(const xqm_container *container, uint32_t cipher) {
    if (cipher != XQM_CIPHER_AUTOMATIC) {
        return {{cipher, 0, 0}, 1};
    }
    const uint32_t named = container->named_cipher;
    // The named cipher is ignored for the legacy format, because sector 0 is still encrypted there
    // and has to be guessed along with the password form.
    if (container->format != XQM_FORMAT_LEGACY && named <= 8 && xqm_cipher_supported(named) != 0) {
        return {{named, named == XQM_CIPHER_SSE1 ? XQM_CIPHER_XOR : XQM_CIPHER_SSE1, 0}, 2};
    }
    return {{XQM_CIPHER_SSE1, XQM_CIPHER_XOR, 0}, 2};
}

// Keys a legacy cipher with a password form and its terminating zero byte.
int setup_legacy(xqm_container *container, uint32_t cipher, const xqm_password_form_list *forms,
                 size_t index) {
    size_t length = 0;
    const char *form = xqm_password_form(forms, index, &length);
    const int rc = xqm_cipher_init(&container->cipher.legacy, cipher,
                                   reinterpret_cast<const uint8_t *>(form), length + 1);
    // The id is set only when keying succeeded. A failure leaves the automatic value, so the state
    // is not still labelled with the cipher of an earlier attempt.
    container->cipher.id = rc == 0 ? cipher : XQM_CIPHER_AUTOMATIC;
    return rc;
}

// Read callback for the probe, using the container as its user pointer. It works in whole sectors:
// offset and length must be multiples of XQM_SECTOR_SIZE, since the division drops a remainder and
// the last step still fills a full sector of the buffer. The first failing sector ends the read,
// and sectors before it stay in the buffer.
int probe_read(void *user, void *buffer, size_t length, uint64_t offset) {
    auto *container = static_cast<xqm_container *>(user);
    auto *out = static_cast<uint8_t *>(buffer);
    for (size_t done = 0; done < length; done += XQM_SECTOR_SIZE) {
        const int rc = xqm_read_sector(container, (offset + done) / XQM_SECTOR_SIZE, out + done);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// The context borrows everything: sector0 points into the container, and disc is the caller's
// variable, which must outlive the context. Callers copy disc back to the container after the
// probe.
xqm_probe_context handle_context(xqm_container *container, bool encrypted, uint8_t *disc) {
    xqm_probe_context context{};
    context.sector0 = container->sector0;
    context.sector_count = container->sector_count;
    context.read = probe_read;
    context.user = container;
    context.format = container->format;
    context.disc_flag = disc;
    context.zero_block_proof = encrypted;
    context.import_mode = false;
    return context;
}

// Bytes 0..439 (the boot code area) are all zero.
bool blank_boot_code(const uint8_t *sector) {
    // Bytes from 440 on are not looked at, so a sector with a filled partition table and a boot
    // signature still counts as blank here.
    for (size_t i = 0; i < 440; ++i) {
        if (sector[i] != 0) {
            return false;
        }
    }
    return true;
}

// Rates how much a decrypted sector 0 looks like real data. A file system signature gives 2,
// otherwise a plausible partition table gives 1, and header signatures add 4. A header alone (4)
// therefore beats any sector without one (at most 2), and 0 means nothing was recognised.
int sector0_score(const uint8_t *sector, uint64_t sector_count) {
    int score =
        check_fs_signature(sector, nullptr, 0) ? 2 : (mbr_plausible(sector, sector_count) ? 1 : 0);
    if (has_intermediate_signatures(sector)) {
        score += 4;
    }
    return score;
}

// A (cipher, password form) pair and its decrypted sector 0.
struct Pair {
    bool present = false;
    uint32_t cipher = 0;
    size_t form = 0;
    xqm_wiped_array<XQM_SECTOR_SIZE> sector;
    void take(uint32_t id, size_t index, const uint8_t *decrypted) {
        present = true;
        cipher = id;
        form = index;
        // The bytes are copied because the caller reuses its decryption buffer for the next
        // candidate.
        std::memcpy(sector.bytes, decrypted, XQM_SECTOR_SIZE);
    }
};

// Makes a chosen pair the container's state. The cipher is keyed again because the trial loops
// overwrite it with every attempt, so it may hold a later candidate than the winner.
int accept_pair(xqm_container *container, const xqm_password_form_list *forms, const Pair &pair,
                bool by_score) {
    setup_legacy(container, pair.cipher, forms, pair.form);
    std::memcpy(container->sector0, pair.sector.bytes, XQM_SECTOR_SIZE);
    container->sector0_valid = true;
    container->header_present = has_intermediate_signatures(pair.sector.bytes);
    // A pair chosen by score has recognised structures in sector 0 itself. Any other pair is
    // marked unconfirmed unless its boot code decrypted to zeros.
    container->sector0_unconfirmed = !by_score && !blank_boot_code(pair.sector.bytes);
    return 0;
}

// Format 3: sector 0 is encrypted with the user's cipher and may carry a header.
int legacy_credentials(xqm_container *container, const xqm_password_form_list *forms,
                       const Candidates &candidates, bool explicit_cipher) {
    const size_t form_count = xqm_password_form_count(forms);
    // Judged on the stored, still encrypted sector. Without a boot signature there, candidates are
    // allowed into the weaker checks even when their boot code is not blank.
    const bool raw_unsigned = !has_boot_signature(container->raw_sector0);
    xqm_wiped_array<XQM_SECTOR_SIZE> decrypted_storage;
    uint8_t *decrypted = decrypted_storage.bytes;

    Pair best;
    int best_score = 0;
    bool best_blank = false;
    for (int c = 0; c < candidates.count; ++c) {
        for (size_t f = 0; f < form_count; ++f) {
            if (setup_legacy(container, candidates.ids[c], forms, f) != 0) {
                continue;
            }
            // Decryption works in place, so each attempt starts from a fresh copy of the stored
            // sector.
            std::memcpy(decrypted, container->raw_sector0, XQM_SECTOR_SIZE);
            if (sector_cipher_apply(&container->cipher, decrypted, 0, nullptr, 0) != 0) {
                continue;
            }
            const int score = sector0_score(decrypted, container->sector_count);
            const bool blank = blank_boot_code(decrypted);
            // Strictly greater, so on a tie the earlier cipher and form win. With scores 2, 2, 6
            // the second is ignored and the third replaces the first.
            if (score > best_score) {
                best.take(candidates.ids[c], f, decrypted);
                best_score = score;
                best_blank = blank;
            } else if (explicit_cipher && best_score == 0 && score == 0 &&
                       (blank || raw_unsigned)) {
                // Keeps one fallback among pairs that scored 0: the first seen, replaced only by a
                // blank one when the kept one is not blank. best_score stays 0, so any later
                // positive score still displaces it.
                if (!best.present || (blank && !best_blank)) {
                    best.take(candidates.ids[c], f, decrypted);
                    best_blank = blank;
                }
            }
        }
    }
    if (best_score > 0) {
        return accept_pair(container, forms, best, true);
    }

    // Proof by probe: a blank boot code or an unsigned sector 0 may still hold
    // a partitioned or blank image.
    Pair confirmed;
    for (int c = 0; c < candidates.count && !confirmed.present; ++c) {
        for (size_t f = 0; f < form_count && !confirmed.present; ++f) {
            if (setup_legacy(container, candidates.ids[c], forms, f) != 0) {
                continue;
            }
            std::memcpy(decrypted, container->raw_sector0, XQM_SECTOR_SIZE);
            if (sector_cipher_apply(&container->cipher, decrypted, 0, nullptr, 0) != 0) {
                continue;
            }
            if (!blank_boot_code(decrypted) && !raw_unsigned) {
                continue;
            }
            // The probe takes sector 0 from the container, so this candidate's plaintext must be
            // installed and marked valid before the call.
            std::memcpy(container->sector0, decrypted, XQM_SECTOR_SIZE);
            container->sector0_valid = true;
            if (probe_handle(container, true, nullptr, 0) == 0) {
                confirmed.take(candidates.ids[c], f, decrypted);
            }
        }
    }
    // The last trial's plaintext is still in the container, whether or not it was the right one.
    // It is wiped here, and accept_pair installs the chosen sector again.
    secure_memzero(container->sector0, XQM_SECTOR_SIZE);
    container->sector0_valid = false;
    if (confirmed.present) {
        return accept_pair(container, forms, confirmed, false);
    }
    if (explicit_cipher && best.present) {
        return accept_pair(container, forms, best, false);
    }

    // A CD image: its volume descriptor at byte 32768 decrypts to "CD001".
    for (int c = 0; c < candidates.count; ++c) {
        for (size_t f = 0; f < form_count; ++f) {
            // The descriptor's sector must exist, so the count has to exceed its index; equality
            // is one sector short.
            if (container->sector_count <= kIsoDescriptorOffset / XQM_SECTOR_SIZE) {
                break;
            }
            if (setup_legacy(container, candidates.ids[c], forms, f) != 0) {
                continue;
            }
            const int rc =
                storage_read(container, decrypted, XQM_SECTOR_SIZE, kIsoDescriptorOffset);
            if (rc != 0) {
                keep_read_error(container, rc);
                continue;
            }
            // The sector number passed must be that of the descriptor, not 0 as in the loops
            // above, because this data was read from that position.
            const int drc = sector_cipher_apply(&container->cipher, decrypted,
                                                kIsoDescriptorOffset / XQM_SECTOR_SIZE, nullptr, 0);
            if (drc != 0) {
                keep_read_error(container, drc);
                continue;
            }
            if (!iso_descriptor(decrypted)) {
                continue;
            }
            // The descriptor proves the key for the data, while sector 0 is treated separately. It
            // is taken as stored if it carries a boot signature or no system key is loaded, and
            // otherwise decrypted with the container's gamma. The format stops being legacy either
            // way, so a later unlock goes through payload_credentials.
            if (has_boot_signature(container->raw_sector0) || xqm_system_key_loaded() == 0) {
                container->format = XQM_FORMAT_CLEAR;
                std::memcpy(container->sector0, container->raw_sector0, XQM_SECTOR_SIZE);
            } else {
                container->format = XQM_FORMAT_NO_HEADER;
                std::memcpy(container->sector0, container->raw_sector0, XQM_SECTOR_SIZE);
                crDecryptSectorSSE2(container->sector0, container->cipher.gamma);
            }
            container->sector0_valid = true;
            container->header_present = false;
            container->disc = true;
            // The cipher is still keyed with the pair that just matched, so no second keying is
            // needed.
            return 0;
        }
    }
    forget_user_key(container);
    container->sector0_valid = false;
    // A read error is reported ahead of the access error, so an unreadable container is not
    // mistaken for a wrong password.
    return container->read_error != 0 ? -static_cast<int>(container->read_error) : -XQM_EACCES;
}

// Formats 1, 2, 4 and 6: sector 0 is known from open; the data cipher is
// proved by the structure probe, else taken without proof.
int payload_credentials(xqm_container *container, const xqm_password_form_list *forms,
                        const Candidates &candidates, bool explicit_cipher, uint32_t cipher) {
    const size_t form_count = xqm_password_form_count(forms);
    uint32_t last_read_error = 0;
    for (int c = 0; c < candidates.count; ++c) {
        for (size_t f = 0; f < form_count; ++f) {
            if (setup_legacy(container, candidates.ids[c], forms, f) != 0) {
                continue;
            }
            // Cleared for each attempt so that an error belongs to the attempt that met it; the
            // latest one is remembered in last_read_error.
            container->read_error = 0;
            if (probe_handle(container, true, nullptr, 0) == 0) {
                return 0;
            }
            if (container->read_error != 0) {
                last_read_error = container->read_error;
            }
        }
    }
    // Nothing was proved. The explicit cipher is used, or in automatic mode the supported named
    // one, or else SSE1, always with the first password form.
    uint32_t fallback = cipher;
    if (!explicit_cipher) {
        const uint32_t named = container->named_cipher;
        fallback = named <= 8 && xqm_cipher_supported(named) != 0 ? named : XQM_CIPHER_SSE1;
    }
    if (setup_legacy(container, fallback, forms, 0) != 0) {
        forget_user_key(container);
        return -XQM_EINVAL;
    }
    // Set when the cipher was picked here and not by the caller. A later xqm_verify_credentials
    // that returns 0 clears it.
    container->unverified_unlock = !explicit_cipher;
    // The call succeeds, yet the last read error of the trials is kept so that the caller can
    // still see it.
    container->read_error = last_read_error;
    return 0;
}

}  // namespace

// Drops the cipher state and key material and locks the container. Sector 0 and the format stay,
// so another password can be tried.
void forget_user_key(xqm_container *container) {
    sector_cipher_forget(&container->cipher);
    secure_memzero(container->key_material, sizeof(container->key_material));
    container->unlocked = false;
}

// key_material must already hold the unlocked key; salted_unlock fills it just before calling
// this.
int take_salted_key(xqm_container *container, uint32_t cipher) {
    return sector_cipher_take_key(&container->cipher, cipher, container->key_material);
}

// Runs the structure checks with the container's current cipher and sector 0, so both must be set
// up first. Returns 0 when the checks succeed, and 2 also when no scratch buffer could be
// allocated. The disc flag passes through a local byte and is stored back whatever the result.
int probe_handle(xqm_container *container, bool encrypted, char *text, size_t size) {
    uint8_t disc = container->disc ? 1 : 0;
    xqm_probe_context context = handle_context(container, encrypted, &disc);
    xqm_secret_buffer scratch(XQM_PROBE_SCRATCH_SIZE);
    if (!scratch.valid()) {
        return 2;
    }
    const int rc = verify_checks(&context, text, size, scratch.data());
    container->disc = disc != 0;
    // The context ends with this call, so a read error the probe met is handed to the container,
    // where the unlock paths look for it.
    if (context.first_error != 0) {
        keep_read_error(container, context.first_error);
    }
    return rc;
}

int xqm_set_credentials_with_keyfile(xqm_container *container, const char *password,
                                     const uint8_t *keyfile_secret, uint32_t cipher) {
    if (container == nullptr || password == nullptr) {
        return -XQM_EINVAL;
    }
    // A keyfile is accepted only for a compressed container that is not a network one. Other
    // unlock handlers here ignore that argument, so it is refused before dispatch.
    if (keyfile_secret != nullptr &&
        (container->compressed == nullptr || container->network != nullptr)) {
        return -XQM_ENOTSUP;
    }
    if (cipher != XQM_CIPHER_AUTOMATIC && xqm_cipher_supported(cipher) == 0) {
        return -XQM_EINVAL;
    }

    return container->ops->unlock(container, password, keyfile_secret, cipher);
}

int salted_unlock(xqm_container *container, const char *password, const uint8_t *,
                  uint32_t cipher) {
    // The old key goes first, so every failure below leaves the container locked even if it was
    // unlocked before.
    forget_user_key(container);
    if (!container->sector0_valid) {
        return -XQM_EACCES;
    }
    const uint32_t named = container->named_cipher;
    // The container names its own cipher, so an explicit choice can only confirm it. A different
    // one is refused before the password is tried.
    if (cipher != XQM_CIPHER_AUTOMATIC && cipher != named) {
        return -XQM_EINVAL;
    }
    int rc = xqm_salted_unlock(container->salted_trailer, password, container->key_material);
    if (rc != 0) {
        secure_memzero(container->key_material, sizeof(container->key_material));
        return rc;
    }
    rc = take_salted_key(container, named);
    if (rc != 0) {
        forget_user_key(container);
        return rc;
    }
    container->cipher.id = named;
    container->unlocked = true;
    // The password was authenticated by the unlock itself, so no structure probe is needed.
    container->unverified_unlock = false;
    return 0;
}

int legacy_unlock(xqm_container *container, const char *password, const uint8_t *,
                  uint32_t cipher) {
    // These two ciphers are refused for the legacy formats. This check and the allocation below
    // come before the old key is dropped, so failing at either leaves an earlier unlock in place.
    if (cipher == XQM_CIPHER_AES_XTS || cipher == XQM_CIPHER_XCHACHA20) {
        return -XQM_EINVAL;
    }
    xqm_password_form_list *forms = xqm_password_forms(password);
    if (forms == nullptr) {
        return -XQM_ENOMEM;
    }
    const Candidates candidates = cipher_candidates(container, cipher);
    const bool explicit_cipher = cipher != XQM_CIPHER_AUTOMATIC;
    forget_user_key(container);
    container->unlocked = true;  // sector reads need it while candidates are tried
    container->unverified_unlock = false;
    const int rc = container->format == XQM_FORMAT_LEGACY
                       ? legacy_credentials(container, forms, candidates, explicit_cipher)
                       : payload_credentials(container, forms, candidates, explicit_cipher, cipher);
    xqm_free_password_forms(forms);
    return rc;
}

int xqm_set_credentials(xqm_container *container, const char *password, uint32_t cipher) {
    return xqm_set_credentials_with_keyfile(container, password, nullptr, cipher);
}

// Tests whether the data is readable without any cipher, by running the probe with the container
// marked as unlocked plaintext. The legacy and salted formats and compressed containers are
// refused.
int xqm_try_plaintext(xqm_container *container) {
    if (container == nullptr || !container->sector0_valid || container->compressed != nullptr ||
        container->format == XQM_FORMAT_LEGACY || container->format == XQM_FORMAT_SALTED) {
        return -XQM_EACCES;
    }
    // Saved so that a failed test puts back an earlier unlock. The key itself is not touched until
    // the probe succeeds, so restoring these fields is enough.
    const bool unlocked = container->unlocked;
    const uint32_t cipher = container->cipher.id;
    const bool unverified = container->unverified_unlock;
    container->unlocked = true;
    container->cipher.id = XQM_CIPHER_PLAINTEXT;
    container->unverified_unlock = false;
    container->read_error = 0;
    if (probe_handle(container, false, nullptr, 0) == 0) {
        // Plaintext needs no key, so one left from an earlier unlock is wiped only now.
        xqm_cipher_wipe(&container->cipher.legacy);
        return 0;
    }
    container->unlocked = unlocked;
    container->cipher.id = cipher;
    container->unverified_unlock = unverified;
    return container->read_error != 0 ? -static_cast<int>(container->read_error) : -XQM_EACCES;
}

// Lends the container to reader as plaintext without any proof, then returns the reader's result.
// Only the clear and legacy formats qualify. A missing container or reader gives the same access
// error as an unsuitable format.
int xqm_read_unconfirmed_plaintext(xqm_container *container, int (*reader)(xqm_container *, void *),
                                   void *user) {
    if (container == nullptr || reader == nullptr || container->compressed != nullptr ||
        (container->format != XQM_FORMAT_CLEAR && container->format != XQM_FORMAT_LEGACY)) {
        return -XQM_EACCES;
    }
    // Only for the reader's while: the handle goes back to what it was, so
    // that credentials can still be tried on it, and it never writes here.
    const bool unlocked = container->unlocked;
    const uint32_t cipher = container->cipher.id;
    const bool unverified = container->unverified_unlock;
    const bool read_only = container->read_only;
    const uint32_t read_error = container->read_error;
    const bool sector0_valid = container->sector0_valid;
    // A blank sector 0 holds no record of any guest: it reads as damaged.
    container->sector0_valid = sector0_valid && !bv_all_zero(container->sector0, XQM_SECTOR_SIZE);
    container->unlocked = true;
    container->cipher.id = XQM_CIPHER_PLAINTEXT;
    container->unverified_unlock = true;
    container->read_only = true;
    const int rc = reader(container, user);
    // Restoration does not depend on rc, so a failing reader also leaves the old state. Read
    // errors met during the call are dropped with it.
    container->unlocked = unlocked;
    container->cipher.id = cipher;
    container->unverified_unlock = unverified;
    container->read_only = read_only;
    container->read_error = read_error;
    container->sector0_valid = sector0_valid;
    return rc;
}

// Returns 3 for no container, 1 when sector 0 is not valid, 2 when locked, and otherwise the
// result of the image check. The container must therefore be unlocked first, by password or as
// plaintext.
int xqm_verify_credentials(xqm_container *container, char *text, size_t size) {
    if (container == nullptr) {
        return 3;
    }
    container->read_error = 0;
    if (!container->sector0_valid) {
        return 1;
    }
    if (!container->unlocked) {
        return 2;
    }
    uint8_t disc = container->disc ? 1 : 0;
    xqm_probe_context context =
        handle_context(container, container->cipher.id != XQM_CIPHER_PLAINTEXT, &disc);
    const int rc = xqm_verify_image(&context, text, size);
    container->disc = disc != 0;
    if (context.first_error != 0) {
        keep_read_error(container, context.first_error);
    }
    // Only a clean result lifts the unverified mark; any other leaves the flag and the unlock as
    // they were.
    if (rc == 0) {
        container->unverified_unlock = false;
    }
    return rc;
}
