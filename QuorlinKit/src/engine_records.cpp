// Decoding, encoding and equality of the engine's records.
#include "quorlin/engine_records.h"

#include <array>

#include "xqm/event_lines.h"
#include "xqm/wire_limits.h"

namespace quorlin {

static_assert(CreationOptions::defaultAlgorithm == BV_CIPHER_AES_XTS);

ContainerInfo ContainerInfo::fromJson(const Json &value) {
    json::ObjectReader r(value);
    ContainerInfo info;
    info.format_ = r.required<std::string>("format");
    info.cipher_ = r.required<std::string>("cipher");
    info.filesystemType_ = r.optional<std::string>("filesystemType");
    info.filesystem_ = r.required<std::string>("filesystem");
    info.size_ = r.required<std::uint64_t>("size");
    info.verified_ = r.required<bool>("verified");
    info.recoveryRequired_ = r.required<bool>("recoveryRequired");
    info.plaintext_ = r.required<bool>("plaintext");
    info.isCD_ = r.required<bool>("isCD");
    info.memoryLocked_ = r.required<bool>("memoryLocked");
    info.newPasswordLimit = r.optional<std::int64_t>("newPasswordLimit");
    info.experimentalWriteSupported = r.optional<bool>("experimentalWriteSupported");
    info.experimentalWriteBackend = r.optional<std::string>("experimentalWriteBackend");
    info.filesystemPID = r.optional<std::int32_t>("filesystemPID");
    info.filesystemStart = r.optional<std::uint64_t>("filesystemStart");
    info.writeMarkerDevice = r.optional<std::uint64_t>("writeMarkerDevice");
    info.writeMarkerInode = r.optional<std::uint64_t>("writeMarkerInode");
    info.embeddedWriteSession = r.optional<bool>("embeddedWriteSession");
    info.allocatedSize = r.optional<std::uint64_t>("allocatedSize");
    info.compression = r.optional<std::string>("compression");
    info.recoveryCopyAvailable = r.optional<bool>("recoveryCopyAvailable");
    info.writeRecoveryRequired = r.optional<bool>("writeRecoveryRequired");
    info.backupPath = r.optional<std::string>("backupPath");
    info.networkProfile = r.optional<bool>("networkProfile");
    info.volumeID = r.optional<std::string>("volumeID");
    info.metadataError = r.optional<std::string>("metadataError");
    info.outputPath = r.optional<std::string>("outputPath");
    info.fullVerified = r.optional<bool>("fullVerified");
    info.keyfileRequired = r.optional<bool>("keyfileRequired");
    info.keyfileMixed = r.optional<bool>("keyfileMixed");
    return info;
}

Json ContainerInfo::toJson() const {
    json::ObjectWriter w;
    w.required("format", format_);
    w.required("cipher", cipher_);
    w.optional("filesystemType", filesystemType_);
    w.required("filesystem", filesystem_);
    w.required("size", size_);
    w.required("verified", verified_);
    w.required("recoveryRequired", recoveryRequired_);
    w.required("plaintext", plaintext_);
    w.required("isCD", isCD_);
    w.required("memoryLocked", memoryLocked_);
    w.optional("newPasswordLimit", newPasswordLimit);
    w.optional("experimentalWriteSupported", experimentalWriteSupported);
    w.optional("experimentalWriteBackend", experimentalWriteBackend);
    w.optional("filesystemPID", filesystemPID);
    w.optional("filesystemStart", filesystemStart);
    w.optional("writeMarkerDevice", writeMarkerDevice);
    w.optional("writeMarkerInode", writeMarkerInode);
    w.optional("embeddedWriteSession", embeddedWriteSession);
    w.optional("allocatedSize", allocatedSize);
    w.optional("compression", compression);
    w.optional("recoveryCopyAvailable", recoveryCopyAvailable);
    w.optional("writeRecoveryRequired", writeRecoveryRequired);
    w.optional("backupPath", backupPath);
    w.optional("networkProfile", networkProfile);
    w.optional("volumeID", volumeID);
    w.optional("metadataError", metadataError);
    w.optional("outputPath", outputPath);
    w.optional("fullVerified", fullVerified);
    w.optional("keyfileRequired", keyfileRequired);
    w.optional("keyfileMixed", keyfileMixed);
    return w.take();
}

namespace {

struct OperationRow {
    EngineOperation operation;
    std::string_view raw;
    bool changesEncryption;
    bool createsCopy;
    bool portableKeyfile;
};

constexpr std::array<OperationRow, 10> kOperations{{
    {EngineOperation::inspect, "inspect", false, false, true},
    {EngineOperation::verify, "verify", false, false, true},
    {EngineOperation::exportImage, "export", false, false, true},
    {EngineOperation::rekey, "rekey", true, true, true},
    {EngineOperation::convert, "convert", true, true, true},
    {EngineOperation::replace, "replace", true, false, false},
    {EngineOperation::repair, "repair", false, true, true},
    {EngineOperation::importVeracrypt, "import-veracrypt", true, true, false},
    {EngineOperation::prepareNetwork, "prepare-network", true, true, true},
    {EngineOperation::verifyFull, "verify-full", false, false, true},
}};

const OperationRow &row(EngineOperation operation) {
    for (const OperationRow &r : kOperations) {
        if (r.operation == operation) {
            return r;
        }
    }
    return kOperations[0];  // unreachable: every case has a row
}

}  // namespace

std::string_view rawValue(EngineOperation operation) {
    return row(operation).raw;
}

std::optional<EngineOperation> engineOperationFromRaw(std::string_view text) {
    for (const OperationRow &r : kOperations) {
        if (r.raw == text) {
            return r.operation;
        }
    }
    return std::nullopt;
}

bool changesEncryption(EngineOperation operation) {
    return row(operation).changesEncryption;
}

bool passesPortableKeyfile(EngineOperation operation) {
    return row(operation).portableKeyfile;
}

bool createsCopy(EngineOperation operation) {
    return row(operation).createsCopy;
}

ReplacementRecovery ReplacementRecovery::fromJson(const Json &value) {
    json::ObjectReader r(value);
    return ReplacementRecovery{r.required<std::string>("backupPath")};
}

Json ReplacementRecovery::toJson() const {
    json::ObjectWriter w;
    w.required("backupPath", backupPath);
    return w.take();
}

ImagingDevice ImagingDevice::fromJson(const Json &value) {
    json::ObjectReader r(value);
    ImagingDevice d;
    d.path = r.required<std::string>("path");
    d.name = r.required<std::string>("name");
    d.identity = r.required<std::uint64_t>("identity");
    d.size = r.required<std::uint64_t>("size");
    return d;
}

Json ImagingDevice::toJson() const {
    json::ObjectWriter w;
    w.required("path", path);
    w.required("name", name);
    w.required("identity", identity);
    w.required("size", size);
    return w.take();
}

Response Response::fromJson(const Json &value) {
    json::ObjectReader r(value);
    return Response{r.required<std::vector<ImagingDevice>>("devices")};
}

Json Response::toJson() const {
    json::ObjectWriter w;
    w.required("devices", devices);
    return w.take();
}

CreationCipher CreationCipher::fromJson(const Json &value) {
    json::ObjectReader r(value);
    CreationCipher c;
    c.algorithm = r.required<std::uint32_t>("algorithm");
    c.cipher = r.required<std::string>("cipher");
    c.passwordLimit = r.required<std::int64_t>("passwordLimit");
    return c;
}

Json CreationCipher::toJson() const {
    json::ObjectWriter w;
    w.required("algorithm", algorithm);
    w.required("cipher", cipher);
    w.required("passwordLimit", passwordLimit);
    return w.take();
}

CreationOptions CreationOptions::fromJson(const Json &value) {
    json::ObjectReader r(value);
    CreationOptions o;
    o.algorithm = r.required<std::uint32_t>("algorithm");
    o.ciphers = r.required<std::vector<CreationCipher>>("ciphers");
    return o;
}

Json CreationOptions::toJson() const {
    json::ObjectWriter w;
    w.required("algorithm", algorithm);
    w.required("ciphers", ciphers);
    return w.take();
}

BlockCompression::BlockCompression(const std::string &mode, std::int64_t chunkSize) {
    const bool modeOk = mode == "off" || mode == "fast";
    const bool chunkOk = chunkSize == 4096 || chunkSize == 16384 || chunkSize == 65536;
    if (!modeOk || !chunkOk) {
        throw EngineFailure(
            "usage",
            "Choose compression off or fast and a chunk size of 4096, 16384 or 65536 bytes.");
    }
    arguments_ = {mode, std::to_string(chunkSize)};
}

EngineEvent EngineEvent::fromJson(const Json &value) {
    json::ObjectReader r(value);
    EngineEvent e;
    e.version = r.required<std::int64_t>(BV_EVENT_KEY_VERSION);
    e.event = r.required<std::string>(BV_EVENT_KEY_EVENT);
    e.fraction = r.optional<double>(BV_EVENT_KEY_FRACTION);
    e.phase = r.optional<std::string>(BV_EVENT_KEY_PHASE);
    e.code = r.optional<std::string>(BV_EVENT_KEY_CODE);
    e.message = r.optional<std::string>(BV_EVENT_KEY_MESSAGE);
    return e;
}

Json EngineEvent::toJson() const {
    json::ObjectWriter w;
    w.required(BV_EVENT_KEY_VERSION, version);
    w.required(BV_EVENT_KEY_EVENT, event);
    w.optional(BV_EVENT_KEY_FRACTION, fraction);
    w.optional(BV_EVENT_KEY_PHASE, phase);
    w.optional(BV_EVENT_KEY_CODE, code);
    w.optional(BV_EVENT_KEY_MESSAGE, message);
    return w.take();
}

}  // namespace quorlin
