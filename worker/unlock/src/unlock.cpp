// The mount workers' shared steps before serving: credentials, the local and
// network opens, the identity checks of container and mount destination, and
// the result line.
#include "unlock/unlock.h"

#include "engine/container_steps.h"
#include "engine/credential_request.h"
#include "engine/event_writer.h"
#include "engine/guest.h"
#include "engine/network_steps.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/xattr.h"
#include "runtime/runtime.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/crypto.h"
#include "xqm/event_lines.h"
#include "xqm/file_refusals.h"
#include "xqm/guest_probe.h"
#include "xqm/network_open.h"
#include "xqm/smb.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t kMountPointNameLength = 36;  // a session's UUID

// Gives the "io" line the text of a platform code and returns the exit status from failure(), so a
// caller can report and return in one statement.
int system_failure(int code) {
    return failure("io", bv_strerror(code));
}

// A whole decimal number (an optional '-' and digits, nothing else) equal to
// `expected`.
bool decimal_equals(const char *text, long long expected) {
    // The digit check runs before strtoll because strtoll alone would also take leading blanks or
    // a '+'. So " 12", "+12", "12x" and a lone "-" are refused, while "012" still equals 12.
    const char *digits = text[0] == '-' ? text + 1 : text;
    if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) {
        return false;
    }
    // strtoll reports overflow only through errno, returning the nearest limit as its value.
    // Without clearing errno first, a leftover error from an earlier call would refuse a good
    // number.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' && value == expected;
}

}  // namespace

// Zeroes the password and the keyfile secret in place, and the buffers themselves remain. The open
// functions call it once the unlock no longer needs either secret. The system key is not touched
// here, because bv_worker_read_credentials zeroes it as soon as it is applied.
void bv_worker_secrets::forget_password() {
    secure_memzero(password.data(), password.size());
    secure_memzero(keyfile_key.data(), keyfile_key.size());
}

// Resets all four buffers, including the system key and the network record that forget_password
// leaves alone. Pointers taken earlier from data() or password_text() must not be used afterwards.
void bv_worker_secrets::wipe() {
    password.reset();
    system_key.reset();
    keyfile_key.reset();
    network.reset();
}

// The usage text comes from the parser's error value, and only `none` counts as success. `command`
// is for use only after a return of 0.
int bv_worker_parse_command(int argc, char **argv, const bv_worker_grammar &grammar,
                            bv_worker_command *command) {
    bv_worker_command_error error = bv_worker_command_parse(argc, argv, grammar, command);
    return error == bv_worker_command_error::none
               ? 0
               : failure("usage", bv_worker_command_error_text(error));
}

// The target holds pointers, not copies of the text, so `command` has to stay in place for as long
// as the target is used; bv_worker_run keeps the two side by side. A command without a volume id
// gives a null pointer, which tells the network open that no particular volume was asked for.
bv_worker_target bv_worker_target_of(const bv_worker_command &command, bool writes) {
    bv_worker_target target;
    target.network = command.form == bv_worker_form::mount_network;
    target.writes = writes;
    target.container = command.container;
    target.server = command.server;
    target.share = command.share;
    target.path = command.path;
    target.mount_point = command.mount_point;
    target.device = command.device;
    target.inode = command.inode;
    target.volume_id = command.has_volume_id ? command.volume_id : nullptr;
    return target;
}

