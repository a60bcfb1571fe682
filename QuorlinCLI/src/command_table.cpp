// The command table: one row per command with its word, usage line, options,
// credential mode and handler. The parser, the dispatcher and the usage text
// all read these rows, so every command the tool takes has its usage line.
#include <array>

#include "quorlin_command.h"

namespace quorlin::cli {

namespace {

using enum CredentialMode;

// Where the usage text lists a command.
constexpr UsageSection kListed = UsageSection::commands;
// The section does not affect parsing or dispatch: network rows are found by the same search and
// obey the same option checks as the others. Whether a command asks for network credentials is set
// by its credential mode; prepare-network is listed here but uses the rekey mode, because it works
// on a local file.
constexpr UsageSection kNetworkListed = UsageSection::network;

// The options for commands that make a new container from no existing one, create and image. The
// default compression bit makes parse start from "off" with 16384 when the user names none. Rows
// that read an existing container, such as rekey, list the compression option without that bit, so
// their compression stays unset unless it is given.
constexpr std::uint8_t kCreation =
    kAlgorithmOption | kCompressionOption | kDefaultCompressionOption;

// Each row gives the word, section, usage line, whether the word stands alone, option bits,
// credential mode and handler. The usage line is plain text: changing it does not change what
// parse accepts, and changing the bits does not change the text. For example, rekey accepts
// --experimental-compression through its bits alone. A row whose handler goes through runOperation
// must not use the newPassword or network mode, which gatherCredentials refuses. The array takes
// its size from the rows, so a new one needs no count.
constexpr std::array kCommands{
    Command{"--version", kListed, "{tool} --version [--json]", true, kNoOptions, none,
            commands::version},
    Command{"version", kListed, "{tool} version [--json]", true, kNoOptions, none,
            commands::version},
    Command{"create", kListed,
            "{tool} create OUTPUT SIZE_MIB fat32|exfat|apfs|ext4|ntfs LABEL [--algorithm NAME] "
            "[--credentials-stdin] [--json]",
            false, kCreation | kPortableKeyfileOption, newPassword, commands::create},
    Command{"devices", kListed, "{tool} devices [--json]", true, kNoOptions, none,
            commands::devices},
    Command{"image", kListed,
            "{tool} image DEVICE OUTPUT [--algorithm NAME] [--credentials-stdin] [--json]", false,
            kCreation, newPassword, commands::image},
    Command{"info", kListed, "{tool} info FILE [--json]", false, kNoOptions, none, commands::info},
    Command{"verify", kListed, "{tool} verify FILE [--password-stdin] [--json]", false,
            kPortableKeyfileOption, password, commands::verify},
    // A local command: it stands with verify, not among the network ones.
    Command{"verify-full", kListed, "{tool} verify-full FILE [--password-stdin] [--json]", false,
            kPortableKeyfileOption, password, commands::verifyFull},
    Command{"repair", kListed, "{tool} repair FILE OUTPUT [--password-stdin] [--json]", false,
            kPortableKeyfileOption, password, commands::repair},
    Command{"mount", kListed,
            "{tool} mount FILE [--password-stdin] [--partition N] [--label NAME] "
            "[--experimental-write] [--json]",
            false, kPortableKeyfileOption | kMountOptions, password, commands::mount},
    Command{"unmount", kListed, "{tool} unmount SESSION_UUID [--json]", false, kNoOptions, none,
            commands::unmount},
    Command{"sessions", kListed, "{tool} sessions [--json]", true, kNoOptions, none,
            commands::sessions},
    Command{"service-status", kListed, "{tool} service-status [--json]", true, kNoOptions, none,
            commands::serviceStatus},
    Command{"restart-service", kListed, "{tool} restart-service [--json]", true, kNoOptions, none,
            commands::restartService},
    Command{"stop-service", kListed, "{tool} stop-service [--json]", true, kNoOptions, none,
            commands::stopService},
    Command{"export", kListed,
            "{tool} export FILE OUTPUT [--zero-damaged] [--password-stdin] [--json]", false,
            kPortableKeyfileOption | kZeroDamagedOption, password, commands::exportImage},
    Command{"import-veracrypt", kListed,
            "{tool} import-veracrypt SOURCE OUTPUT [--credentials-stdin] [--json]", false,
            kNoOptions, veracrypt, commands::importVeracrypt},
    Command{"rekey", kListed, "{tool} rekey FILE NEW_FILE [--credentials-stdin] [--json]", false,
            kPortableKeyfileOption | kCompressionOption, rekey, commands::rekey},
    Command{"convert", kListed,
            "{tool} convert FILE NEW_FILE [--algorithm NAME] [--credentials-stdin] [--json]", false,
            kPortableKeyfileOption | kAlgorithmOption | kCompressionOption, rekey,
            commands::convert},
    Command{"replace", kListed,
            "{tool} replace FILE [--algorithm NAME] [--credentials-stdin] [--json]", false,
            kAlgorithmOption | kCompressionOption, rekey, commands::replace},
    Command{"recover-replacement", kListed, "{tool} recover-replacement FILE [--json]", false,
            kNoOptions, none, commands::recoverReplacement},
    Command{"doctor", kListed, "{tool} doctor [--json]", true, kNoOptions, none, commands::doctor},
    Command{"prepare-network", kNetworkListed,
            "{tool} prepare-network FILE NEW_FILE [--experimental-compression off|fast "
            "CHUNK_BYTES] [--credentials-stdin] [--json]",
            false, kCompressionOption, rekey, commands::prepareNetwork},
    Command{"verify-network", kNetworkListed,
            "{tool} verify-network SERVER SHARE PATH [--volume-id HEX] [--credentials-stdin] "
            "[--json]",
            false, kVolumeIdOption, network, commands::verifyNetwork},
    Command{"verify-network-full", kNetworkListed,
            "{tool} verify-network-full SERVER SHARE PATH [--volume-id HEX] "
            "[--credentials-stdin] [--json]",
            false, kVolumeIdOption, network, commands::verifyNetworkFull},
    Command{"recover-network", kNetworkListed,
            "{tool} recover-network SERVER SHARE PATH LOCAL_OUTPUT [--volume-id HEX] "
            "[--credentials-stdin] [--json]",
            false, kVolumeIdOption, network, commands::recoverNetwork},
    Command{"mount-network", kNetworkListed,
            "{tool} mount-network SERVER SHARE PATH [--volume-id HEX] [--label NAME] "
            "[--experimental-write] [--credentials-stdin] [--json]",
            false, kVolumeIdOption | kMountOptions, network, commands::mountNetwork},
};

}  // namespace

// The span refers to the constant array itself, which lives as long as the program, so callers may
// keep it and pointers to its rows.
std::span<const Command> commandTable() {
    return kCommands;
}

// Compares the word exactly, including case, so "Verify" finds nothing although cipher names are
// matched without regard to case. The first matching row wins, so a second row with the same word
// would never be reached. A null result is no failure here: parse then refuses the options it
// knows, and run reports the unknown command. The returned pointer stays valid, which lets an
// Invocation carry its row to the handler.
const Command *findCommand(std::string_view word) {
    for (const Command &command : kCommands) {
        if (command.word == word) {
            return &command;
        }
    }
    return nullptr;
}

}  // namespace quorlin::cli
