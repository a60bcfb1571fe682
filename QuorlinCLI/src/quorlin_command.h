// The command-line tool's common contract: the parsed command line handed to
// every command, the command table, and the entry points shared by all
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
#include "quorlin/engine_records.h"
#include "quorlin/mount_preferences.h"
#include "quorlin/secret_bytes.h"

namespace quorlin::cli {

// Everything the option parser took from the command line, for one run. The
// words are what remains after the options: the command word first, then its
// positional words.
struct Invocation {
    std::vector<std::string> words;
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

    const std::string &command() const;
    // {read-only = not experimental write, no idle time, no mount at login, label}.
    MountPreferences mountPreferences() const;
};

// One row of the command table. A row marked `alone` matches only when its
// word is the whole command (any further word makes the command unknown);
// the other rows check their own positional words first thing, before any
// credential is read or file touched.
struct Command {
    std::string_view word;
    bool alone = false;
    void (*run)(const Invocation &invocation) = nullptr;
};

// The rows in dispatch order: each command group contributes its own table.
std::vector<Command> commandTable();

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

// Command-group tables, in dispatch order.
std::span<const Command> systemCommands();
std::span<const Command> serviceCommands();
std::span<const Command> creationCommands();
std::span<const Command> networkCommands();
std::span<const Command> containerCommands();

// Whether `text` is a decimal integer as the parser reads numbers: an
// optional sign, then one or more ASCII digits, within the type's range.
std::optional<std::int64_t> parseSigned(std::string_view text);
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

}  // namespace quorlin::cli