// Standard input is consumed in a fixed order, the network frame first and then the credential
// request, so the two reads cannot be swapped. The function also decides which system key applies,
// before a container is opened.
int bv_worker_read_credentials(bool network, bv_worker_secrets &secrets) {
    if (network) {
        // The network buffer is only given its size here, since a local run has no such record.
        // That is why secrets.valid() leaves it out and it is checked on its own.
        secrets.network = xqm_secret_buffer(sizeof(bv_network_credentials));
        if (!secrets.network.valid() ||
            bv_network_frame_read(STDIN_FILENO, reinterpret_cast<bv_network_credentials *>(
                                                    secrets.network.data())) != 0) {
            return failure("protocol", "Invalid network credentials.");
        }
    }
    uint32_t algorithm = BV_CIPHER_AUTOMATIC;
    uint8_t keyfile = 0, new_keyfile_given = 0;
    // A worker takes kinds 1 and 3 only, so no new keyfile is ever decoded
    // into this slot; it is wiped all the same.
    uint8_t new_keyfile[BV_KEYFILE_SECRET_SIZE] = {};
    // If one of the locked buffers could not be set up, nothing is read from standard input and
    // the run ends with the same line as a malformed request.
    int rc = !secrets.valid()
                 ? -1
                 : bv_credentials(STDIN_FILENO, reinterpret_cast<char *>(secrets.password.data()),
                                  secrets.password.size(),
                                  reinterpret_cast<char *>(secrets.system_key.data()), &algorithm,
                                  nullptr, secrets.keyfile_key.data(), new_keyfile, &keyfile,
                                  &new_keyfile_given);
    // Wiped before rc is looked at, so a failed request leaves nothing in this stack slot either.
    secure_memzero(new_keyfile, sizeof new_keyfile);
    if (rc != 0) {
        return failure("protocol", "Invalid credential request.");
    }
    secrets.keyfile = keyfile != 0;
    secrets.algorithm = algorithm;
    // A keyfile takes the place of the password and system key route: the local form clears the
    // system key text and returns without installing any key, and the network form is refused
    // outright.
    if (secrets.keyfile) {
        if (network) {
            return failure("unsupported",
                           "Portable keyfiles require local AES containers. Change credentials "
                           "using a verified encrypted copy.");
        }
        secure_memzero(secrets.system_key.data(), secrets.system_key.size());
        return 0;
    }
    const char *key_text = reinterpret_cast<const char *>(secrets.system_key.data());
    // Without text the built-in key is chosen; otherwise the hexadecimal digits are parsed. The
    // text is zeroed before the result is checked, so a rejected key does not linger.
    rc = key_text[0] != '\0' ? xqm_set_system_key_hex(key_text) : xqm_use_builtin_system_key();
    secure_memzero(secrets.system_key.data(), secrets.system_key.size());
    if (rc != 0) {
        return failure("systemKey", "The system key must contain exactly 14 hexadecimal digits.");
    }
    return 0;
}

// Both spellings are checked because a symbolic link may sit in another directory than the file it
// leads to, with a recovery file beside either one. An error outranks a find: results of -1 and 1
// give -1, results of 0 and 1 give 1.
int bv_worker_recovery_files(const char *given, const char *resolved) {
    int first = recovery_marker(given);
    int second = recovery_marker(resolved);
    return first < 0 || second < 0 ? -1 : first == 1 || second == 1 ? 1 : 0;
}

