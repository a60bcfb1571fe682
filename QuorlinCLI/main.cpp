// brimvale (also installed as quorlin): hardening, one command, and the exit
// status of its outcome.
#include <string>
#include <vector>

#include "output.h"
#include "quorlin/cancellation.h"
#include "quorlin/engine_failure.h"
#include "quorlin/runtime_protection.h"
#include "quorlin_command.h"

namespace {

// Exit statuses: 1 for any failure, 2 for wrong or unreadable credentials,
// 130 for an operation cancelled by SIGINT or SIGTERM.
constexpr int kFailure = 1;
constexpr int kCredentials = 2;
constexpr int kCancelled = 130;

}  // namespace

int main(int argc, char **argv) {
    using quorlin::cli::printErrorLine;
    try {
        quorlin::RuntimeProtection::prepare();
        // The name the program was started under only names it in the hints.
        quorlin::cli::setToolName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
        const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        quorlin::cli::QuorlinCommand::run(arguments);
        return 0;
    } catch (const quorlin::OperationCancelled &) {
        printErrorLine("Operation cancelled.");
        return kCancelled;
    } catch (const quorlin::EngineFailure &failure) {
        printErrorLine(failure.description());
        return failure.code() == "credentials" ? kCredentials : kFailure;
    } catch (const std::exception &error) {
        printErrorLine(error.what());
        return kFailure;
    } catch (...) {
        printErrorLine("The command failed.");
        return kFailure;
    }
}
