// The value records in which the kit holds what quorlin-engine reports: the
// facts of a container, the operations, device lists, creation options, the
// compression pair and one decoded event line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/engine_failure.h"
#include "quorlin/json.h"

namespace quorlin {

// The 30 facts of a result line about one container. The first ten are fixed
// when the record is decoded; the other twenty are settable optionals. It is
// made only by decoding (a result line, the library, a session record, a reply).
class ContainerInfo {
  public:
    static ContainerInfo fromJson(const Json &value);
    Json toJson() const;
    void writeFields(json::ObjectWriter &w) const;

    const std::string &format() const { return format_; }
    const std::string &cipher() const { return cipher_; }
    const std::optional<std::string> &filesystemType() const { return filesystemType_; }
    const std::string &filesystem() const { return filesystem_; }
    std::uint64_t size() const { return size_; }
    bool verified() const { return verified_; }
    bool recoveryRequired() const { return recoveryRequired_; }
    bool plaintext() const { return plaintext_; }
    bool isCD() const { return isCD_; }
    bool memoryLocked() const { return memoryLocked_; }

    std::optional<std::int64_t> newPasswordLimit;
    std::optional<bool> experimentalWriteSupported;
    std::optional<std::string> experimentalWriteBackend;
    std::optional<std::int32_t> filesystemPID;
    std::optional<std::uint64_t> filesystemStart;
    std::optional<std::uint64_t> writeMarkerDevice;
    std::optional<std::uint64_t> writeMarkerInode;
    std::optional<bool> embeddedWriteSession;
    std::optional<std::uint64_t> allocatedSize;
    std::optional<std::string> compression;
    std::optional<bool> recoveryCopyAvailable;
    std::optional<bool> writeRecoveryRequired;
    std::optional<std::string> backupPath;
    std::optional<bool> networkProfile;
    std::optional<std::string> volumeID;
    std::optional<std::string> metadataError;
    std::optional<std::string> outputPath;
    std::optional<bool> fullVerified;
    std::optional<bool> keyfileRequired;
    std::optional<bool> keyfileMixed;

    bool operator==(const ContainerInfo &) const = default;

  private:
    ContainerInfo() = default;

    std::string format_;
    std::string cipher_;
    std::optional<std::string> filesystemType_;
    std::string filesystem_;
    std::uint64_t size_ = 0;
    bool verified_ = false;
    bool recoveryRequired_ = false;
    bool plaintext_ = false;
    bool isCD_ = false;
    bool memoryLocked_ = false;
};

// The container operations that take an existing container, each named by
// its engine verb.
enum class EngineOperation {
    inspect,
    verify,
    exportImage,  // raw value "export"
    rekey,
    convert,
    replace,
    repair,
    importVeracrypt,
    prepareNetwork,
    verifyFull,
};

// The engine verb: the first argument of the engine's command line.
std::string_view rawValue(EngineOperation operation);
// The operation whose verb equals the text exactly; none for any other text.
std::optional<EngineOperation> engineOperationFromRaw(std::string_view text);
// The operation encrypts the data anew under new credentials.
bool changesEncryption(EngineOperation operation);
// The operation's result is a new container at a separate output path.
bool createsCopy(EngineOperation operation);
// The client hands the operation's portable keyfile to the engine, whose verb
// then applies its own rule; the other operations refuse one before any run.
bool passesPortableKeyfile(EngineOperation operation);

// The result of "recover-replacement".
struct ReplacementRecovery {
    std::string backupPath;

    static ReplacementRecovery fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const ReplacementRecovery &) const = default;
};

// One removable device that "devices" lists and "image" reads.
struct ImagingDevice {
    std::string path;
    std::string name;
    std::uint64_t identity = 0;
    std::uint64_t size = 0;

    std::uint64_t id() const { return identity; }
    static ImagingDevice fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const ImagingDevice &) const = default;
};

// The "devices" result line, in the engine's order.
struct Response {
    std::vector<ImagingDevice> devices;

    static Response fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const Response &) const = default;
};

// One selectable cipher of "creation-options".
struct CreationCipher {
    std::uint32_t algorithm = 0;
    std::string cipher;
    std::int64_t passwordLimit = 0;

    std::uint32_t id() const { return algorithm; }
    static CreationCipher fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const CreationCipher &) const = default;
};

// The "creation-options" result line.
struct CreationOptions {
    // AES-256-XTS.
    static constexpr std::uint32_t defaultAlgorithm = 9;

    std::uint32_t algorithm = defaultAlgorithm;
    std::vector<CreationCipher> ciphers;

    static CreationOptions fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const CreationOptions &) const = default;
};

// The smallest volume of a new container's filesystem as "create" names it
// ("exfat", "fat32", "apfs", "ext4", "ntfs"): the name a user knows the
// filesystem by and the size in MiB below which "create" refuses it; none for
// another name.
struct CreationMinimum {
    std::string filesystem;
    std::uint64_t sizeMiB = 0;
};
std::optional<CreationMinimum> creationMinimum(std::string_view filesystem);

// The validated compression pair appended after the required arguments of a
// writing verb: exactly [mode, chunk size in decimal].
class BlockCompression {
  public:
    // mode "off" or "fast", chunk size 4096, 16384 or 65536; anything else
    // throws EngineFailure "usage".
    BlockCompression(const std::string &mode, std::int64_t chunkSize);

    const std::vector<std::string> &arguments() const { return arguments_; }
    bool operator==(const BlockCompression &) const = default;

  private:
    std::vector<std::string> arguments_;
};

// One decoded event line of the engine.
struct EngineEvent {
    std::int64_t version = 0;
    std::string event;
    std::optional<double> fraction;
    std::optional<std::string> phase;
    std::optional<std::string> code;
    std::optional<std::string> message;
    // Error lines only: a failure of the written file, and the ranges that
    // an export wrote as zeros.
    std::optional<bool> destination;
    std::optional<std::vector<ImageRange>> damagedRanges;

    static EngineEvent fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const EngineEvent &) const = default;
};

}  // namespace quorlin