// The steps run from those that need no secret to those that do, so a container that must be
// refused is refused before the password is used. On an early return `opened` keeps whatever was
// already set, and the caller closes the container from there.
int bv_worker_open_local(const bv_worker_target &target, bv_worker_secrets &secrets,
                         bv_worker_open &opened) {
    if (realpath(target.container, opened.resolved) == nullptr) {
        return system_failure(bv_last_error());
    }
    int recovery = bv_worker_recovery_files(target.container, opened.resolved);
    if (recovery < 0) {
        return failure("io", "Cannot check conversion recovery files.");
    }
    if (recovery == 1) {
        return failure("recovery",
                       "An unfinished conversion or partial copy was detected. Container access is "
                       "blocked.");
    }
    // The resolved path is opened, not the given one, so the file opened is looked up by the same
    // name whose recovery files were just checked. Messages still use the path the user gave.
    int rc = xqm_open_mode(opened.resolved, target.writes ? XQM_OPEN_EXCLUSIVE : XQM_OPEN_SHARED,
                           &opened.container);
    if (int status = container_open_failure(rc, target.container); status != 0) {
        return status;
    }
    xqm_container *container = opened.container;
    struct stat st;
    if (int status = require_regular_container(container, st); status != 0) {
        return status;
    }
    // `st` describes the file that was opened, and validation compares it with the device and
    // inode the service saw. A file swapped in under the same name between the two moments is
    // caught here.
    rc = xqm_mount_validate(container, st, target.mount_point, target.device, target.inode,
                            target.writes);
    // Each refusal that needs no secret reads as the tool says it before
    // it asks for the password: the file may have changed since.
    if (rc == -XQM_EROFS) {
        return failure("writeUnsupported", kContainerReadOnly);
    }
    if (rc == -XQM_EACCES) {
        // Validation returns only a code, so the check is repeated to learn which rule was broken.
        // It works on the same `st`, and therefore meets the same owner, link count and mode.
        const bv_writable_file refusal =
            bv_writable_file_check(st.st_uid, geteuid(), st.st_nlink, st.st_mode);
        return failure("writeUnsupported",
                       bv_writable_file_text(refusal, target.container).c_str());
    }
    if (rc == -XQM_ENOTSUP) {
        return failure("writeUnsupported", kContainerStorageNotWritable);
    }
    if (rc != 0) {
        return failure("identity",
                       "The container changed or is on an unsupported backing filesystem.");
    }
    // Three outcomes: 0 means the image is readable without credentials, -XQM_EACCES means it is
    // not and the unlock must follow, and anything else is a read failure. Only in the -XQM_EACCES
    // case are a lost header and a damaged plain image looked for, so that these are reported as
    // such and not as a wrong password.
    rc = xqm_try_plaintext(container);
    if (rc == 0) {
        opened.plaintext = true;
    } else if (rc != -XQM_EACCES) {
        return failure("io", "The container could not be read.");
    } else if (int status = lost_header_failure(container, target.container); status != 0) {
        return status;
    } else if (int damaged = damaged_plain_image_failure(container, target.container);
               damaged != 0) {
        return damaged;
    }
    // A read-only mount reads what a file cut short still holds, as it reads
    // around damaged data.
    if (!target.writes) {
        read_past_cut(container);
    }
    // The unlock is skipped only for a plaintext image with no keyfile. When a keyfile was
    // supplied, credentials are set even on a plaintext image, so the keyfile is still put to the
    // test.
    if (!(opened.plaintext && !secrets.keyfile)) {
        rc = xqm_set_credentials_with_keyfile(
            container, secrets.password_text(),
            secrets.keyfile ? secrets.keyfile_key.data() : nullptr, secrets.algorithm);
        if (int status = credentials_failure(rc, container); status != 0) {
            return status;
        }
        if (int status = cut_read_failure(container); status != 0) {
            return status;
        }
    }
    // Nothing below needs the password or keyfile secret, so they are cleared before the slower
    // checks and the long serving phase.
    secrets.forget_password();
    // Setting credentials is not yet proof of a usable image: this step checks the result and
    // fills `report`, which the result line later prints as the filesystem.
    int verified = xqm_verify_credentials(container, opened.report, sizeof opened.report);
    if (int status = verification_failure(verified, container); status != 0) {
        return status;
    }
    // A container that is not of the compressed kind yields null here and has no checkpoints to
    // check. A degraded one is refused even though its credentials were right.
    xqm_compressed *compressed = xqm_container_compressed(container);
    if (compressed != nullptr && xqm_compressed_degraded(compressed) != 0) {
        return failure("recovery",
                       "A recovery checkpoint is damaged. Create a verified encrypted copy with "
                       "Convert Copy (or brimvale convert) and mount the copy. The original stays "
                       "unchanged.");
    }
    // The reads of the volume are decoded ahead of a reader that goes on
    // where it stopped; a container that cannot (few processors, no memory)
    // is decoded as each read comes.
    (void)xqm_read_ahead(container);
    // A null backend makes the result line say that writing is not supported, which is the case
    // for each plaintext image.
    opened.backend = opened.plaintext ? nullptr : write_backend(container);
    return 0;
}

