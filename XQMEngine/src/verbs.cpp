// The engine's verb table and its command-line checks.
#include "verbs.h"

#include "engine.h"
#include "image.h"
#include "local_verbs.h"
#include "network_verbs.h"
#include "xqm/crypto.h"
#include "xqm/kdf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char *const kEngineUsage =
    "Expected inspect FILE, verify FILE, export FILE OUTPUT, repair FILE OUTPUT, rekey FILE "
    "OUTPUT, convert FILE OUTPUT ALGORITHM, or create OUTPUT BYTES FILESYSTEM LABEL.";
const char *const kEnginePathNotUtf8 =
    "File paths must be valid UTF-8. Rename the file or folder and try again.";

namespace {

using enum engine_input;
using enum engine_sigterm;

constexpr engine_verb kVerbs[] = {
    {"creation-options", 0, false, false, none, default_action,
     [](engine_run &) { return verb_creation_options(); }},
    {"devices", 0, false, false, none, default_action, [](engine_run &) { return verb_devices(); }},
    {"inspect", 1, false, false, none, default_action, run_local_verb},
    {"verify", 1, false, false, current, default_action, run_local_verb},
    {"verify-full", 1, false, false, current, cancellation_flag, run_local_verb},
    {"export", 2, false, false, current, default_action, run_local_verb},
    {"repair", 2, false, false, current, cancellation_flag, run_local_verb},
    {"rekey", 2, true, false, current_and_new, cancellation_flag, run_local_verb},
    {"convert", 3, true, false, current_and_new, cancellation_flag, run_local_verb},
    {"replace", 2, true, false, current_and_new, cancellation_flag, run_local_verb},
    {"prepare-network", 2, true, false, current_and_new, cancellation_flag, run_local_verb},
    {"create", 4, true, false, current_and_new, cancellation_flag, run_create_verb},
    {"image", 4, true, false, current_and_new, cancellation_flag, run_image_verb},
    {"verify-network", 3, false, true, network_current, cancellation_flag, run_network_verb},
    {"verify-network-full", 3, false, true, network_current, cancellation_flag, run_network_verb},
    {"recover-network", 4, false, true, network_current, cancellation_flag, run_network_verb},
    {"recover-replacement", 1, false, false, none, default_action, run_recover_replacement},
    {"resolve-network-host", 1, false, false, none, default_action, run_resolve_network_host},
    {"import-veracrypt", 2, false, false, import_worker, default_action, nullptr},
    {"veracrypt-import-worker", 0, false, false, import_worker, default_action, nullptr},
};

bool is(const engine_verb *verb, const char *name) {
    return std::strcmp(verb->name, name) == 0;
}

bool fail(engine_usage_error *error, const char *message) {
    error->message = message;
    return false;
}

// Decodes "--volume-id=" + 32 lower-case hexadecimal digits.
bool parse_volume_id(const char *text, uint8_t out[16]) {
    if (std::strlen(text) != 32) {
        return false;
    }
    for (int i = 0; i < 32; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    for (int i = 0; i < 16; ++i) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    }
    return true;
}

// A decimal number with no sign, no spaces and no trailing characters.
bool parse_decimal(const char *text, uint64_t *value) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *value = parsed;
    return true;
}

// Positions (after the verb) of the arguments that name files: they are
// echoed in result lines, which must stay valid JSON text.
std::vector<size_t> path_positions(const engine_verb *verb) {
    if (verb->network) {
        return is(verb, "recover-network") ? std::vector<size_t>{2, 3} : std::vector<size_t>{2};
    }
    if (is(verb, "export") || is(verb, "repair") || is(verb, "rekey") || is(verb, "convert") ||
        is(verb, "prepare-network") || is(verb, "image")) {
        return {0, 1};
    }
    if (is(verb, "inspect") || is(verb, "verify") || is(verb, "verify-full") ||
        is(verb, "replace") || is(verb, "create") || is(verb, "recover-replacement")) {
        return {0};
    }
    return {};
}

