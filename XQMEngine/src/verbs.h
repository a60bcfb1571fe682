// The engine's verb catalogue: one row per verb says everything the dispatcher
// knows of it (argument shape, which arguments name files, what it reads on
// standard input, which portable keyfiles it takes, how it locks the
// container, what SIGTERM does, its set-up and its handler), and the checks of
// the command line, applied in a fixed order before anything is touched.
#pragma once

#include "engine/network_steps.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "xqm/wire_limits.h"

// What a verb reads on standard input.
enum class engine_input : uint8_t {
    none,
    current,          // credential request of kind 1 or 3
    current_and_new,  // kind 2 or 4 (the new-secret buffer is given)
    network_current,  // network credential frame, then kind 1
    import_worker,    // read by the import worker itself
};

// Which portable keyfiles a verb takes (a request of kind 3 or 4).
enum class engine_keyfiles : uint8_t {
    refused,
    current,          // the current credentials only
    current_and_new,  // current and new credentials
    // current and new, when the output's cipher (the command line's) is AES-256-XTS
    current_and_new_aes_output,
    // new credentials only, when the request names AES-256-XTS (a new container)
    new_aes,
};

// How a verb holds its source container once it is open.
enum class engine_lock : uint8_t {
    shared,     // readers share it
    exclusive,  // nothing else may use it while the verb makes a copy of it
};

// What SIGTERM does while the verb runs.
enum class engine_sigterm : uint8_t {
    default_action,
    cancellation_flag,  // sets g_engine_run.cancel_requested, which the verb polls
};

// What runs before the handler.
enum class engine_set_up : uint8_t {
    standard,  // hardening, the SIGTERM behaviour, secret buffers, the credential request
    none,      // the handler alone: listings and helpers that read no secret
    own,       // the handler sets itself up and checks its own arguments
};

struct engine_run;

// Runs a verb after its arguments were checked: the exit status.
using engine_handler = int (*)(engine_run &run);

// Positions (after the verb) of the arguments that name files: they are echoed
// in result lines, which must stay valid JSON text. One bit per position.
using engine_paths = uint8_t;
constexpr engine_paths engine_path_at(unsigned position) {
    return static_cast<engine_paths>(1u << position);
}

struct engine_verb {
    const char *name;
    uint8_t arguments = 0;             // required after the verb
    bool compression_pair = false;     // may be followed by MODE CHUNK
    bool network = false;              // may end with --volume-id=HEX; the count is exact
    int8_t cipher_at = -1;             // position of an output ALGORITHM argument
    bool keeps_cipher = false;         // ALGORITHM may be 255: keep the container's cipher
    int8_t device_identity_at = -1;    // position of a device IDENTITY argument
    bool zero_damaged_option = false;  // may end with BV_ZERO_DAMAGED_ARGUMENT
    bool read_only_option = false;     // may end with BV_READ_ONLY_ARGUMENT
    engine_paths paths = 0;
    engine_input input = engine_input::none;
    engine_keyfiles keyfiles = engine_keyfiles::refused;
    engine_lock lock = engine_lock::shared;
    engine_sigterm sigterm = engine_sigterm::default_action;
    engine_set_up set_up = engine_set_up::standard;
    engine_handler handler = nullptr;
};

// The verbs the engine runs itself as, in a child: their rows carry these names.
// The name-resolution child is the one every network program runs itself as.
inline constexpr const char *kEngineResolveVerb = kNetworkResolveVerb;
inline constexpr const char *kEngineImportWorkerVerb = "veracrypt-import-worker";
inline constexpr const char *kEngineImportGuardianVerb = "import-output-guardian";

// Every row, and the row of a verb name (or null).
std::span<const engine_verb> engine_verb_catalogue();
const engine_verb *engine_find_verb(const char *name);

// A command line that passed the argument checks.
struct engine_command {
    const engine_verb *verb = nullptr;
    std::vector<std::string> arguments;        // after the verb, without the pair and volume id
    uint32_t algorithm = BV_CIPHER_AUTOMATIC;  // the ALGORITHM argument, when the verb has one
    uint64_t device_identity = 0;              // the IDENTITY argument, when the verb has one
    bool has_compression_pair = false;
    bool compression = false;  // MODE "fast"
    uint32_t chunk_size = 0;   // CHUNK
    bool has_volume_id = false;
    uint8_t volume_id[16] = {};
    bool zero_damaged = false;  // export: data that fails authentication is written as zeros
    bool read_only = false;     // verify: for a use that only reads (a file cut short verifies)
};

// A usage failure: always the code "usage".
struct engine_usage_error {
    std::string message;
};

// Checks argv as the dispatcher does (verb, volume identity, counts, cipher,
// device identity, compression pair, paths). Returns true with *command filled,
// or false with *error set. Verbs that set themselves up are dispatched before
// these checks and refused here.
bool engine_parse_command(int argc, const char *const *argv, engine_command *command,
                          engine_usage_error *error);

// The command of a verb that sets itself up: its row and every argument as given.
engine_command engine_own_command(const engine_verb *verb, int argc, const char *const *argv);

extern const char *const kEngineUsage;

// The usage failure of a path argument that is not UTF-8 text (Linux allows
// any bytes but "/" and zero in a name; event lines carry only UTF-8).
extern const char *const kEnginePathNotUtf8;

// The failure of an output name too long to keep its companion files (the
// replacement journal, conversion state) within the 255-byte name limit.
extern const char *const kEngineOutputNameTooLong;

// True when the path is valid UTF-8 text.
bool engine_path_is_text(const char *path);