// There is no local file to compare by device and inode, so of the checks in xqm_mount_validate
// only the mount destination applies. It comes first, before any time is spent on the network.
int bv_worker_open_network(const bv_worker_target &target, bv_worker_secrets &secrets,
                           bv_worker_open &opened, volatile sig_atomic_t *cancelled) {
    if (xqm_mount_destination(target.mount_point) != 0) {
        return failure("identity", "The mount destination is unavailable.");
    }
    // One deadline covers both the address lookup and the session open. Time used by the lookup is
    // taken from what the open has left, so the two together are held to a single timeout.
    const int64_t deadline = now_ms() + kNetworkTimeoutMs;
    char address[NETWORK_ADDRESS_SIZE];
    if (int rc = network_address(target.server, address, deadline, cancelled); rc != 0) {
        return network_failure(rc, nullptr, BV_NETWORK_FLAVOUR_NETWORK);
    }
    // `account` points into the locked buffer and the target borrows its strings, so the record
    // must survive until bv_network_open returns. An empty domain is passed as null, meaning none
    // was given.
    const auto *account = reinterpret_cast<const bv_network_credentials *>(secrets.network.data());
    const bv_smb_target smb_target{address,
                                   target.share,
                                   account->user,
                                   account->password,
                                   account->domain[0] != '\0' ? account->domain : nullptr,
                                   kNetworkTimeoutMs,
                                   cancelled,
                                   deadline};
    bv_smb_failure detail{};
    int rc = bv_network_open(&smb_target, target.path, secrets.password_text(),
                             target.writes ? BV_SMB_MODE_WRITE : BV_SMB_MODE_READ, target.volume_id,
                             &opened.session, &opened.container, &detail);
    // Cleared before rc is checked, so failure and success alike drop the account and the
    // password. From here on `account` and the strings in smb_target must not be read.
    secrets.network.reset();
    secrets.forget_password();
    if (rc != 0) {
        return network_failure(rc, &detail, BV_NETWORK_FLAVOUR_NETWORK);
    }
    // A failed verification has two possible causes. If the session recorded an I/O error, the
    // connection is blamed with its own detail; only without one is the content said to hold no
    // readable filesystem.
    if (xqm_verify_credentials(opened.container, opened.report, sizeof opened.report) != 0) {
        bv_smb_failure io_detail{};
        int sticky = bv_smb_io_error(opened.session, &io_detail);
        if (sticky != 0) {
            return network_failure(sticky, &io_detail, BV_NETWORK_FLAVOUR_NETWORK);
        }
        return failure("verification",
                       "The network container does not contain a readable filesystem.");
    }
    // A server may grant reading only, so the container's actual access decides whether a write
    // backend is named.
    opened.backend =
        xqm_container_read_only(opened.container) ? nullptr : write_backend(opened.container);
    return 0;
}

