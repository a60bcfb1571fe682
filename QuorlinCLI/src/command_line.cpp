// The command line: the usage request, the global options in their fixed
// order (each accepted only by the rows that name it), and the dispatch of the
// remaining words to their row.
#include <algorithm>
#include <array>
#include <limits>

#include "output.h"
#include "quorlin/engine_client.h"
#include "quorlin/engine_failure.h"
#include "quorlin_command.h"

namespace quorlin::cli {

namespace {

// Turns the argument words into an Invocation and hands it to the handler of its table row. parse
// first lifts out the input and output flags, takes the first remaining word as the command, then
// removes one option after another from the words, so that the handler finds only the command and
// its operands at fixed positions. The row decides which options are accepted, and the order of
// the checks decides which refusal is reported when several apply. Refusals leave as exceptions,
// before any handler has run.
const char *const kKeyfileOptionUsage = "Use --portable-keyfile with a supported local operation.";
const char *const kInputOptions =
    "Use --credentials-stdin for creation, conversion or replacement, or --password-stdin for "
    "other credential operations.";
const char *const kCompressionOptionUsage =
    "Use --experimental-compression off|fast CHUNK_BYTES with create, image, rekey, convert or "
    "replace.";
const char *const kAlgorithmOptionUsage =
    "Use --algorithm with an encryption algorithm name for create, image, convert or replace.";
const char *const kUnknownAlgorithm = "Unknown encryption algorithm. Run {tool} --help.";
const char *const kCipherWarning =
    "Warning: AES-256-XTS is the recommended default. Read this cipher's notice in Important "
    "Information and Licenses.";
const char *const kWriteOption = "Use --experimental-write only with a mount command.";
const char *const kLabelOption = "Use --label with a mount name.";
const char *const kPartitionOption = "Use --partition with a positive data-volume number.";
const char *const kVolumeOption =
    "Use --volume-id with a network command and its 32-character identity.";
const char *const kZeroDamagedUsage = "Use --zero-damaged only with export.";
const char *const kUnknownOption = "Unknown option. Run {tool} --help.";
const char *const kUnknownCommand = "Unknown command. Run {tool} --help.";

// Never returns, so the checks in parse need no else branch: the code after a failed check is not
// reached. main turns the exception into exit status 1.
[[noreturn]] void usage(const char *message) {
    throw EngineFailure("usage", toolText(message));
}

// The index of the first occurrence of `option`, if any.
std::optional<std::size_t> find(const std::vector<std::string> &words, std::string_view option) {
    const auto at = std::find(words.begin(), words.end(), option);
    if (at == words.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(at - words.begin());
}

// The range must lie inside the words; callers test i + 1 or i + 2 against the size first. Later
// words move down, so an index found before the call no longer fits after it.
void erase(std::vector<std::string> &words, std::size_t at, std::size_t count) {
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(at),
                words.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// Folds only the letters A to Z, whatever the locale. Both lengths must match too: "aes" equals
// "AES" but not "AES-256".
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
        // These flags are lifted out even where another option expects its value: in "mount FILE
        // --label --json" the label is left without a value and is refused.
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
    // The command must come before the other options. In "--label X mount FILE" the first word is
    // "--label", which has no row, so the label option itself is refused.
    in.row = words.empty() ? nullptr : findCommand(words[0]);
    // An unknown command accepts no option.
    const Command unknown{};
    const Command &command = in.row != nullptr ? *in.row : unknown;

    if (find(words, "--portable-keyfile")) {
        if (!command.accepts(kPortableKeyfileOption)) {
            usage(kKeyfileOptionUsage);
        }
        // Removes every occurrence, so repeating this flag does no harm. The options below remove
        // only their first occurrence, and a second one is refused by the last loop.
        std::erase(words, std::string("--portable-keyfile"));
        in.portableKeyfile = true;
    }

    if (in.credentialsFromInput) {
        if (in.passwordFromInput || !command.readsCredentialsInput()) {
            usage(kInputOptions);
        }
    } else if (in.passwordFromInput && !command.readsPasswordInput()) {
        usage(kInputOptions);
    }

    // Set before the explicit option is read, so that the option replaces the default. Rows
    // without this bit leave the compression unset unless the user gives one.
    if (command.accepts(kDefaultCompressionOption)) {
        in.compression = BlockCompression("off", 16384);
    }
    if (const auto at = find(words, "--experimental-compression")) {
        const std::size_t i = *at;
        // The option needs two words after it. In "rekey A B --experimental-compression fast
        // 65536" i is 3 and i + 2 is 5, the last index of six words.
        if (!command.accepts(kCompressionOption) || i + 2 >= words.size()) {
            usage(kCompressionOptionUsage);
        }
        const std::optional<std::int64_t> chunk = parseSigned(words[i + 2]);
        if (!chunk) {
            usage(kCompressionOptionUsage);
        }
        in.compression = BlockCompression(words[i + 1], *chunk);
        erase(words, i, 3);
    }

    if (const auto at = find(words, "--algorithm")) {
        const std::size_t i = *at;
        if (!command.accepts(kAlgorithmOption) || i + 1 >= words.size()) {
            usage(kAlgorithmOptionUsage);
        }
        const CreationOptions options = EngineClient().creationOptions();
        const auto chosen = std::find_if(
            options.ciphers.begin(), options.ciphers.end(),
            [&](const CreationCipher &c) { return equalIgnoringCase(c.cipher, words[i + 1]); });
        if (chosen == options.ciphers.end()) {
            usage(kUnknownAlgorithm);
        }
        // chosen points into options, not into the words, so it stays valid after this erase.
        erase(words, i, 2);
        in.algorithm = chosen->algorithm;
        if (in.algorithm != CreationOptions::defaultAlgorithm) {
            // Printed while parsing, so the warning appears even when a later option is refused.
            printErrorLine(kCipherWarning);
        }
    }

    if (const auto at = find(words, "--experimental-write")) {
        if (!command.accepts(kMountOptions)) {
            usage(kWriteOption);
        }
        erase(words, *at, 1);
        in.experimentalWrite = true;
    }

    if (const auto at = find(words, "--label")) {
        const std::size_t i = *at;
        if (!command.accepts(kMountOptions) || i + 1 >= words.size()) {
            usage(kLabelOption);
        }
        in.label = words[i + 1];
        // Checked here, before the command starts any work. The write option has been read above,
        // so the preferences already carry their final read-only state.
        in.mountPreferences().validate();
        erase(words, i, 2);
    }

    if (const auto at = find(words, "--partition")) {
        const std::size_t i = *at;
        if (!command.accepts(kMountOptions) || i + 1 >= words.size()) {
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
        if (!command.accepts(kVolumeIdOption) || i + 1 >= words.size()) {
            usage(kVolumeOption);
        }
        in.volumeID = words[i + 1];
        erase(words, i, 2);
    }

    if (const auto at = find(words, "--zero-damaged")) {
        if (!command.accepts(kZeroDamagedOption)) {
            usage(kZeroDamagedUsage);
        }
        erase(words, *at, 1);
        in.zeroDamaged = true;
    }

    // Starts after the command word, because "--version" is itself a command. An operand that
    // begins with two dashes is refused as an unknown option.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with("--")) {
            usage(kUnknownOption);
        }
    }
    return in;
}

}  // namespace

const std::string &Invocation::command() const {
    // A static string, so the returned reference stays valid when there are no words.
    static const std::string none;
    return words.empty() ? none : words[0];
}

MountPreferences Invocation::mountPreferences() const {
    MountPreferences preferences;
    preferences.readOnly = !experimentalWrite;
    preferences.volumeLabel = label;
    return preferences;
}

// The whole text must be one decimal number with at most one leading sign. Empty text, a lone
// sign, any other character and a value out of range give nullopt.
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
        // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 the
        // digit 8 still fits and gives the minimum; for 9 the bound is -922337203685477579, so the
        // number is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (negative) {
        return value;
    }
    // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (value == std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return -value;
}

// Takes an optional plus sign; a minus sign is refused even in "-0".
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
        // With 1844674407370955161 read so far, the digit 5 reaches the maximum exactly; for 6 the
        // bound is one lower and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Help is recognized only as the sole argument; "help --json" goes through parse and ends as an
// unknown command.
void QuorlinCommand::run(std::span<const std::string> arguments) {
    if (arguments.empty() ||
        (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "help"))) {
        printUsage();
        return;
    }
    const Invocation invocation = parse(arguments);
    const Command *command = invocation.row;
    // An extra word after a command that stands alone, as in "devices X", gets the same refusal as
    // an unknown word. Commands that take operands leave this test to their handlers, as
    // runOperation does by counting its words.
    if (command == nullptr || (command->alone && invocation.words.size() != 1)) {
        usage(kUnknownCommand);
    }
    command->run(invocation);
}

}  // namespace quorlin::cli
