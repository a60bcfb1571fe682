// The creation commands: create, which makes a new empty container with a
// fresh guest filesystem, and image, which makes one from the whole content of
// a removable device.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "../credential_input.h"
#include "../output.h"
#include "../quorlin_command.h"
#include "quorlin/engine_client.h"
#include "quorlin/engine_failure.h"

namespace quorlin::cli {

namespace {

const char *const kCreateShape =
    "Use {tool} create OUTPUT SIZE_MIB fat32|exfat|apfs|ext4|ntfs LABEL.";
const char *const kImageShape = "Use image DEVICE OUTPUT.";
const char *const kNoSuchDevice = "Choose an eligible source from {tool} devices.";

// What the create road needs besides the options: the typed words, and for
// an image the device that replaces size, filesystem and label.
struct Creation {
    std::string output;
    std::uint64_t sizeMiB = 0;
    std::string filesystem;
    std::string label;
    std::optional<ImagingDevice> sourceDevice;
};

void runCreation(const Invocation &in, const Creation &creation) {
    CommandSecrets secrets;
    if (in.credentialsFromInput) {
        readNewPasswordRecord(secrets);
    } else {
        secrets.newPassword = QuorlinCommand::prompt("New password: ", kPromptLimit);
        secrets.confirmation = QuorlinCommand::prompt("Confirm new password: ", kPromptLimit);
    }
    // The parser refuses --portable-keyfile for image, so only a create can
    // get here with one.
    if (in.portableKeyfile) {
        createNewKeyfile(secrets, in.algorithm, creation.output);
    }

    CreationArguments arguments;
    arguments.output = creation.output;
    arguments.sizeMiB = creation.sizeMiB;
    arguments.filesystem = creation.filesystem;
    arguments.label = creation.label;
    arguments.password = secrets.newPassword.view();
    arguments.confirmation = secrets.confirmation.view();
    arguments.algorithm = in.algorithm;
    arguments.compression = in.compression;
    arguments.sourceDevice = creation.sourceDevice;
    arguments.keyfile = secrets.newKeyfileBytes();

    const ContainerInfo info = [&] {
        try {
            const PreparedEngineOperation prepared = EngineClient().prepareCreate(arguments);
            secrets.dropPasswords();
            // Cancellable, so that an interrupt ends the engine, which then
            // removes its partial output, instead of leaving it to run alone.
            return QuorlinCommand::interruptible(
                [&](Cancellation *cancellation) { return prepared.run(cancellation); });
        } catch (...) {
            std::rethrow_exception(
                QuorlinCommand::keyfileFailure(std::current_exception(), secrets.keyfileRetained));
        }
    }();

    if (in.json) {
        printJson(info.toJson());
    } else {
        printLine("Container created and verified: " + creation.output +
                  "\nMounts default to read-only.");
    }
}

}  // namespace

namespace commands {

void create(const Invocation &in) {
    const std::optional<std::uint64_t> size =
        in.words.size() == 5 ? parseUnsigned(in.words[2]) : std::nullopt;
    if (!size) {
        throw EngineFailure("usage", toolText(kCreateShape));
    }
    // The words, the output and the room for it are judged before the new
    // password is asked for.
    EngineClient::checkCreation(*size, in.words[3], in.words[4]);
    EngineClient::checkCreationTarget(in.words[1], *size, in.compression.has_value());
    runCreation(in, Creation{in.words[1], *size, in.words[3], in.words[4], std::nullopt});
}

void image(const Invocation &in) {
    if (in.words.size() != 3) {
        throw EngineFailure("usage", kImageShape);
    }
    const std::vector<ImagingDevice> devices = EngineClient().imagingDevices();
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const ImagingDevice &d) { return d.path == in.words[1]; });
    if (device == devices.end()) {
        throw EngineFailure("imaging", toolText(kNoSuchDevice));
    }
    if (!in.json) {
        printErrorLine("Reading " + device->name + ", " + std::to_string(device->size) +
                       " bytes. Its volumes will be unmounted.");
    }
    // An image is a create from the device: the size, filesystem and label
    // words stand in for what the device brings.
    runCreation(in, Creation{in.words[2], 1, "exfat", "IMAGE", *device});
}

}  // namespace commands

}  // namespace quorlin::cli
