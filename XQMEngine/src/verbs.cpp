// The engine's verb catalogue and its command-line checks.
#include "verbs.h"

#include "handlers.h"
#include "xqm/crypto.h"
#include "xqm/event_lines.h"
#include "xqm/file_refusals.h"
#include "xqm/kdf.h"
#include "xqm/volume_id_argument.h"
#include "xqm/wire_limits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Given when the verb is missing or unknown, when it sets itself up, when a verb without set-up
// has the wrong argument count, and when a standard verb has no arguments left.
const char *const kEngineUsage =
    "Expected inspect FILE, verify FILE, export FILE OUTPUT, repair FILE OUTPUT, rekey FILE "
    "OUTPUT, convert FILE OUTPUT ALGORITHM, or create OUTPUT BYTES FILESYSTEM LABEL.";
const char *const kEnginePathNotUtf8 = kPathNotUtf8;
// 239 leaves 16 bytes of the 255-byte name limit for what a companion file adds to the output's
// name.
const char *const kEngineOutputNameTooLong =
    "The file name or its folder path is too long. Choose a file name of at most 239 bytes.";

namespace {

using enum engine_input;
using enum engine_lock;
using enum engine_sigterm;

// Bits 0 and 1, so the mask is 1 | 2 = 3: the first two arguments after the verb are file names.
constexpr engine_paths kFirstTwo = engine_path_at(0) | engine_path_at(1);

// Every verb of the engine. A verb's facts live here and nowhere else.
constexpr engine_verb kVerbs[] = {
    {.name = "creation-options", .set_up = engine_set_up::none, .handler = verb_creation_options},
    {.name = "devices", .set_up = engine_set_up::none, .handler = verb_devices},
    {.name = "inspect", .arguments = 1, .paths = engine_path_at(0), .handler = verb_inspect},
    {.name = "verify",
     .arguments = 1,
     .read_only_option = true,
     .paths = engine_path_at(0),
     .input = current,
     .keyfiles = engine_keyfiles::current,
     .handler = verb_verify},
    {.name = "verify-full",
     .arguments = 1,
     .paths = engine_path_at(0),
     .input = current,
     .keyfiles = engine_keyfiles::current,
     .sigterm = cancellation_flag,
     .handler = verb_verify_full},
    {.name = "export",
     .arguments = 2,
     .zero_damaged_option = true,
     .paths = kFirstTwo,
     .input = current,
     .keyfiles = engine_keyfiles::current,
     .handler = verb_export},
    {.name = "repair",
     .arguments = 2,
     .paths = kFirstTwo,
     .input = current,
     .keyfiles = engine_keyfiles::current,
     .lock = exclusive,
     .sigterm = cancellation_flag,
     .handler = verb_repair},
    {.name = "rekey",
     .arguments = 2,
     .compression_pair = true,
     .paths = kFirstTwo,
     .input = current_and_new,
     .keyfiles = engine_keyfiles::current_and_new,
     .lock = exclusive,
     .sigterm = cancellation_flag,
     .handler = verb_rekey},
    {.name = "convert",
     .arguments = 3,
     .compression_pair = true,
     .cipher_at = 2,
     .paths = kFirstTwo,
     .input = current_and_new,
     .keyfiles = engine_keyfiles::current_and_new_aes_output,
     .lock = exclusive,
     .sigterm = cancellation_flag,
     .handler = verb_convert},
    {.name = "replace",
     .arguments = 2,
     .compression_pair = true,
     .cipher_at = 1,
     .keeps_cipher = true,
     .paths = engine_path_at(0),
     .input = current_and_new,
     .lock = exclusive,
     .sigterm = cancellation_flag,
     .handler = verb_replace},
    {.name = "prepare-network",
     .arguments = 2,
     .compression_pair = true,
     .paths = kFirstTwo,
     .input = current_and_new,
     .lock = exclusive,
     .sigterm = cancellation_flag,
     .handler = verb_prepare_network},
    {.name = "create",
     .arguments = 4,
     .compression_pair = true,
     .paths = engine_path_at(0),
     .input = current_and_new,
     .keyfiles = engine_keyfiles::new_aes,
     .sigterm = cancellation_flag,
     .handler = verb_create},
    {.name = "image",
     .arguments = 4,
     .compression_pair = true,
     .cipher_at = 2,
     .device_identity_at = 3,
     .paths = kFirstTwo,
     .input = current_and_new,
     .sigterm = cancellation_flag,
     .handler = verb_image},
    {.name = "verify-network",
     .arguments = 3,
     .network = true,
     .paths = engine_path_at(2),
     .input = network_current,
     .sigterm = cancellation_flag,
     .handler = verb_verify_network},
    {.name = "verify-network-full",
     .arguments = 3,
     .network = true,
     .paths = engine_path_at(2),
     .input = network_current,
     .sigterm = cancellation_flag,
     .handler = verb_verify_network_full},
    {.name = "recover-network",
     .arguments = 4,
     .network = true,
     .paths = engine_path_at(2) | engine_path_at(3),
     .input = network_current,
     .sigterm = cancellation_flag,
     .handler = verb_recover_network},
    {.name = "recover-replacement",
     .arguments = 1,
     .paths = engine_path_at(0),
     .set_up = engine_set_up::none,
     .handler = verb_recover_replacement},
    {.name = kEngineResolveVerb,
     .arguments = 1,
     .set_up = engine_set_up::none,
     .handler = verb_resolve_network_host},
    {.name = "import-veracrypt",
     .arguments = 2,
     .paths = kFirstTwo,
     .input = import_worker,
     .set_up = engine_set_up::own,
     .handler = verb_import_veracrypt},
    {.name = kEngineImportWorkerVerb,
     .input = import_worker,
     .set_up = engine_set_up::own,
     .handler = verb_veracrypt_import_worker},
    {.name = kEngineImportGuardianVerb,
     .arguments = 1,
     .set_up = engine_set_up::own,
     .handler = verb_import_output_guardian},
};

// Always returns false, so a failed check can set its message and leave the parser in one
// statement.
bool fail(engine_usage_error *error, const char *message) {
    error->message = message;
    return false;
}

// A decimal number with no sign, no spaces and no trailing characters.
bool parse_decimal(const char *text, uint64_t *value) {
    // strtoull skips leading spaces and accepts a sign: without this test "-1" would parse as
    // 18446744073709551615. It also refuses empty text, whose first byte is the terminator.
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise look like a failure here.
    errno = 0;
    char *end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    // "12x" stops at the x and is refused; 18446744073709551616 is one too large for 64 bits and
    // sets errno.
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *value = parsed;
    // *value is written on success only; leading zeros are accepted, so "007" gives 7.
    return true;
}

// Looks only at the positions marked in the row's mask. For recover-network the mask is 4 | 8 =
// 12, so the path and the local output are checked and the server and share are not. The mask has
// eight bits, so callers check the argument count first.
bool paths_are_text(const engine_verb *verb, const std::vector<std::string> &args) {
    for (size_t position = 0; position < args.size(); ++position) {
        if ((verb->paths & engine_path_at(static_cast<unsigned>(position))) != 0 &&
            !engine_path_is_text(args[position].c_str())) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The length comes from strlen, so the path must be a terminated string and the check covers every
// byte before the terminator.
bool engine_path_is_text(const char *path) {
    return xqm_valid_utf8(path, std::strlen(path)) == 1;
}

// The span views the constant table itself, so it and pointers to its rows stay valid for the
// whole run.
std::span<const engine_verb> engine_verb_catalogue() {
    return kVerbs;
}

// Compares whole names, case included, so "verify" does not find "verify-full". The name must not
// be null; the row returned belongs to the table and is not to be freed.
const engine_verb *engine_find_verb(const char *name) {
    for (const engine_verb &verb : kVerbs) {
        if (std::strcmp(verb.name, name) == 0) {
            return &verb;
        }
    }
    return nullptr;
}

// Trailing options are stripped step by step until exactly the row's required arguments remain,
// and these are then moved into the command. On failure *command may already be partly filled, so
// callers must not use it after false.
bool engine_parse_command(int argc, const char *const *argv, engine_command *command,
                          engine_usage_error *error) {
    // argv[1] is the verb, and the range from argv + 2 to argv + argc is valid only when argc is
    // at least 2.
    if (argc < 2) {
        return fail(error, kEngineUsage);
    }
    const engine_verb *verb = engine_find_verb(argv[1]);
    std::vector<std::string> args(argv + 2, argv + argc);
    *command = engine_command{};
    command->verb = verb;

    // The identity is taken off before any counting, because network verbs need an exact count:
    // verify-network with four arguments, the last an identity, goes on with three. Only the last
    // argument is examined.
    if (verb != nullptr && verb->network && !args.empty() &&
        xqm_is_volume_id_argument(args.back().c_str())) {
        // An argument that looks like an identity but does not parse is an error; it is not passed
        // on as a path.
        if (!xqm_parse_volume_id_argument(args.back().c_str(), command->volume_id)) {
            return fail(error, "Invalid network container identity.");
        }
        command->has_volume_id = true;
        args.pop_back();
    }

    // The null test must come before the first unguarded use of the row below.
    if (verb == nullptr || verb->set_up == engine_set_up::own) {
        return fail(error, kEngineUsage);
    }
    // The verbs without set-up take exactly their arguments.
    if (verb->set_up == engine_set_up::none) {
        // The count is exact here, since this branch returns before the code that accepts options:
        // "devices" takes none and "recover-replacement" takes one.
        if (args.size() != verb->arguments) {
            return fail(error, kEngineUsage);
        }
        if (!paths_are_text(verb, args)) {
            return fail(error, kEnginePathNotUtf8);
        }
        command->arguments = std::move(args);
        return true;
    }
    // Each verb that gets this far needs at least one argument, so a bare verb is answered with
    // the full usage text instead of "Missing arguments."
    if (args.empty()) {
        return fail(error, kEngineUsage);
    }

    // From here the count is at least the required one, which keeps the indexing by cipher_at and
    // device_identity_at in bounds. A new row must keep both positions below its argument count.
    size_t required = verb->arguments;
    if (verb->network) {
        if (args.size() != required) {
            return fail(error, "Expected server, share, path and a local output for recovery.");
        }
    } else if (args.size() < required) {
        return fail(error, "Missing arguments.");
    }

    if (verb->cipher_at >= 0) {
        uint64_t algorithm = 0;
        bool parsed = parse_decimal(args[static_cast<size_t>(verb->cipher_at)].c_str(), &algorithm);
        // Only a row with keeps_cipher, such as replace, may pass the automatic value through; for
        // convert and image the same number must meet the support check and is refused if it
        // fails.
        bool keep_current = verb->keeps_cipher && parsed && algorithm == BV_CIPHER_AUTOMATIC;
        // The range is tested on the 64-bit value before the cast: 4294967296 would otherwise
        // shrink to cipher 0.
        if (!keep_current && (!parsed || algorithm >= XQM_CIPHER_COUNT ||
                              xqm_cipher_supported(static_cast<uint32_t>(algorithm)) == 0)) {
            return fail(error, "Choose an available output algorithm.");
        }
        command->algorithm = static_cast<uint32_t>(algorithm);
    }
    if (verb->device_identity_at >= 0) {
        uint64_t identity = 0;
        // Zero is refused because it is the command's default and stands for no identity given.
        if (!parse_decimal(args[static_cast<size_t>(verb->device_identity_at)].c_str(),
                           &identity) ||
            identity == 0) {
            return fail(error, "Invalid device identity.");
        }
        command->device_identity = identity;
    }

    // The option counts only as the one argument beyond the required ones: for export that is the
    // third. In an earlier position the same text remains an ordinary argument. Removing it lets
    // the count check below succeed.
    if (verb->zero_damaged_option && args.size() == required + 1 &&
        args.back() == BV_ZERO_DAMAGED_ARGUMENT) {
        command->zero_damaged = true;
        args.pop_back();
    }
    // No row allows both this option and the one above, so at most one of them is removed.
    if (verb->read_only_option && args.size() == required + 1 &&
        args.back() == BV_READ_ONLY_ARGUMENT) {
        command->read_only = true;
        args.pop_back();
    }
    // For rekey, which requires two arguments, the pair is args[2] and args[3]. A single extra
    // argument matches neither form and ends as "Unexpected arguments."
    if (verb->compression_pair && args.size() == required + 2) {
        // These refer to elements of args, so they must not be used after the resize below
        // destroys those elements.
        const std::string &mode = args[required];
        const std::string &chunk = args[required + 1];
        if (mode != "fast" && mode != "off") {
            return fail(error, "Compression must be fast or off.");
        }
        // The text is compared exactly, so "04096" is refused and the later stoul cannot throw.
        if (chunk != "4096" && chunk != "16384" && chunk != "65536") {
            return fail(error, "Compression chunk size must be 4096, 16384 or 65536.");
        }
        // Tells an explicit "off" apart from no pair at all, since compression is false in both
        // cases.
        command->has_compression_pair = true;
        command->compression = mode == "fast";
        command->chunk_size = static_cast<uint32_t>(std::stoul(chunk));
        args.resize(required);
    } else if (args.size() != required) {
        return fail(error, "Unexpected arguments.");
    }
    // Done last, when options are gone and each position matches the row's mask again.
    if (!paths_are_text(verb, args)) {
        return fail(error, kEnginePathNotUtf8);
    }
    command->arguments = std::move(args);
    return true;
}

// Checks nothing and leaves every other field at its default. argc must be at least 2, or the
// range given to assign would run backwards.
engine_command engine_own_command(const engine_verb *verb, int argc, const char *const *argv) {
    engine_command command;
    command.verb = verb;
    command.arguments.assign(argv + 2, argv + argc);
    return command;
}