// `plaintext` is passed apart from opened.plaintext because a worker may change its own value
// after the open. The parameter decides the cipher text and the plaintext flag, while the open's
// finding decides whether a password limit is printed.
void bv_worker_print_result(const bv_worker_open &opened, bool plaintext, pid_t filesystem_pid,
                            const bv_write_session_facts *session) {
    using field = bv_result_field;
    xqm_container *container = opened.container;
    xqm_compressed *compressed = xqm_container_compressed(container);
    bool read_only = xqm_container_read_only(container);
    bool degraded = compressed != nullptr && xqm_compressed_degraded(compressed) != 0;
    bool unclean = compressed != nullptr && xqm_compressed_unclean(compressed) != 0;
    uint32_t cipher = xqm_container_cipher_in_use(container);

    bv_container_result record;
    record.set_text(field::format, xqm_format_get_name(xqm_container_format(container)));
    record.set_text(field::cipher, plaintext ? "Unencrypted" : xqm_crypto_get_algo_name(cipher));
    record.set_text(field::filesystem, opened.report);
    // An unclean container counts as needing recovery only when it is open read-only. Read-only
    // and unclean sets this flag and recovery_required; writable and unclean sets neither. A
    // degraded container sets recovery_required in both cases.
    record.set_flag(field::write_recovery_required, compressed != nullptr && read_only && unclean);
    bool keyfile_required = compressed != nullptr && xqm_compressed_keyfile_hint(compressed) != 0;
    record.set_flag(field::keyfile_required, keyfile_required);
    record.set_flag(field::keyfile_mixed,
                    keyfile_required && xqm_compressed_password_candidate(compressed) != 0);
    record.set_flag(field::full_verified, false);
    record.set_flag(field::network_profile,
                    compressed != nullptr && xqm_compressed_network_profile(compressed) != 0);
    // Sixteen bytes become 32 digits and a terminator, hence 33. Each snprintf writes two digits
    // and a NUL that the next one overwrites: byte 15 goes to positions 30 and 31, and its NUL to
    // 32.
    uint8_t volume_id[16];
    char volume_digits[33];
    if (compressed != nullptr && xqm_compressed_volume_id(compressed, volume_id) == 1) {
        for (size_t i = 0; i < sizeof volume_id; ++i) {
            std::snprintf(volume_digits + 2 * i, 3, "%02x", volume_id[i]);
        }
        record.set_text(field::volume_id, volume_digits);
    }
    record.set_text(field::filesystem_type, filesystem_type(container));
    record.set_flag(field::write_supported, opened.backend != nullptr);
    record.set_text(field::write_backend, opened.backend);
    // The marker's device and inode are printed only when the write session is kept beside the
    // container; an embedded session has no marker file to identify.
    if (session != nullptr) {
        record.set_flag(field::embedded_write_session, session->embedded);
        if (!session->embedded) {
            record.set_number(field::write_marker_device, session->marker_device);
            record.set_number(field::write_marker_inode, session->marker_inode);
        }
    }
    if (!opened.plaintext) {
        record.set_number(field::new_password_limit, xqm_rekey_password_limit(cipher));
    }
    // The start time goes with the pid because a pid can be reused: a later process with the same
    // number would show another start time.
    if (filesystem_pid != 0) {
        record.set_number(field::filesystem_pid, static_cast<uint64_t>(filesystem_pid));
        record.set_number(field::filesystem_start, xqm_process_start(filesystem_pid));
    }
    struct stat st;
    // The size on disk is optional: a network container or a failed fstat leaves the key out.
    // st_blocks counts units of 512 bytes whatever the filesystem's block size, so 8 blocks are
    // 4096 bytes.
    if (xqm_container_local(container) && fstat(xqm_container_descriptor(container), &st) == 0 &&
        st.st_blocks >= 0) {
        record.set_number(field::allocated_size, static_cast<uint64_t>(st.st_blocks) * 512);
    }
    if (compressed != nullptr) {
        record.set_text(field::compression, xqm_compressed_enabled(compressed) ? "fast" : "off");
        record.set_flag(field::recovery_copy_available, degraded);
    }
    record.set_number(field::size, xqm_container_image_size(container));
    // Constant because the line is printed after a successful open, and both open functions return
    // 0 only once verification has passed.
    record.set_flag(field::verified, true);
    record.set_flag(field::recovery_required,
                    compressed != nullptr && (degraded || (read_only && unclean)));
    record.set_flag(field::plaintext, plaintext);
    record.set_flag(field::is_cd, xqm_container_disc(container));
    record.set_flag(field::memory_locked, xqm_secret_memory_locked() != 0);
    print_container_result_line(record, bv_result_layout::container);
}

