// The mount worker program: its command line, the credentials on standard
// input, the local and network opens of the container, the filesystem
// process's two phases, the result line and, after teardown, the "unmounted"
// line and the exit status.
#include "direct_worker.h"

#include "engine/credential_request.h"
#include "engine/event_writer.h"
#include "engine/guest.h"
#include "engine/network_steps.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/hardening.h"
#include "runtime/runtime.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/crypto.h"
#include "xqm/diagnostics.h"
#include "xqm/event_lines.h"
#include "xqm/guest_probe.h"
#include "xqm/network_open.h"
#include "xqm/secret.h"
#include "xqm/smb.h"
#include "xqm/system_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bv_worker_state g_worker;

namespace {

constexpr size_t kVolumeIdDigits = 32;
constexpr const char *kVolumeIdPrefix = "--volume-id=";
constexpr size_t kArgumentCount = 6;  // after the form word, without "write"

// The command line, taken apart.
struct worker_command {
    bool network = false;
    bool writes = false;
    const char *const *arguments = nullptr;  // six: the form's table
    bool has_volume_id = false;
    uint8_t volume_id[16] = {};
};

int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The "--volume-id=" argument: exactly 32 lower-case hexadecimal digits.
bool parse_volume_id(const char *text, uint8_t out[16]) {
    if (std::strlen(text) != kVolumeIdDigits) {
        return false;
    }
    for (size_t i = 0; i < kVolumeIdDigits; i += 2) {
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// 0 with the command filled in, else the exit status of the usage line.
int parse_command(int argc, char **argv, const bv_worker_kind &kind, worker_command *command) {
    const char *form = argc > 1 ? argv[1] : "";
    command->network = std::strcmp(form, "mount-network") == 0;
    int count = argc - 2;
    if (command->network && count >= 1 &&
        std::strncmp(argv[argc - 1], kVolumeIdPrefix, std::strlen(kVolumeIdPrefix)) == 0) {
        if (!parse_volume_id(argv[argc - 1] + std::strlen(kVolumeIdPrefix), command->volume_id)) {
            return failure("usage", "Invalid network container identity.");
        }
        command->has_volume_id = true;
        --count;
    }
    bool known_form = command->network || std::strcmp(form, "mount") == 0;
    bool write_word = !kind.always_writes && count == static_cast<int>(kArgumentCount) + 1 &&
                      std::strcmp(argv[2 + kArgumentCount], "write") == 0;
    if (!known_form || (count != static_cast<int>(kArgumentCount) && !write_word)) {
        return failure("usage", "Expected a mount request from the session service.");
    }
    command->writes = kind.always_writes || write_word;
    command->arguments = argv + 2;
    return 0;
}

void on_cancel(int /*signal_number*/) {
    g_worker.cancelled = 1;
}

// The secrets of one run, each in its own locked, wiped mapping.
struct worker_secrets {
    xqm_secret_buffer password{BV_PASSWORD_BUFFER_SIZE};
    xqm_secret_buffer system_key{BV_SYSTEM_KEY_BUFFER_SIZE};
    xqm_secret_buffer keyfile_key{BV_KEYFILE_SECRET_SIZE};
    xqm_secret_buffer network;  // a bv_network_credentials record (network form)
    bool keyfile = false;
    uint32_t algorithm = BV_CIPHER_AUTOMATIC;

    bool valid() const { return password.valid() && system_key.valid() && keyfile_key.valid(); }
    const char *password_text() const { return reinterpret_cast<const char *>(password.data()); }
    void forget_password() {
        secure_memzero(password.data(), password.size());
        secure_memzero(keyfile_key.data(), keyfile_key.size());
    }
    void wipe() {
        password.reset();
        system_key.reset();
        keyfile_key.reset();
        network.reset();
    }
};

// The network frame (network form), then one credential request of kind 1
// or 3 and the end of input. 0, or the exit status of the error line.
int read_credentials(const worker_command &command, worker_secrets &secrets) {
    if (command.network) {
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
    int rc = !secrets.valid()
                 ? -1
                 : bv_credentials(STDIN_FILENO, reinterpret_cast<char *>(secrets.password.data()),
                                  secrets.password.size(),
                                  reinterpret_cast<char *>(secrets.system_key.data()), &algorithm,
                                  nullptr, secrets.keyfile_key.data(), new_keyfile, &keyfile,
                                  &new_keyfile_given);
    secure_memzero(new_keyfile, sizeof new_keyfile);
    if (rc != 0) {
        return failure("protocol", "Invalid credential request.");
    }
    secrets.keyfile = keyfile != 0;
    secrets.algorithm = algorithm;
    if (secrets.keyfile) {
        if (command.network) {
            return failure("unsupported",
                           "Portable keyfiles require local AES containers. Change credentials "
                           "using a verified encrypted copy.");
        }
        return 0;
    }
    const char *key_text = reinterpret_cast<const char *>(secrets.system_key.data());
    rc = key_text[0] != '\0' ? xqm_set_system_key_hex(key_text) : xqm_use_builtin_system_key();
    secure_memzero(secrets.system_key.data(), secrets.system_key.size());
    if (rc != 0) {
        return failure("systemKey", "The system key must contain exactly 14 hexadecimal digits.");
    }
    return 0;
}

// What the open and unlock found, for the checks that follow and the result line.
struct worker_open {
    char resolved[PATH_MAX] = {};
    char report[256] = "Not checked";
    bool plaintext = false;
    const char *backend = nullptr;
};

int system_failure(int code) {
    return failure("io", bv_strerror(code));
}

// The conversion-recovery files beside the given and the resolved path.
int recovery_files(const char *given, const char *resolved) {
    int first = recovery_marker(given);
    int second = recovery_marker(resolved);
    return first < 0 || second < 0 ? -1 : first == 1 || second == 1 ? 1 : 0;
}

// "mount": resolve, check recovery files, open under the container lock,
// validate, unlock and verify. 0, or the exit status of the error line.
int open_local(const worker_command &command, worker_secrets &secrets, worker_open &opened) {
    const char *container_path = command.arguments[0];
    if (realpath(container_path, opened.resolved) == nullptr) {
        return system_failure(bv_last_error());
    }
    int recovery = recovery_files(container_path, opened.resolved);
    if (recovery < 0) {
        return failure("io", "Cannot check conversion recovery files.");
    }
    if (recovery == 1) {
        return failure("recovery",
                       "An unfinished conversion or partial copy was detected. Container access is "
                       "blocked.");
    }
    int rc = xqm_open_mode(opened.resolved, command.writes ? XQM_OPEN_EXCLUSIVE : XQM_OPEN_SHARED,
                           &g_worker.container);
    if (rc == -XQM_ENOTSUP) {
        return failure("unsupported", "Use a Brimvale build that supports this container profile.");
    }
    if (rc == -XQM_EREMOTE) {
        return failure("localStorage",
                       "Copy the keyfile container to supported local storage before opening it.");
    }
    if (rc == -XQM_EBUSY) {
        return failure("busy", bv_strerror(rc));
    }
    if (rc != 0) {
        return system_failure(rc);
    }
    xqm_container *container = g_worker.container;
    struct stat st;
    if (fstat(xqm_container_descriptor(container), &st) != 0 || !S_ISREG(st.st_mode)) {
        return failure("unsupported",
                       "Select a regular container file. Device access is not supported.");
    }
    if (xqm_mount_validate(container, st, command.arguments[1], command.arguments[2],
                           command.arguments[3], command.writes) != 0) {
        return failure("identity",
                       "The container changed or is on an unsupported backing filesystem.");
    }
    rc = xqm_try_plaintext(container);
    if (rc == 0) {
        opened.plaintext = true;
    } else if (rc != -XQM_EACCES) {
        return failure("io", "The container could not be read.");
    }
    if (!(opened.plaintext && !secrets.keyfile)) {
        rc = xqm_set_credentials_with_keyfile(
            container, secrets.password_text(),
            secrets.keyfile ? secrets.keyfile_key.data() : nullptr, secrets.algorithm);
        if (rc == -XQM_ENOTSUP) {
            return failure("unsupported", "These credentials do not match the container profile.");
        }
        if (rc == -XQM_ENODATA) {
            return failure("keyfileRequired", "Choose the keyfile for this container.");
        }
        if (rc == -XQM_EACCES) {
            return failure("credentials", "Credentials could not be checked.");
        }
        if (rc != 0) {
            return failure("io", "Credentials could not be checked.");
        }
    }
    secrets.forget_password();
    int verified = xqm_verify_credentials(container, opened.report, sizeof opened.report);
    if (verified == 3) {
        return failure("io", "An I/O error occurred while checking the container.");
    }
    if (verified != 0) {
        return failure("credentials",
                       "The password, cipher, or system key did not match a supported filesystem. "
                       "The container may also be damaged.");
    }
    if (xqm_container_image_size(container) % XQM_SECTOR_SIZE != 0) {
        return failure("unsupported", "The container has an incomplete final sector.");
    }
    xqm_compressed *compressed = xqm_container_compressed(container);
    if (compressed != nullptr && xqm_compressed_degraded(compressed) != 0) {
        return failure("recovery",
                       "A recovery checkpoint is damaged. Create a verified encrypted copy before "
                       "mounting. The original stays unchanged.");
    }
    opened.backend = opened.plaintext ? nullptr : write_backend(container);
    return 0;
}

// "mount-network": the destination, the server address, the SMB session and
// the admission of the container, then the guest's probe.
int open_network(const worker_command &command, worker_secrets &secrets, worker_open &opened) {
    if (xqm_mount_destination(command.arguments[3]) != 0) {
        return failure("identity", "The mount destination is unavailable.");
    }
    const int64_t deadline = now_ms() + kNetworkTimeoutMs;
    char address[NETWORK_ADDRESS_SIZE];
    if (int rc = network_address(command.arguments[0], address, deadline, &g_worker.cancelled);
        rc != 0) {
        return network_failure(rc, nullptr, BV_NETWORK_FLAVOUR_NETWORK);
    }
    const auto *account = reinterpret_cast<const bv_network_credentials *>(secrets.network.data());
    const bv_smb_target target{address,
                               command.arguments[1],
                               account->user,
                               account->password,
                               account->domain[0] != '\0' ? account->domain : nullptr,
                               kNetworkTimeoutMs,
                               &g_worker.cancelled,
                               deadline};
    bv_smb_failure detail{};
    int rc = bv_network_open(&target, command.arguments[2], secrets.password_text(),
                             command.writes ? BV_SMB_MODE_WRITE : BV_SMB_MODE_READ,
                             command.has_volume_id ? command.volume_id : nullptr, &g_worker.session,
                             &g_worker.container, &detail);
    secrets.network.reset();
    secrets.forget_password();
    if (rc != 0) {
        return network_failure(rc, &detail, BV_NETWORK_FLAVOUR_NETWORK);
    }
    if (xqm_verify_credentials(g_worker.container, opened.report, sizeof opened.report) != 0) {
        bv_smb_failure io_detail{};
        int sticky = bv_smb_io_error(g_worker.session, &io_detail);
        if (sticky != 0) {
            return network_failure(sticky, &io_detail, BV_NETWORK_FLAVOUR_NETWORK);
        }
        return failure("verification",
                       "The network container does not contain a readable filesystem.");
    }
    opened.backend =
        xqm_container_read_only(g_worker.container) ? nullptr : write_backend(g_worker.container);
    return 0;
}

void member_bool(const char *key, bool value) {
    std::printf(",\"%s\":%s", key, value ? "true" : "false");
}

void member_string(const char *key, const char *value) {
    std::printf(",\"%s\":", key);
    json_string(value);
}

// The engine's result record with the worker's values and the filesystem
// process's identity, which the service checks at unmount.
void print_result(const worker_open &opened, const bv_worker_kind &kind) {
    xqm_container *container = g_worker.container;
    xqm_compressed *compressed = xqm_container_compressed(container);
    bool read_only = xqm_container_read_only(container);
    bool plaintext = opened.plaintext && !kind.always_writes;
    bool degraded = compressed != nullptr && xqm_compressed_degraded(compressed) != 0;
    bool unclean = compressed != nullptr && xqm_compressed_unclean(compressed) != 0;
    uint32_t cipher = xqm_container_cipher_in_use(container);

    event_begin(bv_event_kind::result);
    member_string("format", xqm_format_get_name(xqm_container_format(container)));
    member_string("cipher", plaintext ? "Unencrypted" : xqm_crypto_get_algo_name(cipher));
    member_string("filesystem", opened.report);
    member_bool("writeRecoveryRequired", compressed != nullptr && read_only && unclean);
    bool keyfile_required = compressed != nullptr && xqm_compressed_keyfile_hint(compressed) != 0;
    member_bool("keyfileRequired", keyfile_required);
    member_bool("keyfileMixed",
                keyfile_required && xqm_compressed_password_candidate(compressed) != 0);
    member_bool("fullVerified", false);
    member_bool("networkProfile",
                compressed != nullptr && xqm_compressed_network_profile(compressed) != 0);
    uint8_t volume_id[16];
    if (compressed != nullptr && xqm_compressed_volume_id(compressed, volume_id) == 1) {
        std::fputs(",\"volumeID\":\"", stdout);
        for (uint8_t byte : volume_id) {
            std::printf("%02x", byte);
        }
        std::fputc('"', stdout);
    }
    member_string("filesystemType", filesystem_type(container));
    member_bool("experimentalWriteSupported", opened.backend != nullptr);
    if (opened.backend != nullptr) {
        member_string("experimentalWriteBackend", opened.backend);
    }
    if (!opened.plaintext) {
        std::printf(",\"newPasswordLimit\":%zu", xqm_rekey_password_limit(cipher));
    }
    pid_t child = g_worker.fs_child;
    std::printf(",\"filesystemPID\":%d,\"filesystemStart\":%llu", static_cast<int>(child),
                static_cast<unsigned long long>(xqm_process_start(child)));
    struct stat st;
    if (xqm_container_local(container) && fstat(xqm_container_descriptor(container), &st) == 0) {
        std::printf(",\"allocatedSize\":%llu", static_cast<unsigned long long>(st.st_blocks) * 512);
    }
    if (compressed != nullptr) {
        member_string("compression", xqm_compressed_enabled(compressed) ? "fast" : "off");
        member_bool("recoveryCopyAvailable", degraded);
    }
    std::printf(",\"size\":%llu",
                static_cast<unsigned long long>(xqm_container_image_size(container)));
    member_bool("verified", true);
    member_bool("recoveryRequired", compressed != nullptr && (degraded || (read_only && unclean)));
    member_bool("plaintext", plaintext);
    member_bool("isCD", xqm_container_disc(container));
    member_bool("memoryLocked", xqm_secret_memory_locked() != 0);
    event_end();
}

// The error line of a filesystem process that did not accept the volume.
int filesystem_failure(int status, const bv_worker_kind &kind) {
    if (status == -XQM_EPROTO || g_worker.fs_child <= 0) {
        return failure("installation",
                       "The filesystem helper is missing or incompatible. Reinstall a complete "
                       "Brimvale build.");
    }
    return failure("filesystem", status == -XQM_EALREADY ? kind.needs_recovery : kind.cannot_open);
}

// Prints the "unmounted" line and makes it durable: false when that failed.
bool print_unmounted(int error) {
    event_begin(bv_event_kind::unmounted);
    std::printf(",\"%s\":%d", BV_EVENT_KEY_ERROR, error);
    if (g_worker.close_unconfirmed) {
        std::printf(",\"%s\":true", BV_EVENT_KEY_CLOSE_UNCONFIRMED);
    }
    event_end();
    if (std::ferror(stdout) != 0) {
        return false;
    }
    // A pipe or terminal cannot be synchronised; the service's worker.json can.
    return xqm_platform_sync(STDOUT_FILENO) == 0 || errno == EINVAL || errno == EROFS;
}

// Opens, starts and serves: the exit status so far.
int run_mount(const worker_command &command, const bv_worker_kind &kind, worker_secrets &secrets,
              worker_open &opened, bool *serve_failed) {
    if (int rc = read_credentials(command, secrets); rc != 0) {
        return rc;
    }
    int rc = command.network ? open_network(command, secrets, opened)
                             : open_local(command, secrets, opened);
    if (rc != 0) {
        return rc;
    }
    if (command.writes &&
        (opened.backend == nullptr || std::strcmp(opened.backend, kind.backend) != 0)) {
        return failure("writeUnsupported",
                       "This container does not support experimental write access. Check its "
                       "credentials and use a current Brimvale build.");
    }
    const char *const *mount = command.network ? command.arguments + 3 : command.arguments + 1;
    const char *mount_point = mount[0];
    const char *activity_socket = command.network ? mount[1] : mount[3];
    const char *volume_name = command.network ? mount[2] : mount[4];
    bv_storage_build(g_worker.container);
    int prepared = bv_mount_prepare(mount_point, activity_socket, volume_name);
    if (prepared != 0) {
        bv_smb_failure detail{};
        int sticky = command.network ? bv_smb_io_error(g_worker.session, &detail) : 0;
        return sticky != 0 ? network_failure(sticky, &detail, BV_NETWORK_FLAVOUR_NETWORK)
                           : filesystem_failure(prepared, kind);
    }
    print_result(opened, kind);
    if (!command.network && recovery_files(command.arguments[0], opened.resolved) != 0) {
        return failure("recovery", "Conversion state changed. Mounting was stopped.");
    }
    std::fflush(stdout);
    int served = bv_mount_serve();
    *serve_failed = served != 0;
    return served;
}

}  // namespace

int bv_worker_main(int argc, char **argv, const bv_worker_kind &kind) {
    if (argc == 3 && std::strcmp(argv[1], kNetworkResolveVerb) == 0) {
        return network_resolve_host(argv[2]);
    }
    worker_command command;
    if (int rc = parse_command(argc, argv, kind, &command); rc != 0) {
        return rc;
    }
    // The core's diagnostic lines belong with the worker's own, in the
    // session's worker.log.
    xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr);
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // The worker holds the container's keys: no core file, and no reading of
    // its memory by other processes of the user.
    if (bv_disable_core_dumps() != 0 || bv_set_not_dumpable() != 0) {
        return failure("protection", "Cannot disable core dumps.");
    }
    if (command.network) {
        struct sigaction action = {};
        action.sa_handler = on_cancel;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
    }

    int status;
    bool serve_failed = false;
    {
        worker_secrets secrets;
        worker_open opened;
        status = run_mount(command, kind, secrets, opened, &serve_failed);
        secrets.wipe();
    }
    bool unclean = bv_mount_teardown(command.writes, serve_failed);
    int close_error = 0;
    if (g_worker.session != nullptr) {
        close_error = bv_smb_close(g_worker.session);
        g_worker.session = nullptr;
        if (close_error != 0) {
            g_worker.close_unconfirmed = true;
            if (status != 0) {
                status = network_close_failure(status);
            }
        }
    }
    xqm_clear_system_key();

    int error = g_worker.fs_result != 0 ? -g_worker.fs_result
                : unclean               ? XQM_EIO
                                        : (close_error < 0 ? -close_error : close_error);
    // The ext4 worker reports the end of a writable run (or an unconfirmed
    // close); the exFAT and NTFS workers always write and always report.
    if (kind.always_writes || command.writes || g_worker.close_unconfirmed) {
        if (!print_unmounted(error)) {
            status = 1;
        }
    }
    if (error != 0 && status == 0) {
        status = 1;
    }
    return status;
}
