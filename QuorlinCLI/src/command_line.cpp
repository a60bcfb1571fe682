// The command line: the usage request, the global options in their fixed
// order, and the dispatch of the remaining words through the command table.
#include <algorithm>
#include <array>
#include <limits>

#include "output.h"
#include "quorlin/engine_client.h"
#include "quorlin/engine_failure.h"
#include "quorlin_command.h"

namespace quorlin::cli {

namespace {

const char *const kKeyfileOption = "Use --portable-keyfile with a supported local operation.";
const char *const kInputOptions =
    "Use --credentials-stdin for creation, conversion or replacement, or --password-stdin for "
    "other credential operations.";
const char *const kCompressionOption =
    "Use --experimental-compression off|fast CHUNK_BYTES with create, image, rekey, convert or "
    "replace.";
const char *const kAlgorithmOption =
    "Use --algorithm with an encryption algorithm name for create, image, convert or replace.";
const char *const kUnknownAlgorithm = "Unknown encryption algorithm. Run brimvale --help.";
const char *const kCipherWarning =
    "Warning: AES-256-XTS is the recommended default. Read this cipher's notice in Important "
    "Information and Licenses.";
const char *const kWriteOption = "Use --experimental-write only with a mount command.";
const char *const kLabelOption = "Use --label with a mount name.";
const char *const kPartitionOption = "Use --partition with a positive data-volume number.";
const char *const kVolumeOption =
    "Use --volume-id with a network command and its 32-character identity.";
const char *const kUnknownOption = "Unknown option. Run brimvale --help.";
const char *const kUnknownCommand = "Unknown command. Run brimvale --help.";

using Group = std::span<const std::string_view>;

constexpr std::array<std::string_view, 8> kKeyfileCommands{
    "create", "verify", "verify-full", "mount", "repair", "export", "rekey", "convert"};
constexpr std::array<std::string_view, 11> kCredentialsInputCommands{
    "rekey",           "create",           "convert",        "replace",
    "image",           "import-veracrypt", "verify-network", "verify-network-full",
    "recover-network", "mount-network",    "prepare-network"};
constexpr std::array<std::string_view, 5> kPasswordInputCommands{"verify", "mount", "export",
                                                                 "repair", "verify-full"};
constexpr std::array<std::string_view, 2> kDefaultCompressionCommands{"create", "image"};
constexpr std::array<std::string_view, 6> kCompressionCommands{
    "create", "rekey", "convert", "replace", "image", "prepare-network"};
constexpr std::array<std::string_view, 4> kAlgorithmCommands{"create", "convert", "replace",
                                                             "image"};
constexpr std::array<std::string_view, 2> kMountCommands{"mount", "mount-network"};
constexpr std::array<std::string_view, 4> kNetworkCommands{"verify-network", "verify-network-full",
                                                           "recover-network", "mount-network"};

bool member(Group group, std::string_view word) {
    return std::find(group.begin(), group.end(), word) != group.end();
}

[[noreturn]] void usage(const char *message) {
    throw EngineFailure("usage", message);
}

// The index of the first occurrence of `option`, if any.
std::optional<std::size_t> find(const std::vector<std::string> &words, std::string_view option) {
    const auto at = std::find(words.begin(), words.end(), option);
    if (at == words.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(at - words.begin());
}

void erase(std::vector<std::string> &words, std::size_t at, std::size_t count) {
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(at),
                words.begin() + static_cast<std::ptrdiff_t>(at + count));
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Takes the options out of `arguments` in their fixed order; every refusal
// is a "usage" failure.
Invocation parse(std::span<const std::string> arguments) {
    Invocation in;
    // The three input and output flags may stand anywhere, even before the
    // command word.
    for (const std::string &argument : arguments) {
        if (argument == "--json") {
            in.json = true;
        } else if (argument == "--password-stdin") {
            in.passwordFromInput = true;
        } else if (argument == "--credentials-stdin") {
            in.credentialsFromInput = true;
        } else {
            in.words.push_back(argument);
        }
    }
    std::vector<std::string> &words = in.words;
    const std::string command = words.empty() ? std::string() : words[0];

    if (find(words, "--portable-keyfile")) {
        if (!member(kKeyfileCommands, command)) {
            usage(kKeyfileOption);
        }
        std::erase(words, std::string("--portable-keyfile"));
        in.portableKeyfile = true;
    }

    if (in.credentialsFromInput) {
        if (in.passwordFromInput || !member(kCredentialsInputCommands, command)) {
            usage(kInputOptions);
        }
    } else if (in.passwordFromInput && !member(kPasswordInputCommands, command)) {
        usage(kInputOptions);
    }

    if (member(kDefaultCompressionCommands, command)) {
        in.compression = BlockCompression("off", 16384);
    }
    if (const auto at = find(words, "--experimental-compression")) {
        const std::size_t i = *at;
        if (!member(kCompressionCommands, command) || i + 2 >= words.size()) {
            usage(kCompressionOption);
        }
        const std::optional<std::int64_t> chunk = parseSigned(words[i + 2]);
        if (!chunk) {
            usage(kCompressionOption);
        }
        in.compression = BlockCompression(words[i + 1], *chunk);
        erase(words, i, 3);
    }

    if (const auto at = find(words, "--algorithm")) {
        const std::size_t i = *at;
        if (!member(kAlgorithmCommands, command) || i + 1 >= words.size()) {
            usage(kAlgorithmOption);
        }
        const CreationOptions options = EngineClient().creationOptions();
        const auto chosen = std::find_if(
            options.ciphers.begin(), options.ciphers.end(),
            [&](const CreationCipher &c) { return equalIgnoringCase(c.cipher, words[i + 1]); });
        if (chosen == options.ciphers.end()) {
            usage(kUnknownAlgorithm);
        }
        erase(words, i, 2);
        in.algorithm = chosen->algorithm;
        if (in.algorithm != CreationOptions::defaultAlgorithm) {
            printErrorLine(kCipherWarning);
        }
    }

    if (const auto at = find(words, "--experimental-write")) {
        if (!member(kMountCommands, command)) {
            usage(kWriteOption);
        }
        erase(words, *at, 1);
        in.experimentalWrite = true;
    }

    if (const auto at = find(words, "--label")) {
        const std::size_t i = *at;
        if (!member(kMountCommands, command) || i + 1 >= words.size()) {
            usage(kLabelOption);
        }
        in.label = words[i + 1];
        in.mountPreferences().validate();
        erase(words, i, 2);
    }

    if (const auto at = find(words, "--partition")) {
        const std::size_t i = *at;
        if (!member(kMountCommands, command) || i + 1 >= words.size()) {
            usage(kPartitionOption);
        }
        const std::optional<std::int64_t> number = parseSigned(words[i + 1]);
        if (!number || *number < 1) {
            usage(kPartitionOption);
        }
        in.partition = *number;
        erase(words, i, 2);
    }

    if (const auto at = find(words, "--volume-id")) {
        const std::size_t i = *at;
        if (!member(kNetworkCommands, command) || i + 1 >= words.size()) {
            usage(kVolumeOption);
        }
        in.volumeID = words[i + 1];
        erase(words, i, 2);
    }

    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with("--")) {
            usage(kUnknownOption);
        }
    }
    return in;
}

}  // namespace

const std::string &Invocation::command() const {
    static const std::string none;
    return words.empty() ? none : words[0];
}

MountPreferences Invocation::mountPreferences() const {
    MountPreferences preferences;
    preferences.readOnly = !experimentalWrite;
    preferences.volumeLabel = label;
    return preferences;
}

std::optional<std::int64_t> parseSigned(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulated as a negative number, whose range is one larger.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (negative) {
        return value;
    }
    if (value == std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return -value;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::vector<Command> commandTable() {
    std::vector<Command> table;
    for (std::span<const Command> group : {systemCommands(), serviceCommands(), creationCommands(),
                                           networkCommands(), containerCommands()}) {
        table.insert(table.end(), group.begin(), group.end());
    }
    return table;
}

void QuorlinCommand::run(std::span<const std::string> arguments) {
    if (arguments.empty() ||
        (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "help"))) {
        printUsage();
        return;
    }
    const Invocation invocation = parse(arguments);
    const std::string &word = invocation.command();
    for (const Command &command : commandTable()) {
        if (command.word != word) {
            continue;
        }
        if (command.alone && invocation.words.size() != 1) {
            break;
        }
        command.run(invocation);
        return;
    }
    usage(kUnknownCommand);
}

}  // namespace quorlin::cli
