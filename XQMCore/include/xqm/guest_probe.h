// Guest filesystem probes over a decrypted image: which filesystem it holds,
// whether it is clean, which write backend could serve it, and whether
// unfinished conversion or replacement files sit beside a container.
#pragma once

#include <cstdint>

// A source of image bytes, filled by the caller for one call.
struct bv_guest_reader {
    void *handle;          // passed back to `read`
    uint64_t size;         // image size in bytes
    uint64_t reserved[3];  // zero; not read by the probes
    // Reads up to `length` bytes at byte `offset`: the number of bytes read or
    // a negative code. Anything but the full length is a failed read.
    int64_t (*read)(void *handle, void *buffer, uint64_t length, uint64_t offset);
};

// Guest states.
enum {
    BV_GUEST_CLEAN = 0,
    BV_GUEST_NEEDS_REPAIR = 1,
    BV_GUEST_JOURNAL_RECOVERY = 2,
    BV_GUEST_NOTHING = -2,  // state_at only: nothing recognised at that offset
};

// "ntfs", "exfat", "apfs", "fat", "ext4", "ext" or "other" (static texts); null
// when the first sector (or the ext superblock) cannot be read.
const char *bv_guest_type(const bv_guest_reader *reader);

// The state of the volume at byte `offset`: 0 clean, 1 needs repair, 2 ext
// journal needs recovery, -2 nothing recognised, -XQM_EIO a read failed.
int state_at(const bv_guest_reader *reader, uint64_t offset);

// The state of the whole image: the volume at offset 0, else the worst state
// of the volumes behind its MBR, extended and GPT tables (needs repair
// outranks journal recovery, which outranks clean). -XQM_EIO for a failed read
// or a structure that passes the image end, -XQM_EINVAL for a GPT header with
// impossible values.
int bv_guest_state(const bv_guest_reader *reader);

// Whether the image's exFAT volume (at offset 0) keeps an up-case table that
// fails the checksum its root folder's entry records (TableChecksum,
// Microsoft exFAT file system, 7.2.2): 1 it does, 0 it does not or the image
// holds no exFAT volume or no such entry, -XQM_EIO a read failed or a record
// passes the image end.
int bv_exfat_upcase_damaged(const bv_guest_reader *reader);

// What a write backend needs to know of the container besides its image.
struct bv_write_facts {
    uint32_t format;           // container format id
    bool cipher_supported;     // the cipher in use is a supported one
    bool sector0_unconfirmed;  // sector 0 may not be written
    bool compressed_degraded;  // a compressed container without both checkpoint slots
};

// The write backend for a container with these facts and this image: "ext4",
// "exfat", "ntfs", or null. Never "apfs": no APFS writer exists on this
// platform, so APFS guests are served read-only.
const char *bv_write_backend_for(const bv_write_facts *facts, const bv_guest_reader *reader);

// Unfinished conversion or replacement files beside `path`, or `path` itself a
// temporary output (xqm_temporary_output_name): 1 present, 0 none,
// -1 the check failed (a path too long for the marker names, or lstat failing
// otherwise than with "no such file").
int recovery_marker(const char *path);
