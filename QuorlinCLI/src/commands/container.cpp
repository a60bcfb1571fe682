// The container operation commands: info, verify, verify-full, export,
// repair, rekey, convert, replace, import-veracrypt and prepare-network, each
// one engine operation on a local container, and recover-replacement.
#include <exception>
#include <string>
#include <vector>

#include "../credential_input.h"
#include "../output.h"
#include "../quorlin_command.h"
#include "quorlin/credential_request.h"
#include "quorlin/engine_client.h"
#include "quorlin/engine_failure.h"

namespace quorlin::cli {

namespace {

const char *const kIncorrectArguments = "Incorrect arguments. Run {tool} --help.";
const char *const kRecoverShape = "Use recover-replacement FILE.";
const char *const kReplaceNotice =
    "\nKeep all files together. If a journal exists, use {tool} recover-replacement FILE.";
const char *const kCopyNotice =
    "\nOriginal kept. If a new file exists, verify it before using it. Restart from the original "
    "after an interruption; do not use a .partial file.";

const char *const kDamagedSlotState =
    "State: a header slot is damaged; the container opened from the other and cannot be written. "
    "Create a verified encrypted copy ({tool} convert, or {tool} rekey) and use the copy.";
// The same, when the checkpoint the container opened from is one of an
// unfinished write session: its copy keeps that state and needs a repair.
const char *const kDamagedSlotUnfinishedState =
    "State: a header slot is damaged, and the checkpoint in the other, which the container opened "
    "from, has an unfinished write session; it cannot be written. Create a verified encrypted "
    "copy ({tool} convert, or {tool} rekey), then repair the copy into a verified encrypted copy "
    "({tool} repair) and write to that one.";
const char *const kUnfinishedWriteState =
    "State: unfinished write session; an earlier writable mount ended without closing it. Mount "
    "it read-only to copy files off ({tool} mount), and repair it into a verified encrypted copy "
    "before writing to it again ({tool} repair). Should the repair find damaged data, export its "
    "image with the damaged ranges as zeros ({tool} export --zero-damaged), check that image "
    "with the filesystem's own checker and convert the checked image into a new container "
    "({tool} convert IMAGE NEW_FILE).";

// The failure of a verification whose result shows that the container
// cannot be used as it is: the result is printed, and the status says so.
const char *const kNotUsableAsItIs =
    "The container cannot be written as it is: its State line says what to do.";

bool takesOutput(EngineOperation operation) {
    return operation == EngineOperation::exportImage || createsCopy(operation);
}

// The secrets of the command's credential mode, in the order the user is
// asked for them.
void gatherCredentials(const Invocation &in, CommandSecrets &secrets) {
    const CredentialMode mode = in.row->credentials;
    switch (mode) {
        case CredentialMode::none:
            return;
        case CredentialMode::password:
            readContainerPassword(in.passwordFromInput, secrets);
            break;
        case CredentialMode::rekey:
        case CredentialMode::veracrypt:
            if (in.credentialsFromInput) {
                readRekeyRecord(secrets);
            } else {
                secrets.password = QuorlinCommand::prompt(mode == CredentialMode::veracrypt
                                                              ? "VeraCrypt password: "
                                                              : "Current password: ",
                                                          kPromptLimit);
                secrets.newPassword = QuorlinCommand::prompt("New password: ", kPromptLimit);
                secrets.confirmation =
                    QuorlinCommand::prompt("Confirm new password: ", kPromptLimit);
            }
            break;
        case CredentialMode::newPassword:
        case CredentialMode::network:
            // Not the modes of container commands.
            throw EngineFailure("usage", toolText(kIncorrectArguments));
    }
    if (!in.portableKeyfile) {
        return;
    }
    readExistingKeyfile(secrets);
    // A new encrypted copy gets its replacement keyfile.
    if (mode == CredentialMode::rekey) {
        createReplacementKeyfile(secrets, in.algorithm, in.words[2]);
    }
}

// The failure reported for an error of the prepared or running operation.
std::exception_ptr rewriteFailure(std::exception_ptr error, EngineOperation operation,
                                  bool keyfileRetained) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled &) {
        return QuorlinCommand::keyfileFailure(error, keyfileRetained);
    } catch (const std::exception &failure) {
        const auto *engineFailure = dynamic_cast<const EngineFailure *>(&failure);
        if (operation == EngineOperation::replace) {
            return std::make_exception_ptr(
                EngineFailure(engineFailure != nullptr ? engineFailure->code() : "replacement",
                              std::string(failure.what()) + toolText(kReplaceNotice)));
        }
        if (createsCopy(operation)) {
            return QuorlinCommand::keyfileFailure(
                std::make_exception_ptr(
                    EngineFailure(engineFailure != nullptr ? engineFailure->code() : "rekey",
                                  std::string(failure.what()) + kCopyNotice)),
                keyfileRetained);
        }
        return error;
    } catch (...) {
        return error;
    }
}

