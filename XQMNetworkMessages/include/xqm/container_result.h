// The container-info result line that the engine's container verbs, its
// VeraCrypt import and the mount workers print and the kit reads back: the
// keys of its members, the order they are written in, and the one writer
// that walks that order. The writer hands each member to the caller's sink,
// which does the printing; nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char *BV_RESULT_KEY_FORMAT = "format";
inline constexpr const char *BV_RESULT_KEY_BACKUP_PATH = "backupPath";
inline constexpr const char *BV_RESULT_KEY_CIPHER = "cipher";
inline constexpr const char *BV_RESULT_KEY_FILESYSTEM = "filesystem";
inline constexpr const char *BV_RESULT_KEY_OUTPUT_PATH = "outputPath";
inline constexpr const char *BV_RESULT_KEY_METADATA_ERROR = "metadataError";
inline constexpr const char *BV_RESULT_KEY_WRITE_RECOVERY_REQUIRED = "writeRecoveryRequired";
inline constexpr const char *BV_RESULT_KEY_KEYFILE_REQUIRED = "keyfileRequired";
inline constexpr const char *BV_RESULT_KEY_KEYFILE_MIXED = "keyfileMixed";
inline constexpr const char *BV_RESULT_KEY_FULL_VERIFIED = "fullVerified";
inline constexpr const char *BV_RESULT_KEY_NETWORK_PROFILE = "networkProfile";
inline constexpr const char *BV_RESULT_KEY_VOLUME_ID = "volumeID";
inline constexpr const char *BV_RESULT_KEY_FILESYSTEM_TYPE = "filesystemType";
inline constexpr const char *BV_RESULT_KEY_WRITE_SUPPORTED = "experimentalWriteSupported";
inline constexpr const char *BV_RESULT_KEY_WRITE_BACKEND = "experimentalWriteBackend";
inline constexpr const char *BV_RESULT_KEY_EMBEDDED_WRITE_SESSION = "embeddedWriteSession";
inline constexpr const char *BV_RESULT_KEY_WRITE_MARKER_DEVICE = "writeMarkerDevice";
inline constexpr const char *BV_RESULT_KEY_WRITE_MARKER_INODE = "writeMarkerInode";
inline constexpr const char *BV_RESULT_KEY_NEW_PASSWORD_LIMIT = "newPasswordLimit";
inline constexpr const char *BV_RESULT_KEY_FILESYSTEM_PID = "filesystemPID";
inline constexpr const char *BV_RESULT_KEY_FILESYSTEM_START = "filesystemStart";
inline constexpr const char *BV_RESULT_KEY_ALLOCATED_SIZE = "allocatedSize";
inline constexpr const char *BV_RESULT_KEY_COMPRESSION = "compression";
inline constexpr const char *BV_RESULT_KEY_RECOVERY_COPY_AVAILABLE = "recoveryCopyAvailable";
inline constexpr const char *BV_RESULT_KEY_SIZE = "size";
inline constexpr const char *BV_RESULT_KEY_VERIFIED = "verified";
inline constexpr const char *BV_RESULT_KEY_RECOVERY_REQUIRED = "recoveryRequired";
inline constexpr const char *BV_RESULT_KEY_PLAINTEXT = "plaintext";
inline constexpr const char *BV_RESULT_KEY_IS_CD = "isCD";
inline constexpr const char *BV_RESULT_KEY_MEMORY_LOCKED = "memoryLocked";

// The members of the record, one per key above.
enum class bv_result_field : uint8_t {
    format,
    backup_path,
    cipher,
    filesystem,
    output_path,
    metadata_error,
    write_recovery_required,
    keyfile_required,
    keyfile_mixed,
    full_verified,
    network_profile,
    volume_id,
    filesystem_type,
    write_supported,
    write_backend,
    embedded_write_session,
    write_marker_device,
    write_marker_inode,
    new_password_limit,
    filesystem_pid,
    filesystem_start,
    allocated_size,
    compression,
    recovery_copy_available,
    size,
    verified,
    recovery_required,
    plaintext,
    is_cd,
    memory_locked,
};

inline constexpr size_t BV_RESULT_FIELD_COUNT = 30;

// The key of a member.
const char *bv_result_key(bv_result_field field) noexcept;

// The order of the members on the line: a container's record (every
// container verb and the mount workers), or the VeraCrypt import's, which
// names its output and reports the full verification last.
enum class bv_result_layout : uint8_t { container, import };

// One result record: each member is left out unless it was set.
struct bv_container_result {
    enum class kind : uint8_t { absent, text, flag, number };
    struct member {
        kind type = kind::absent;
        const char *text = nullptr;
        bool flag = false;
        uint64_t number = 0;
    };
    member members[BV_RESULT_FIELD_COUNT];

    // A null text leaves the member out.
    void set_text(bv_result_field field, const char *value) noexcept;
    void set_flag(bv_result_field field, bool value) noexcept;
    void set_number(bv_result_field field, uint64_t value) noexcept;
};

// Where the writer's members go, each with its key; the sink writes the
// separators and escapes the text.
struct bv_result_sink {
    void *context;
    void (*text)(void *context, const char *key, const char *value);
    void (*flag)(void *context, const char *key, bool value);
    void (*number)(void *context, const char *key, uint64_t value);
};

// Hands every set member to `sink`, in the layout's order.
void bv_container_result_write(const bv_container_result &record, bv_result_layout layout,
                               const bv_result_sink &sink);
