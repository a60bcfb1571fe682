// The mount worker's command line: its encoder and its parser.
#include "xqm/worker_command.h"

#include "xqm/volume_id_argument.h"

#include <cstring>

namespace {

// The positional arguments of either mount form, before MOUNT_OPTIONS: five.
constexpr int kPositionalCount = 5;

bool same(const char *word, const char *expected) {
    return std::strcmp(word, expected) == 0;
}

}  // namespace

// Clears the result, then fills it according to the forms and words the grammar allows. The text
// members point into argv, so argv must outlive the command. On an error the result may be partly
// filled.
bv_worker_command_error bv_worker_command_parse(int argc, const char *const *argv,
                                                const bv_worker_grammar &grammar,
                                                bv_worker_command *out) noexcept {
    *out = bv_worker_command{};
    const char *form = argc > 1 ? argv[1] : "";
    if (grammar.resolve && argc == 3 && same(form, kWorkerResolveForm)) {
        out->form = bv_worker_form::resolve_host;
        out->host = argv[2];
        return bv_worker_command_error::none;
    }
    const bool network = grammar.network && same(form, kWorkerMountNetworkForm);
    int count = argc - 2;
    // The identity is optional and comes last, so it is taken off before the words are counted.
    // With mount options, the write word and an identity, argc is 10: count starts at 8 and drops
    // to 7, which is the 6 expected words plus the write word.
    if (network && count >= 1 && xqm_is_volume_id_argument(argv[argc - 1])) {
        if (!xqm_parse_volume_id_argument(argv[argc - 1], out->volume_id)) {
            return bv_worker_command_error::identity;
        }
        out->has_volume_id = true;
        --count;
    }
    // A network form that the grammar does not allow also ends here, since network is then false.
    if (!network && !same(form, kWorkerMountForm)) {
        return bv_worker_command_error::usage;
    }
    const int expected = kPositionalCount + (grammar.mount_options ? 1 : 0);
    // The count is compared first, so argv[2 + expected] is read only when that word exists.
    const bool write =
        grammar.write_word && count == expected + 1 && same(argv[2 + expected], kWorkerWriteWord);
    if (count != expected && !write) {
        return bv_worker_command_error::usage;
    }
    const char *const *words = argv + 2;
    out->form = network ? bv_worker_form::mount_network : bv_worker_form::mount;
    if (network) {
        out->server = words[0];
        out->share = words[1];
        out->path = words[2];
        out->mount_point = words[3];
    } else {
        out->container = words[0];
        out->mount_point = words[1];
        out->device = words[2];
        out->inode = words[3];
    }
    // The fifth word has the same meaning in both forms; only the first four differ.
    out->activity_socket = words[4];
    out->mount_options = grammar.mount_options ? words[5] : nullptr;
    out->write = write;
    return bv_worker_command_error::none;
}

const char *bv_worker_command_error_text(bv_worker_command_error error) noexcept {
    return error == bv_worker_command_error::identity
               ? "Invalid network container identity."
               : "Expected a mount request from the session service.";
}

// Builds the words from argv[1] on, without the program name, in the order the parser expects.
std::vector<std::string> bv_worker_command_encode(const bv_worker_command &command) {
    // A null text becomes an empty word, because dropping it would shift every later positional
    // argument.
    const auto word = [](const char *text) { return std::string(text != nullptr ? text : ""); };
    if (command.form == bv_worker_form::resolve_host) {
        return {kWorkerResolveForm, word(command.host)};
    }
    std::vector<std::string> arguments;
    if (command.form == bv_worker_form::mount_network) {
        arguments = {kWorkerMountNetworkForm, word(command.server), word(command.share),
                     word(command.path), word(command.mount_point)};
    } else {
        arguments = {kWorkerMountForm, word(command.container), word(command.mount_point),
                     word(command.device), word(command.inode)};
    }
    arguments.push_back(word(command.activity_socket));
    // Left out when null, so the command must carry options exactly when the receiving grammar has
    // mount_options set.
    if (command.mount_options != nullptr) {
        arguments.push_back(command.mount_options);
    }
    if (command.write) {
        arguments.push_back(kWorkerWriteWord);
    }
    // Has to be appended last, after the write word: the parser looks for the identity only in the
    // final argument.
    if (command.form == bv_worker_form::mount_network && command.has_volume_id) {
        char identity[kVolumeIdArgumentSize];
        xqm_format_volume_id_argument(command.volume_id, identity);
        arguments.push_back(identity);
    }
    return arguments;
}
