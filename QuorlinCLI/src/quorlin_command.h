// The command-line tool's common contract: the parsed command line handed to
// every command, the command table's rows, and the entry points shared by all
// command groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/cancellation.h"
#include "quorlin/engine_failure.h"
#include "quorlin/engine_records.h"
#include "quorlin/mount_preferences.h"
#include "quorlin/secret_bytes.h"

namespace quorlin::cli {

struct Command;

// Everything the option parser took from the command line, for one run. The
// words are what remains after the options: the command word first, then its
// positional words.
struct Invocation {
    std::vector<std::string> words;
    // The row of the command word, once the word named one.
    const Command *row = nullptr;
    bool json = false;
    bool passwordFromInput = false;
    bool credentialsFromInput = false;
    bool portableKeyfile = false;
    std::optional<BlockCompression> compression;
    // Cipher of new encrypted output (--algorithm); AES-256-XTS by default.
    std::uint32_t algorithm = CreationOptions::defaultAlgorithm;
    bool experimentalWrite = false;
    std::optional<std::string> label;
    std::optional<std::int64_t> partition;
    std::optional<std::string> volumeID;
    // Export: data that fails authentication is written as zeros.
    bool zeroDamaged = false;

    const std::string &command() const;
    // {read-only = not experimental write, no idle time, no mount at login, label}.
    MountPreferences mountPreferences() const;
};

// Which secrets a command asks for, and so which input option it takes.
enum class CredentialMode : std::uint8_t {
    none,         // no secret
    password,     // the container password; --password-stdin
    newPassword,  // a new password and its confirmation; --credentials-stdin
    rekey,        // the current and a new password; --credentials-stdin
    veracrypt,    // the VeraCrypt password and a new one; --credentials-stdin
    network,      // the SMB account and the container password; --credentials-stdin
};

// The options a command accepts besides --json and its input option.
enum CommandOption : std::uint8_t {
    kNoOptions = 0,
    kPortableKeyfileOption = 1 << 0,     // --portable-keyfile
    kAlgorithmOption = 1 << 1,           // --algorithm NAME
    kCompressionOption = 1 << 2,         // --experimental-compression MODE CHUNK
    kDefaultCompressionOption = 1 << 3,  // compression off, 16 KiB chunks, unless chosen
    kMountOptions = 1 << 4,              // --experimental-write, --label, --partition
    kVolumeIdOption = 1 << 5,            // --volume-id HEX
    kZeroDamagedOption = 1 << 6,         // --zero-damaged
};

// Where a command's usage line stands in the usage text: every command has
// one.
enum class UsageSection : std::uint8_t { commands, network };

// One row of the command table: everything the tool knows of a command. A row
// marked `alone` matches only when its word is the whole command (any further
// word makes the command unknown); the other rows check their own positional
// words first thing, before any credential is read or file touched.
struct Command {
    std::string_view word;
    UsageSection section = UsageSection::commands;
    std::string_view usage;  // the usage line
    bool alone = false;
    std::uint8_t options = kNoOptions;
    CredentialMode credentials = CredentialMode::none;
    void (*run)(const Invocation &invocation) = nullptr;

    bool accepts(CommandOption option) const { return (options & option) != 0; }
    // --password-stdin for the password mode, --credentials-stdin for the
    // other modes that read secrets.
    bool readsPasswordInput() const { return credentials == CredentialMode::password; }
    bool readsCredentialsInput() const {
        return credentials != CredentialMode::none && credentials != CredentialMode::password;
    }
};

// A failure that a command reports after it has printed its whole result,
// such as a check of the doctor report that failed: the tool writes its line
// on standard error, adds no document of its own, and exits with status 1.
class ReportedFailure : public EngineFailure {
  public:
    using EngineFailure::EngineFailure;
};

// Every command, in the order of the usage text.
std::span<const Command> commandTable();

// The row of a command word, or null.
const Command *findCommand(std::string_view word);

// The name the tool was started as, for the texts that tell the user what to
// run: the last component of the program's argument 0 ("brimvale", or
// "quorlin" through the link). A name that is empty or holds anything but
// letters, digits, ".", "_" and "-" gives "brimvale".
void setToolName(std::string_view argument0);
const std::string &toolName();
// `text` with every "{tool}" replaced by toolName().
std::string toolText(std::string_view text);

// The process-level operations every command shares.
struct QuorlinCommand {
    // Parses the arguments (without the program name), then runs the one
    // command they name. Returns once its result has been printed; throws
    // EngineFailure, OperationCancelled or another error otherwise.
    static void run(std::span<const std::string> arguments);

    // The usage text, printed on standard output.
    static void printUsage();

    // Runs `operation` so that SIGINT and SIGTERM cancel it through the
    // cancellation it is given instead of ending the process; afterwards
    // both signals have their previous dispositions again.
    template <class Operation>
    static auto interruptible(Operation &&operation) {
        SignalCancellation scope;
        return operation(scope.cancellation());
    }

    // Standard input to its end; more than `limit` bytes fail with
    // "credentials" (the bytes read are wiped first).
    static SecretBytes readInput(std::size_t limit);
    // One line from the controlling terminal with echo off; fails with
    // "credentials" without a terminal, or when the answer is longer than
    // `limit` bytes or not UTF-8.
    static SecretBytes prompt(const char *text, std::size_t limit);
    // The failure to report when a command fails after it has written a new
    // portable keyfile: the error with a notice that the keyfile was kept.
    static std::exception_ptr keyfileFailure(std::exception_ptr error, bool retained);

  private:
    // While it lives, SIGINT and SIGTERM are blocked and ignored for the
    // whole process and a watcher thread turns them into cancel().
    class SignalCancellation {
      public:
        SignalCancellation();
        ~SignalCancellation();
        SignalCancellation(const SignalCancellation &) = delete;
        SignalCancellation &operator=(const SignalCancellation &) = delete;
        Cancellation *cancellation() { return &cancellation_; }

      private:
        struct State;
        void restore() noexcept;
        Cancellation cancellation_;
        std::unique_ptr<State> state_;
    };
};

// The handlers of the rows, each defined with its command group under commands/.
namespace commands {
// system.cpp
void version(const Invocation &in);
void doctor(const Invocation &in);
void devices(const Invocation &in);
// service.cpp
void sessions(const Invocation &in);
void serviceStatus(const Invocation &in);
void restartService(const Invocation &in);
void stopService(const Invocation &in);
void unmount(const Invocation &in);
void mount(const Invocation &in);
void mountNetwork(const Invocation &in);
// creation.cpp
void create(const Invocation &in);
void image(const Invocation &in);
// network.cpp
void verifyNetwork(const Invocation &in);
void verifyNetworkFull(const Invocation &in);
void recoverNetwork(const Invocation &in);
// container.cpp
void info(const Invocation &in);
void verify(const Invocation &in);
void verifyFull(const Invocation &in);
void exportImage(const Invocation &in);
void repair(const Invocation &in);
void rekey(const Invocation &in);
void convert(const Invocation &in);
void replace(const Invocation &in);
void importVeracrypt(const Invocation &in);
void prepareNetwork(const Invocation &in);
void recoverReplacement(const Invocation &in);
}  // namespace commands

// Whether `text` is a decimal integer as the parser reads numbers: an
// optional sign, then one or more ASCII digits, within the type's range.
std::optional<std::int64_t> parseSigned(std::string_view text);
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

}  // namespace quorlin::cli
