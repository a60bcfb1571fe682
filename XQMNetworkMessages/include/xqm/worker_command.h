// The command line by which the mount service starts a mount worker: one
// encoder that the service uses and one parser that every worker runs, so
// that both sides read the same list of words.
//
//   "mount" CONTAINER MOUNTPOINT DEVICE INODE ACTIVITY_SOCKET [MOUNT_OPTIONS] ["write"]
//   "mount-network" SERVER[:PORT] SHARE PATH MOUNTPOINT ACTIVITY_SOCKET [MOUNT_OPTIONS]
//       ["write"] ["--volume-id=" + 32 lower-case hexadecimal digits]
//   "resolve-network-host" HOST
//
// Which of the bracketed words a worker takes is its grammar: the direct
// workers take the options of their filesystem process's mount (the word of
// xqm/mount_options.h, which they pass on unread; a plain word is the volume
// name alone), the ext4 worker alone takes "write", the writable disk-image
// worker has no network form and resolves no hosts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr char kWorkerMountForm[] = "mount";
inline constexpr char kWorkerMountNetworkForm[] = "mount-network";
inline constexpr char kWorkerResolveForm[] = "resolve-network-host";
inline constexpr char kWorkerWriteWord[] = "write";

// What one worker program's command line may carry.
struct bv_worker_grammar {
    bool mount_options;  // MOUNT_OPTIONS follows ACTIVITY_SOCKET
    bool write_word;     // an optional "write" after the positional arguments
    bool network;        // "mount-network" is a form of this worker
    bool resolve;        // "resolve-network-host" HOST is answered
};

// quorlin-ext4-worker: writes only when asked.
inline constexpr bv_worker_grammar BV_WORKER_GRAMMAR_EXT4 = {true, true, true, true};
// quorlin-exfat-worker and quorlin-ntfs-worker: always write.
inline constexpr bv_worker_grammar BV_WORKER_GRAMMAR_DIRECT = {true, false, true, true};
// quorlin-mount-worker: serves an image, not a named volume.
inline constexpr bv_worker_grammar BV_WORKER_GRAMMAR_IMAGE = {false, false, true, true};
// quorlin-apfs-worker: local containers only.
inline constexpr bv_worker_grammar BV_WORKER_GRAMMAR_WRITABLE_IMAGE = {false, false, false, false};

enum class bv_worker_form : uint8_t { mount, mount_network, resolve_host };

// One command line, taken apart. The texts point into the parsed argument
// vector (or, for the encoder, into the caller's strings); null when the
// form has no such word.
struct bv_worker_command {
    bv_worker_form form = bv_worker_form::mount;
    const char *container = nullptr;  // "mount"
    const char *device = nullptr;     // "mount": decimal device number
    const char *inode = nullptr;      // "mount": decimal inode number
    const char *server = nullptr;     // "mount-network": SERVER[:PORT]
    const char *share = nullptr;
    const char *path = nullptr;
    const char *host = nullptr;  // "resolve-network-host"
    const char *mount_point = nullptr;
    const char *activity_socket = nullptr;
    const char *mount_options = nullptr;  // the direct workers
    bool write = false;                   // the "write" word was given
    bool has_volume_id = false;           // "mount-network" only
    uint8_t volume_id[16] = {};
};

enum class bv_worker_command_error : uint8_t {
    none,
    usage,     // any command line the grammar does not describe
    identity,  // a last "--volume-id=" argument that is not 32 lower-case digits
};

// Takes `argv` apart (argv[0], the program, is ignored) by `grammar`, in this
// order: "resolve-network-host" HOST alone; a last argument of the network
// form that begins with "--volume-id=" (refused as `identity` unless valid);
// then the count of the rest, "write" being the one extra word a grammar may
// allow, in the last place. Nothing in `out` is meaningful after an error.
bv_worker_command_error bv_worker_command_parse(int argc, const char *const *argv,
                                                const bv_worker_grammar &grammar,
                                                bv_worker_command *out) noexcept;

// The usage line's message for an error: "Invalid network container
// identity." or "Expected a mount request from the session service.".
const char *bv_worker_command_error_text(bv_worker_command_error error) noexcept;

// The argument vector (without the program) of a command: the form word,
// its positional arguments (a null one as an empty word, which the worker
// refuses), MOUNT_OPTIONS when given, "write" when set and, for the network
// form, the identity argument when set.
std::vector<std::string> bv_worker_command_encode(const bv_worker_command &command);
