// The engine's verb table and the checks of its command line, applied in a
// fixed order before anything is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a verb reads on standard input.
enum class engine_input : uint8_t {
    none,
    current,          // credential request of kind 1 or 3
    current_and_new,  // kind 2 or 4 (the new-secret buffer is given)
    network_current,  // network credential frame, then kind 1
    import_worker,    // read by the import worker itself
};

// What SIGTERM does while the verb runs.
enum class engine_sigterm : uint8_t {
    default_action,
    cancellation_flag,
};

struct engine_run;

// Runs a verb after its arguments were checked: the exit status.
using engine_handler = int (*)(engine_run &run);

struct engine_verb {
    const char *name;
    uint8_t required_arguments;  // after the verb
    bool compression_pair;       // may be followed by MODE CHUNK
    bool network;                // may end with --volume-id=HEX
    engine_input input;
    engine_sigterm sigterm;
    engine_handler handler;  // null while this build does not carry the verb
};

// The verbs that open a container or run a dispatcher step of their own.
const engine_verb *engine_find_verb(const char *name);

// A command line that passed the argument checks.
struct engine_command {
    const engine_verb *verb = nullptr;
    std::vector<std::string> arguments;  // after the verb, without the pair and volume id
    uint32_t algorithm = 255;            // convert, replace, image
    uint64_t device_identity = 0;        // image
    bool has_compression_pair = false;
    bool compression = false;  // MODE "fast"
    uint32_t chunk_size = 0;   // CHUNK
    bool has_volume_id = false;
    uint8_t volume_id[16] = {};
};

// A usage failure: always the code "usage".
struct engine_usage_error {
    std::string message;
};

// Checks argv as the dispatcher does (verb, volume identity, counts, cipher,
// device identity, compression pair). Returns true with *command filled, or
// false with *error set. The import verbs are not handled here.
bool engine_parse_command(int argc, const char *const *argv, engine_command *command,
                          engine_usage_error *error);

extern const char *const kEngineUsage;

// The usage failure of a path argument that is not UTF-8 text (Linux allows
// any bytes but "/" and zero in a name; event lines carry only UTF-8).
extern const char *const kEnginePathNotUtf8;

// True when the path is valid UTF-8 text.
bool engine_path_is_text(const char *path);