// Works on the path text first and then on the filesystem. A mount point of the root, "/" and 36
// further bytes passes the first part; one outside the root, one level deeper or with a longer
// name does not.
int xqm_mount_destination(const char *mount_point) {
    char root[1024];
    if (xqm_mount_root(root, sizeof root) != 0) {
        return -1;
    }
    size_t root_length = std::strlen(root);
    if (root_length + 2 > sizeof root) {
        return -1;  // the root and its "/" must fit 1024 bytes
    }
    root[root_length] = '/';
    root[root_length + 1] = '\0';
    // Without the root as its prefix, `name` stays equal to mount_point, which the next test takes
    // as the sign of refusal. Comparing with the "/" included keeps a sibling directory whose name
    // merely starts like the root from matching.
    const char *name =
        mount_point + (std::strncmp(mount_point, root, root_length + 1) == 0 ? root_length + 1 : 0);
    if (name == mount_point || std::strlen(name) != kMountPointNameLength ||
        std::strchr(name, '/') != nullptr) {
        return -1;
    }
    // The slash is cut off again so that lstat examines the root entry itself. With a trailing
    // slash a symbolic link would be followed and could pass as a directory.
    root[root_length] = '\0';
    struct stat st;
    // The mask 07777 takes in the set-id and sticky bits as well, so mode 01700 is refused just as
    // 0755 is.
    if (lstat(root, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 07777) != 0700) {
        return -1;
    }
    // Whoever mounts creates the mount point; it must not exist yet.
    return lstat(mount_point, &st) != 0 && errno == ENOENT ? 0 : -1;
}

// The code tells the caller which message to print: the three named codes occur only when writes
// are asked for, and each other refusal is a plain -1, reported as a changed or unsupported
// container.
int xqm_mount_validate(xqm_container *container, const struct stat &st, const char *mount_point,
                       const char *device, const char *inode, bool writes) {
    if (!decimal_equals(device, static_cast<long long>(st.st_dev)) ||
        !decimal_equals(inode, static_cast<long long>(st.st_ino))) {
        return -1;
    }
    int fd = xqm_container_descriptor(container);
    if (xqm_platform_local_storage(fd) != 0) {
        return -1;
    }
    if (writes) {
        // The open fell back to reading: the file, its folder's filesystem
        // or the user's rights allow nothing else.
        if (xqm_container_read_only(container)) {
            return -XQM_EROFS;
        }
        // What the tool checks before it asks for the password comes first,
        // in its order; the attribute last, which a filesystem where
        // containers are not written may not even keep.
        if (bv_writable_file_check(st.st_uid, geteuid(), st.st_nlink, st.st_mode) !=
            bv_writable_file::accepted) {
            return -XQM_EACCES;
        }
        // Three-valued: 1 accepts, 0 means the filesystem is known not to qualify, and anything
        // else means it could not be determined, which is refused without claiming the filesystem
        // is at fault.
        const int holds = bv_filesystem_holds_writable_containers(fd);
        if (holds != 1) {
            return holds == 0 ? -XQM_ENOTSUP : -1;
        }
        // Not zero covers both an attribute left by an earlier session and a failure to look for
        // it; either way writing does not start.
        if (bv_xattr_present(fd, kWriteSessionAttribute) != 0) {
            return -1;
        }
    }
    return xqm_mount_destination(mount_point);
}