// An image exported with its damaged ranges as zeros is a failure whose
// result is printed all the same: in text mode the image and its ranges, one
// line each, before the failure's line (JSON mode lists them in the failure
// document).
void reportDamagedImage(const Invocation &in, const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure &failure) {
        const std::vector<ImageRange> &ranges = failure.details().damagedRanges;
        if (in.json || ranges.empty()) {
            return;
        }
        std::string lines = "Exported with damaged ranges as zeros: " + in.words[2];
        for (const ImageRange &range : ranges) {
            lines += "\nDamaged range: offset " + std::to_string(range.offset) + ", length " +
                     std::to_string(range.length) + " bytes";
        }
        printLine(lines);
        throw ReportedFailure(failure.code(), failure.message());
    } catch (...) {
    }
}

// Only one checkpoint authenticated and no keyfile slot can explain the
// other: a damaged header slot, not a conversion.
bool damagedSlot(const ContainerInfo &info) {
    return info.recoveryRequired() && info.recoveryCopyAvailable == true &&
           info.keyfileRequired != true;
}

// The write-session marks with intact checkpoints: a writable session that
// was killed or lost its power, not a conversion.
bool unfinishedWrite(const ContainerInfo &info) {
    return info.recoveryRequired() && info.writeRecoveryRequired == true &&
           info.recoveryCopyAvailable != true;
}

void printResult(const Invocation &in, EngineOperation operation, const ContainerInfo &info) {
    if (in.json) {
        printJson(info.toJson());
        return;
    }
    printLine("Format: " + info.format() + "\nSize: " + std::to_string(info.size()) +
              " bytes\nCipher: " + info.cipher());
    if (info.recoveryRequired()) {
        const bool unfinishedSlot = damagedSlot(info) && info.writeRecoveryRequired == true;
        printLine(unfinishedSlot          ? toolText(kDamagedSlotUnfinishedState)
                  : damagedSlot(info)     ? toolText(kDamagedSlotState)
                  : unfinishedWrite(info) ? toolText(kUnfinishedWriteState)
                                          : std::string("State: conversion recovery required"));
    } else {
        printLine("Check: " + (info.verified() ? info.filesystem() : std::string("not performed")));
    }
    if (info.backupPath) {
        printLine("Replacement verified. Original backup: " + *info.backupPath);
    }
    if (info.volumeID) {
        printLine("Volume ID: " + *info.volumeID);
    }
    if (info.fullVerified == true) {
        printLine("Full verification passed.");
    }
    if (info.metadataError) {
        printErrorLine(*info.metadataError);
    }
    if (operation == EngineOperation::exportImage) {
        printLine("Export complete: " + in.words[2]);
    }
    if (createsCopy(operation)) {
        printLine("Verified encrypted copy: " + in.words[2] + "\nOriginal kept: " + in.words[1]);
    }
    if (operation == EngineOperation::repair) {
        printLine("Check the repaired files before removing the original.");
        if (info.filesystemType() == "ntfs") {
            printLine("NTFS repair is limited. Run Windows chkdsk for a full filesystem check.");
        }
    }
}

