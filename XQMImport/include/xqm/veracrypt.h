// Reader of VeraCrypt standard volumes protected by a password with
// AES-256-XTS and 512-byte sectors: unlocks the volume header and serves the
// decrypted data area, sector by sector, to the import.
//
// The header layout is VeraCrypt's published volume format: 64 bytes of salt,
// then 448 bytes encrypted as one XTS data unit (number 0) under a key that
// PBKDF2-HMAC-SHA512 derives from the password and the salt. All multi-byte
// fields are big-endian. The data area starts 128 KiB into the file and ends
// 128 KiB before its end (where the backup headers live).
//
// Results are 0 or a negative project error code (platform/errors.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Geometry of a standard volume.
inline constexpr size_t BV_VERACRYPT_HEADER_SIZE = 512;
inline constexpr uint64_t BV_VERACRYPT_DATA_START = 131072;     // first byte of the data area
inline constexpr uint64_t BV_VERACRYPT_HEADERS_TOTAL = 262144;  // file size minus data size
// The smallest file the reader accepts: 525 sectors of 512 bytes.
inline constexpr uint64_t BV_VERACRYPT_MIN_FILE_SIZE = 268800;

// Header fields, as offsets into the 512-byte header (after decryption).
inline constexpr size_t BV_VERACRYPT_OFFSET_MAGIC = 64;         // "VERA"
inline constexpr size_t BV_VERACRYPT_OFFSET_VERSION = 68;       // u16, 5
inline constexpr size_t BV_VERACRYPT_OFFSET_MIN_PROGRAM = 70;   // u16, at most 0x129
inline constexpr size_t BV_VERACRYPT_OFFSET_KEY_CRC = 72;       // CRC-32 of bytes 256..511
inline constexpr size_t BV_VERACRYPT_OFFSET_HIDDEN_SIZE = 92;   // u64, 0
inline constexpr size_t BV_VERACRYPT_OFFSET_VOLUME_SIZE = 100;  // u64
inline constexpr size_t BV_VERACRYPT_OFFSET_AREA_START = 108;   // u64, 131072
inline constexpr size_t BV_VERACRYPT_OFFSET_AREA_SIZE = 116;    // u64
inline constexpr size_t BV_VERACRYPT_OFFSET_FLAGS = 124;        // u32, 0
inline constexpr size_t BV_VERACRYPT_OFFSET_SECTOR_SIZE = 128;  // u32, 512
inline constexpr size_t BV_VERACRYPT_OFFSET_HEADER_CRC = 252;   // CRC-32 of bytes 64..251
inline constexpr size_t BV_VERACRYPT_OFFSET_KEYS = 256;         // master key material
inline constexpr uint16_t BV_VERACRYPT_HEADER_VERSION = 5;
inline constexpr uint16_t BV_VERACRYPT_MAX_MIN_PROGRAM = 297;

// What the import probe found in the decrypted data: a zero-terminated report
// line and the disc flag (the layout of xqm_probe_import_guest's report).
struct bv_veracrypt_guest_report {
    char text[128];
    uint8_t disc;
};

struct bv_veracrypt_reader;

// Checks a decrypted 512-byte header against a file whose data area would be
// `expected_data_size` bytes. 0 when it is a supported standard volume;
// -XQM_EACCES when the magic or either CRC-32 does not match (a wrong
// password); -XQM_EPROTONOSUPPORT for another header version, a newer minimum
// program version, a hidden volume, non-zero flags, another sector size, or a
// data key whose two halves are equal; -XQM_EINVAL when the sizes or the data
// area's start disagree with the file.
int bv_veracrypt_check_header(const uint8_t header[BV_VERACRYPT_HEADER_SIZE],
                              uint64_t expected_data_size);

// Unlocks the volume open on `descriptor` (read-only, a regular file larger
// than 268799 bytes whose size is a multiple of 512) with a password of 1 to
// 128 bytes of valid UTF-8 without zero bytes, and probes its guest filesystem.
// 0 with a new reader in *out; on failure *out is null and the result is
// -XQM_EINVAL (password form, descriptor or sizes), -XQM_ENOMEM (no secret
// memory), -XQM_EACCES (wrong password), -XQM_EPROTONOSUPPORT (unsupported
// header profile), -XQM_ENODEV (no supported guest filesystem), -XQM_EIO (short
// read) or the code of a failing system call. The descriptor stays the
// caller's.
int bv_veracrypt_open(int descriptor, const void *password, size_t length,
                      bv_veracrypt_reader **out);

// Reads `length` bytes of decrypted data at byte `offset` of the data area:
// both multiples of 512, length non-zero, the range inside the data, else
// -XQM_EINVAL. Each sector is decrypted as the XTS data unit numbered by its
// absolute file offset divided by 512. On any failure the buffer is wiped.
int bv_veracrypt_read(bv_veracrypt_reader *reader, void *buffer, size_t length, uint64_t offset);

// The data area's size in bytes (the file size minus 262144).
uint64_t bv_veracrypt_size(const bv_veracrypt_reader *reader);

// The guest report of the probe run by bv_veracrypt_open.
const bv_veracrypt_guest_report *bv_veracrypt_guest(const bv_veracrypt_reader *reader);

// Wipes and frees the data key and the reader; null allowed.
void bv_veracrypt_close(bv_veracrypt_reader *reader);