namespace {

// One less than the 1024 bytes of marker_name and of the local parent buffer, leaving room for the
// terminator.
constexpr size_t kMarkerPathMax = 1023;

// Setting -1 makes a second call do nothing, so a descriptor number that has since been reused for
// another file is not closed by mistake.
void close_descriptor(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Compares device and inode, since a name can be pointed at another file while the descriptor
// stays with the old one. A symbolic link under that name is not followed and so does not match.
bool same_file(int fd, int directory, const char *name) {
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 &&
           fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

void close_marks(bv_write_marks &marks) {
    close_descriptor(&marks.marker);
    close_descriptor(&marks.write_source);
    close_descriptor(&marks.parent);
}

}  // namespace

// The order is attribute check, marker file, attribute, then syncs. Two workers that both find no
// attribute still cannot both go on, because the exclusive creation of the marker lets only one
// through.
int bv_write_marks_begin(bv_write_marks &marks, xqm_container *container) {
    // A refused attempt leaves what it opened recorded; a new attempt starts
    // afresh instead of leaking it.
    close_marks(marks);
    int fd = xqm_container_descriptor(container);
    int present = bv_xattr_present(fd, kWriteSessionAttribute);
    if (present == 1) {
        return -XQM_EALREADY;
    }
    if (present < 0) {
        return present;
    }
    // The duplicate is what bv_write_marks_end uses to remove and sync the attribute after the
    // container has been closed.
    marks.write_source = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (marks.write_source < 0) {
        return -bv_last_error();
    }

    const char *path = xqm_container_path(container);
    size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length > kMarkerPathMax || length + std::strlen(kWriteSessionSuffix) > kMarkerPathMax) {
        return -XQM_ENAMETOOLONG;
    }
    const char *slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    if (slash == nullptr) {
        return -XQM_EINVAL;
    }
    // Fits: the whole path and the suffix are within 1023 bytes.
    std::strcpy(marks.marker_name, slash + 1);
    std::strcat(marks.marker_name, kWriteSessionSuffix);
    char parent[kMarkerPathMax + 1];
    // For a file directly under the root the slash is the first character and must be kept:
    // "/a.raw" gives "/", while "/d/a.raw" gives "/d".
    size_t parent_length = slash == path ? 1 : static_cast<size_t>(slash - path);
    std::memcpy(parent, path, parent_length);
    parent[parent_length] = '\0';

    // The marker may only sit in a directory that nobody else can change.
    marks.parent = open(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (marks.parent < 0 || fstat(marks.parent, &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0) {
        return -XQM_EACCES;
    }
    // O_EXCL makes creation the test itself: an existing marker, even a symbolic link, fails with
    // EEXIST and is reported as an unfinished earlier session.
    marks.marker = openat(marks.parent, marks.marker_name,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (marks.marker < 0) {
        return errno == EEXIST ? -XQM_EALREADY : -bv_last_error();
    }
    // The attribute's value is the marker's name, which ties the container to the file beside it.
    int rc = bv_xattr_create(marks.write_source, kWriteSessionAttribute, marks.marker_name,
                             std::strlen(marks.marker_name));
    if (rc != 0) {
        return rc;
    }
    // The parent directory is synced too, because syncing a new file does not by itself make its
    // directory entry durable. Writing may begin only after all three succeed.
    for (int durable : {fd, marks.marker, marks.parent}) {
        if (xqm_platform_sync(durable) != 0) {
            return -bv_last_error();
        }
    }
    return 0;
}

// When no marker was created there is nothing to clear, and the result is 0 even with `clear`.
// Without `clear` the marks stay on disk, so the next bv_write_marks_begin refuses the container.
int bv_write_marks_end(bv_write_marks &marks, bool clear) {
    int result = 0;
    if (marks.marker >= 0 && clear) {
        // Each step runs only if the one before it succeeded. The attribute's removal is made
        // durable before the marker is unlinked, so an interruption in between still leaves the
        // marker file to stop a new session. A replaced marker fails same_file, and then neither
        // mark is touched.
        bool cleared = same_file(marks.marker, marks.parent, marks.marker_name) &&
                       bv_xattr_remove(marks.write_source, kWriteSessionAttribute) == 0 &&
                       xqm_platform_sync(marks.write_source) == 0 &&
                       unlinkat(marks.parent, marks.marker_name, 0) == 0 &&
                       xqm_platform_sync(marks.parent) == 0;
        result = cleared ? 0 : XQM_EIO;
    }
    close_marks(marks);
    return result;
}