bool paths_are_text(const engine_verb *verb, const std::vector<std::string> &args) {
    for (size_t position : path_positions(verb)) {
        if (position < args.size() && !engine_path_is_text(args[position].c_str())) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool engine_path_is_text(const char *path) {
    return xqm_valid_utf8(path, std::strlen(path)) == 1;
}

const engine_verb *engine_find_verb(const char *name) {
    for (const engine_verb &verb : kVerbs) {
        if (std::strcmp(verb.name, name) == 0) {
            return &verb;
        }
    }
    return nullptr;
}

bool engine_parse_command(int argc, const char *const *argv, engine_command *command,
                          engine_usage_error *error) {
    if (argc < 2) {
        return fail(error, kEngineUsage);
    }
    const engine_verb *verb = engine_find_verb(argv[1]);
    std::vector<std::string> args(argv + 2, argv + argc);
    *command = engine_command{};
    command->verb = verb;

    if (verb != nullptr && verb->network && !args.empty() &&
        args.back().rfind("--volume-id=", 0) == 0) {
        if (!parse_volume_id(args.back().c_str() + std::strlen("--volume-id="),
                             command->volume_id)) {
            return fail(error, "Invalid network container identity.");
        }
        command->has_volume_id = true;
        args.pop_back();
    }

    // The verbs that run with no argument, or with exactly one of their own.
    if (verb != nullptr && verb->required_arguments == 0) {
        if (!args.empty() || verb->input == engine_input::import_worker) {
            return fail(error, kEngineUsage);
        }
        command->arguments = std::move(args);
        return true;
    }
    if (verb != nullptr && (is(verb, "recover-replacement") || is(verb, "resolve-network-host"))) {
        if (args.size() != 1) {
            return fail(error, kEngineUsage);
        }
        if (!paths_are_text(verb, args)) {
            return fail(error, kEnginePathNotUtf8);
        }
        command->arguments = std::move(args);
        return true;
    }
    if (verb == nullptr || verb->input == engine_input::import_worker || args.empty()) {
        return fail(error, kEngineUsage);
    }

    size_t required = verb->required_arguments;
    if (verb->network) {
        if (args.size() != required) {
            return fail(error, "Expected server, share, path and a local output for recovery.");
        }
    } else if (args.size() < required) {
        return fail(error, "Missing arguments.");
    }

    if (is(verb, "convert") || is(verb, "replace") || is(verb, "image")) {
        size_t position = is(verb, "replace") ? 1 : 2;
        uint64_t algorithm = 0;
        bool parsed = parse_decimal(args[position].c_str(), &algorithm);
        bool keep_current = is(verb, "replace") && parsed && algorithm == 255;
        if (!keep_current && (!parsed || algorithm > 10 ||
                              xqm_cipher_supported(static_cast<uint32_t>(algorithm)) == 0)) {
            return fail(error, "Choose an available output algorithm.");
        }
        command->algorithm = static_cast<uint32_t>(algorithm);
        if (is(verb, "image")) {
            uint64_t identity = 0;
            if (!parse_decimal(args[3].c_str(), &identity) || identity == 0) {
                return fail(error, "Invalid device identity.");
            }
            command->device_identity = identity;
        }
    }

    if (verb->compression_pair && args.size() == required + 2) {
        const std::string &mode = args[required];
        const std::string &chunk = args[required + 1];
        if (mode != "fast" && mode != "off") {
            return fail(error, "Compression must be fast or off.");
        }
        if (chunk != "4096" && chunk != "16384" && chunk != "65536") {
            return fail(error, "Compression chunk size must be 4096, 16384 or 65536.");
        }
        command->has_compression_pair = true;
        command->compression = mode == "fast";
        command->chunk_size = static_cast<uint32_t>(std::stoul(chunk));
        args.resize(required);
    } else if (args.size() != required) {
        return fail(error, "Unexpected arguments.");
    }
    if (!paths_are_text(verb, args)) {
        return fail(error, kEnginePathNotUtf8);
    }
    command->arguments = std::move(args);
    return true;
}