void runOperation(const Invocation &in, EngineOperation operation) {
    if (in.words.size() != (takesOutput(operation) ? 3u : 2u)) {
        throw EngineFailure("usage", toolText(kIncorrectArguments));
    }
    // What needs no secret is refused before anyone is asked for one.
    EngineClient::checkSource(operation, in.words[1]);
    if (takesOutput(operation)) {
        EngineClient::checkOutput(operation, in.words[2]);
    }
    CommandSecrets secrets;
    gatherCredentials(in, secrets);

    EngineOperationArguments arguments;
    arguments.operation = operation;
    arguments.file = in.words[1];
    if (takesOutput(operation)) {
        arguments.output = in.words[2];
    }
    arguments.password = secrets.password.view();
    arguments.newPassword = secrets.newPassword.view();
    arguments.confirmation = secrets.confirmation.view();
    arguments.algorithm = CredentialRequest::kAutomaticAlgorithm;
    arguments.compression = in.compression;
    arguments.outputAlgorithm = in.algorithm;
    arguments.keyfile = secrets.keyfileBytes();
    arguments.newKeyfile = secrets.newKeyfileBytes();
    arguments.zeroDamaged = in.zeroDamaged;

    ContainerInfo info = [&] {
        try {
            const PreparedEngineOperation prepared = EngineClient().prepare(arguments);
            secrets.dropPasswords();
            // Every operation: a signal that ended the tool alone would leave
            // its engine publishing a result the user was told was cancelled.
            return QuorlinCommand::interruptible(
                [&](Cancellation *cancellation) { return prepared.run(cancellation); });
        } catch (...) {
            const std::exception_ptr failure =
                rewriteFailure(std::current_exception(), operation, secrets.keyfileRetained);
            reportDamagedImage(in, failure);
            std::rethrow_exception(failure);
        }
    }();
    printResult(in, operation, info);
    // A script reads the status: a damaged header slot or an unfinished
    // write session is no healthy container, whatever else verified.
    if ((operation == EngineOperation::verify || operation == EngineOperation::verifyFull) &&
        (damagedSlot(info) || unfinishedWrite(info))) {
        throw ReportedFailure("recovery", kNotUsableAsItIs);
    }
}

}  // namespace

namespace commands {

void info(const Invocation &in) {
    runOperation(in, EngineOperation::inspect);
}

void verify(const Invocation &in) {
    runOperation(in, EngineOperation::verify);
}

void verifyFull(const Invocation &in) {
    runOperation(in, EngineOperation::verifyFull);
}

void exportImage(const Invocation &in) {
    runOperation(in, EngineOperation::exportImage);
}

void repair(const Invocation &in) {
    runOperation(in, EngineOperation::repair);
}

void rekey(const Invocation &in) {
    runOperation(in, EngineOperation::rekey);
}

void convert(const Invocation &in) {
    runOperation(in, EngineOperation::convert);
}

void replace(const Invocation &in) {
    runOperation(in, EngineOperation::replace);
}

void importVeracrypt(const Invocation &in) {
    runOperation(in, EngineOperation::importVeracrypt);
}

void prepareNetwork(const Invocation &in) {
    runOperation(in, EngineOperation::prepareNetwork);
}

void recoverReplacement(const Invocation &in) {
    if (in.words.size() != 2) {
        throw EngineFailure("usage", kRecoverShape);
    }
    const ReplacementRecovery recovery =
        QuorlinCommand::interruptible([&](Cancellation *cancellation) {
            return EngineClient().recoverReplacement(in.words[1], cancellation);
        });
    if (in.json) {
        printJson(Json{{"backupPath", recovery.backupPath}});
    } else {
        printLine("Replacement recovered. Original backup: " + recovery.backupPath);
    }
}

}  // namespace commands

}  // namespace quorlin::cli
