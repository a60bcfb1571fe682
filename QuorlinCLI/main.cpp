// brimvale (also installed as quorlin): hardening, one command, and the exit
// status of its outcome.
#include <string>
#include <string_view>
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

// "--json" anywhere on the command line asks for JSON, even when the rest of
// the command line is refused before the parser has looked at it.
bool jsonRequested(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == "--json") {
            return true;
        }
    }
    return false;
}

// A failure's line on standard error and, in JSON mode, its one document on
// standard output. A command prints its own document only as its last step,
// so a failure that reaches this point has printed none.
int fail(bool json, const quorlin::EngineFailure &failure, int status) {
    if (json) {
        quorlin::cli::printFailureJson(failure);
    }
    quorlin::cli::printErrorLine(failure.description());
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    using quorlin::EngineFailure;
    const bool json = jsonRequested(argc, argv);
    try {
        quorlin::RuntimeProtection::prepare();
        // The name the program was started under only names it in the hints.
        quorlin::cli::setToolName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
        const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        quorlin::cli::QuorlinCommand::run(arguments);
        return 0;
    } catch (const quorlin::cli::ReportedFailure &failure) {
        // The command's result, which shows this failure, is printed already.
        quorlin::cli::printErrorLine(failure.description());
        return kFailure;
    } catch (const quorlin::OperationCancelled &) {
        return fail(json, EngineFailure("cancelled", "Operation cancelled."), kCancelled);
    } catch (const EngineFailure &failure) {
        return fail(json, failure, failure.code() == "credentials" ? kCredentials : kFailure);
    } catch (const std::exception &error) {
        return fail(json, EngineFailure("failure", error.what()), kFailure);
    } catch (...) {
        return fail(json, EngineFailure("failure", "The command failed."), kFailure);
    }
}
