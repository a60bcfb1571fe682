// Decoding, encoding and equality of the engine's records.
#include "quorlin/engine_records.h"

#include <array>

#include "xqm/container_result.h"
#include "xqm/creation_filesystems.h"
#include "xqm/event_lines.h"
#include "xqm/wire_limits.h"

namespace quorlin {

static_assert(CreationOptions::defaultAlgorithm == BV_CIPHER_AES_XTS);

// Fields read as required belong to every result; the optional ones stay unset when their key is
// absent, so callers can tell "not reported" from false or zero. writeFields() must treat each
// field the same way under the same key, or a record would not survive being written and read
// back.
ContainerInfo ContainerInfo::fromJson(const Json &value) {
    json::ObjectReader r(value);
    ContainerInfo info;
    info.format_ = r.required<std::string>(BV_RESULT_KEY_FORMAT);
    info.cipher_ = r.required<std::string>(BV_RESULT_KEY_CIPHER);
    // The type may be absent while the filesystem itself, read next, may not: they are separate
    // keys and neither is derived from the other.
    info.filesystemType_ = r.optional<std::string>(BV_RESULT_KEY_FILESYSTEM_TYPE);
    info.filesystem_ = r.required<std::string>(BV_RESULT_KEY_FILESYSTEM);
    info.size_ = r.required<std::uint64_t>(BV_RESULT_KEY_SIZE);
    info.verified_ = r.required<bool>(BV_RESULT_KEY_VERIFIED);
    info.recoveryRequired_ = r.required<bool>(BV_RESULT_KEY_RECOVERY_REQUIRED);
    info.plaintext_ = r.required<bool>(BV_RESULT_KEY_PLAINTEXT);
    info.isCD_ = r.required<bool>(BV_RESULT_KEY_IS_CD);
    info.memoryLocked_ = r.required<bool>(BV_RESULT_KEY_MEMORY_LOCKED);
    info.newPasswordLimit = r.optional<std::int64_t>(BV_RESULT_KEY_NEW_PASSWORD_LIMIT);
    // The member names of this field and the next differ from their keys, so look for them by the
    // key constants when following a value between the engine and the kit.
    info.experimentalWriteSupported = r.optional<bool>(BV_RESULT_KEY_WRITE_SUPPORTED);
    info.experimentalWriteBackend = r.optional<std::string>(BV_RESULT_KEY_WRITE_BACKEND);
    info.filesystemPID = r.optional<std::int32_t>(BV_RESULT_KEY_FILESYSTEM_PID);
    info.filesystemStart = r.optional<std::uint64_t>(BV_RESULT_KEY_FILESYSTEM_START);
    info.writeMarkerDevice = r.optional<std::uint64_t>(BV_RESULT_KEY_WRITE_MARKER_DEVICE);
    info.writeMarkerInode = r.optional<std::uint64_t>(BV_RESULT_KEY_WRITE_MARKER_INODE);
    info.embeddedWriteSession = r.optional<bool>(BV_RESULT_KEY_EMBEDDED_WRITE_SESSION);
    info.allocatedSize = r.optional<std::uint64_t>(BV_RESULT_KEY_ALLOCATED_SIZE);
    info.compression = r.optional<std::string>(BV_RESULT_KEY_COMPRESSION);
    info.recoveryCopyAvailable = r.optional<bool>(BV_RESULT_KEY_RECOVERY_COPY_AVAILABLE);
    info.writeRecoveryRequired = r.optional<bool>(BV_RESULT_KEY_WRITE_RECOVERY_REQUIRED);
    info.backupPath = r.optional<std::string>(BV_RESULT_KEY_BACKUP_PATH);
    info.networkProfile = r.optional<bool>(BV_RESULT_KEY_NETWORK_PROFILE);
    info.volumeID = r.optional<std::string>(BV_RESULT_KEY_VOLUME_ID);
    info.metadataError = r.optional<std::string>(BV_RESULT_KEY_METADATA_ERROR);
    info.outputPath = r.optional<std::string>(BV_RESULT_KEY_OUTPUT_PATH);
    info.fullVerified = r.optional<bool>(BV_RESULT_KEY_FULL_VERIFIED);
    info.keyfileRequired = r.optional<bool>(BV_RESULT_KEY_KEYFILE_REQUIRED);
    info.keyfileMixed = r.optional<bool>(BV_RESULT_KEY_KEYFILE_MIXED);
    return info;
}

Json ContainerInfo::toJson() const {
    json::ObjectWriter w;
    writeFields(w);
    return w.take();
}

// Writes into the caller's object and does not finish it, so the same fields can be put beside
// others; toJson() adds nothing and takes the result. A field added here needs its counterpart in
// fromJson().
void ContainerInfo::writeFields(json::ObjectWriter &w) const {
    w.required(BV_RESULT_KEY_FORMAT, format_);
    w.required(BV_RESULT_KEY_CIPHER, cipher_);
    w.optional(BV_RESULT_KEY_FILESYSTEM_TYPE, filesystemType_);
    w.required(BV_RESULT_KEY_FILESYSTEM, filesystem_);
    w.required(BV_RESULT_KEY_SIZE, size_);
    w.required(BV_RESULT_KEY_VERIFIED, verified_);
    w.required(BV_RESULT_KEY_RECOVERY_REQUIRED, recoveryRequired_);
    w.required(BV_RESULT_KEY_PLAINTEXT, plaintext_);
    w.required(BV_RESULT_KEY_IS_CD, isCD_);
    w.required(BV_RESULT_KEY_MEMORY_LOCKED, memoryLocked_);
    w.optional(BV_RESULT_KEY_NEW_PASSWORD_LIMIT, newPasswordLimit);
    w.optional(BV_RESULT_KEY_WRITE_SUPPORTED, experimentalWriteSupported);
    w.optional(BV_RESULT_KEY_WRITE_BACKEND, experimentalWriteBackend);
    w.optional(BV_RESULT_KEY_FILESYSTEM_PID, filesystemPID);
    w.optional(BV_RESULT_KEY_FILESYSTEM_START, filesystemStart);
    w.optional(BV_RESULT_KEY_WRITE_MARKER_DEVICE, writeMarkerDevice);
    w.optional(BV_RESULT_KEY_WRITE_MARKER_INODE, writeMarkerInode);
    w.optional(BV_RESULT_KEY_EMBEDDED_WRITE_SESSION, embeddedWriteSession);
    w.optional(BV_RESULT_KEY_ALLOCATED_SIZE, allocatedSize);
    w.optional(BV_RESULT_KEY_COMPRESSION, compression);
    w.optional(BV_RESULT_KEY_RECOVERY_COPY_AVAILABLE, recoveryCopyAvailable);
    w.optional(BV_RESULT_KEY_WRITE_RECOVERY_REQUIRED, writeRecoveryRequired);
    w.optional(BV_RESULT_KEY_BACKUP_PATH, backupPath);
    w.optional(BV_RESULT_KEY_NETWORK_PROFILE, networkProfile);
    w.optional(BV_RESULT_KEY_VOLUME_ID, volumeID);
    w.optional(BV_RESULT_KEY_METADATA_ERROR, metadataError);
    w.optional(BV_RESULT_KEY_OUTPUT_PATH, outputPath);
    w.optional(BV_RESULT_KEY_FULL_VERIFIED, fullVerified);
    w.optional(BV_RESULT_KEY_KEYFILE_REQUIRED, keyfileRequired);
    w.optional(BV_RESULT_KEY_KEYFILE_MIXED, keyfileMixed);
}

namespace {

// One row holds all that the lookups below report of an operation, so that its verb and its traits
// are changed in one place.
struct OperationRow {
    EngineOperation operation;
    std::string_view raw;
    // Makes EngineClient::prepare() encode a new password with its confirmation, and allow
    // compression.
    bool changesEncryption;
    // Makes prepare() demand an output path. Export writes a file too, yet is false here:
    // prepare() names it separately.
    bool createsCopy;
    // When false, prepare() refuses a request that comes with a portable keyfile.
    bool portableKeyfile;
};

// The count is part of the type: one row too many does not compile, but a count raised without its
// row leaves a value-initialized one, whose empty verb would match empty text in
// engineOperationFromRaw(). Replace is the one row that changes encryption without creating a
// copy, so it takes no output path.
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

// Searches by value, so the rows need not follow the order of the enumeration. The reference is to
// static storage and stays valid.
const OperationRow &row(EngineOperation operation) {
    for (const OperationRow &r : kOperations) {
        if (r.operation == operation) {
            return r;
        }
    }
    // An operation added without a row would end here and pass for inspect, verb included.
    return kOperations[0];  // unreachable: every case has a row
}

}  // namespace

// This text is the first argument prepare() gives the engine, so it is part of the engine's
// command line and not just a label. The view refers to a string literal and does not expire.
std::string_view rawValue(EngineOperation operation) {
    return row(operation).raw;
}

// The reverse of rawValue(). The whole text must match, case included, so "verify" and
// "verify-full" stay apart. Unknown text gives no value, where row() would fall back to its first
// entry.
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

// The path and identity read here return to the engine together: prepareCreate() passes both to
// the "image" verb, the identity as decimal text.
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

// A wrapper around the list, which EngineClient::imagingDevices() unwraps at once. The key is
// required, so a reply without it is not taken for one that found no devices.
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
    // Signed 64-bit, the type that CredentialRequest::validPassword() takes as its limit.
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

// Reads the same table as EngineClient::checkCreation(), so the minimum a caller shows is the one
// that is enforced. An unknown filesystem gives no value here, while checkCreation() refuses it
// with an error.
std::optional<CreationMinimum> creationMinimum(std::string_view filesystem) {
    const bv_creation_filesystem *row = bv_creation_filesystem_named(filesystem);
    if (row == nullptr) {
        return std::nullopt;
    }
    // The minimum is in MiB, like the size checkCreation() compares with it, and not in bytes.
    return CreationMinimum{row->display_name, row->minimum_mib};
}

// The chunk size is checked even when the mode is "off", so "off" with 0 is refused. The sizes are
// in bytes: 4, 16 and 64 KiB.
BlockCompression::BlockCompression(const std::string &mode, std::int64_t chunkSize) {
    const bool modeOk = mode == "off" || mode == "fast";
    const bool chunkOk = chunkSize == 4096 || chunkSize == 16384 || chunkSize == 65536;
    if (!modeOk || !chunkOk) {
        throw EngineFailure(
            "usage",
            "Choose compression off or fast and a chunk size of 4096, 16384 or 65536 bytes.");
    }
    // Reached only with an accepted pair, so what the client appends to a verb is always two words
    // in this order, such as "fast" and "16384".
    arguments_ = {mode, std::to_string(chunkSize)};
}

// Every event has a version and a name; the rest depends on its kind and stays unset when absent.
// The version is stored without being judged, and nothing here checks that the fields suit the
// event's name.
EngineEvent EngineEvent::fromJson(const Json &value) {
    json::ObjectReader r(value);
    EngineEvent e;
    e.version = r.required<std::int64_t>(BV_EVENT_KEY_VERSION);
    e.event = r.required<std::string>(BV_EVENT_KEY_EVENT);
    e.fraction = r.optional<double>(BV_EVENT_KEY_FRACTION);
    e.phase = r.optional<std::string>(BV_EVENT_KEY_PHASE);
    e.code = r.optional<std::string>(BV_EVENT_KEY_CODE);
    e.message = r.optional<std::string>(BV_EVENT_KEY_MESSAGE);
    e.destination = r.optional<bool>(BV_EVENT_KEY_DESTINATION);
    // Kept optional, so a missing list differs from an empty one here, whereas
    // EngineFailure::fromJson() treats the two alike.
    e.damagedRanges = r.optional<std::vector<ImageRange>>(BV_EVENT_KEY_DAMAGED_RANGES);
    return e;
}

// Passes each optional on as it is, so an empty but present list of ranges is still handed to the
// writer, unlike in EngineFailure::toJson().
Json EngineEvent::toJson() const {
    json::ObjectWriter w;
    w.required(BV_EVENT_KEY_VERSION, version);
    w.required(BV_EVENT_KEY_EVENT, event);
    w.optional(BV_EVENT_KEY_FRACTION, fraction);
    w.optional(BV_EVENT_KEY_PHASE, phase);
    w.optional(BV_EVENT_KEY_CODE, code);
    w.optional(BV_EVENT_KEY_MESSAGE, message);
    w.optional(BV_EVENT_KEY_DESTINATION, destination);
    w.optional(BV_EVENT_KEY_DAMAGED_RANGES, damagedRanges);
    return w.take();
}

}  // namespace quorlin
