// VeraCrypt standard-volume reader: header unlock and checks, sector
// decryption of the data area, and the guest probe of the decrypted data.
#include "xqm/veracrypt.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "xqm/crypto.h"
#include "xqm/kdf.h"
#include "xqm/secret.h"
#include "xqm/verify_report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <new>

// Turns a password and an open volume file into a reader of decrypted sectors. bv_veracrypt_open
// checks the password's form and the file, then unlock derives the header key, decrypts and checks
// the header, and builds the data cipher from the key inside it. The guest probe then reads
// through that same reader by way of probe_read, so descriptor, size and cipher must be set before
// it runs. A failure after the reader is allocated ends in bv_veracrypt_close, and the caller gets
// a reader only when every step succeeded.
static_assert(sizeof(bv_veracrypt_guest_report) == XQM_IMPORT_REPORT_SIZE);
// The probe fills the report as raw bytes through a cast, so the flag must sit directly after the
// 128 bytes of text.
static_assert(offsetof(bv_veracrypt_guest_report, disc) == 128);

struct bv_veracrypt_reader {
    // Borrowed from the caller, who must keep it open while the reader is in use;
    // bv_veracrypt_close leaves it open.
    int descriptor;
    uint64_t data_size;
    xqm_aes *aes;
    bv_veracrypt_guest_report guest;
};

namespace {

constexpr size_t kSaltSize = 64;
constexpr size_t kSectorSize = 512;
// Secret scratch of the unlock: the header (512 bytes) and the header key (64).
constexpr size_t kUnlockScratch = BV_VERACRYPT_HEADER_SIZE + 64;

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p) {
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
    // overflow when shifted by 24.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t *p) {
    return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4);
}

}  // namespace

// The order of the checks decides the code: until the magic and checksums match, the other fields
// are only wrongly decrypted noise, so a wrong password must be ruled out before a profile or size
// is judged.
int bv_veracrypt_check_header(const uint8_t header[BV_VERACRYPT_HEADER_SIZE],
                              uint64_t expected_data_size) {
    if (header == nullptr) {
        return -XQM_EINVAL;
    }
    // The magic and both CRCs are all a wrong password can be told by.
    if (std::memcmp(header + BV_VERACRYPT_OFFSET_MAGIC, "VERA", 4) != 0 ||
        xqm_crc32(header + 64, 188) != be32(header + BV_VERACRYPT_OFFSET_HEADER_CRC) ||
        xqm_crc32(header + BV_VERACRYPT_OFFSET_KEYS, 256) !=
            be32(header + BV_VERACRYPT_OFFSET_KEY_CRC)) {
        return -XQM_EACCES;
    }
    if (be16(header + BV_VERACRYPT_OFFSET_VERSION) != BV_VERACRYPT_HEADER_VERSION ||
        be16(header + BV_VERACRYPT_OFFSET_MIN_PROGRAM) > BV_VERACRYPT_MAX_MIN_PROGRAM ||
        be64(header + BV_VERACRYPT_OFFSET_HIDDEN_SIZE) != 0 ||
        be32(header + BV_VERACRYPT_OFFSET_FLAGS) != 0 ||
        be32(header + BV_VERACRYPT_OFFSET_SECTOR_SIZE) != kSectorSize) {
        return -XQM_EPROTONOSUPPORT;
    }
    // For the smallest file, 268800 bytes, both sizes must be 268800 - 262144 = 6656, which is 13
    // sectors.
    if (be64(header + BV_VERACRYPT_OFFSET_VOLUME_SIZE) != expected_data_size ||
        be64(header + BV_VERACRYPT_OFFSET_AREA_SIZE) != expected_data_size ||
        be64(header + BV_VERACRYPT_OFFSET_AREA_START) != BV_VERACRYPT_DATA_START) {
        return -XQM_EINVAL;
    }
    // XTS with equal key halves loses its tweak protection (IEEE 1619-2018, 5.1).
    if (std::memcmp(header + BV_VERACRYPT_OFFSET_KEYS, header + BV_VERACRYPT_OFFSET_KEYS + 32,
                    32) == 0) {
        return -XQM_EPROTONOSUPPORT;
    }
    return 0;
}

int bv_veracrypt_read(bv_veracrypt_reader *reader, void *buffer, size_t length, uint64_t offset) {
    // The offset is compared first so that the subtraction cannot wrap. With 6656 bytes of data,
    // offset 6144 leaves room for 512 bytes, and offset 6656 for none.
    if (reader == nullptr || buffer == nullptr || length == 0 || length % kSectorSize != 0 ||
        offset % kSectorSize != 0 || offset > reader->data_size ||
        length > reader->data_size - offset) {
        return -XQM_EINVAL;
    }
    const uint64_t file_offset = offset + BV_VERACRYPT_DATA_START;
    int rc = xqm_pread_all(reader->descriptor, buffer, length, file_offset);
    auto *bytes = static_cast<uint8_t *>(buffer);
    for (size_t done = 0; rc == 0 && done < length; done += kSectorSize) {
        // Units count from the start of the file, not of the data area: data offset 0 is unit
        // 131072 / 512 = 256.
        rc = xqm_aes_transform(reader->aes, bytes + done, (file_offset + done) / kSectorSize, 0);
    }
    // A failure midway leaves some sectors decrypted and others not; wiping the whole buffer keeps
    // a caller from using either.
    if (rc != 0) {
        secure_memzero(buffer, length);
    }
    return rc;
}

uint64_t bv_veracrypt_size(const bv_veracrypt_reader *reader) {
    return reader != nullptr ? reader->data_size : 0;
}

const bv_veracrypt_guest_report *bv_veracrypt_guest(const bv_veracrypt_reader *reader) {
    return reader != nullptr ? &reader->guest : nullptr;
}

void bv_veracrypt_close(bv_veracrypt_reader *reader) {
    if (reader == nullptr) {
        return;
    }
    // Freed before the wipe, which also clears this pointer.
    xqm_aes_free(reader->aes);
    secure_memzero(reader, sizeof(*reader));
    delete reader;
}

namespace {

// Gives the probe the callback form it expects. The limits of bv_veracrypt_read apply to the probe
// too: whole, aligned sectors inside the data area.
int probe_read(void *user, void *buffer, size_t length, uint64_t offset) {
    return bv_veracrypt_read(static_cast<bv_veracrypt_reader *>(user), buffer, length, offset);
}

bool password_form_valid(const void *password, size_t length) {
    return password != nullptr && length >= 1 && length <= XQM_VERACRYPT_PASSWORD_MAX &&
           std::memchr(password, 0, length) == nullptr && xqm_valid_utf8(password, length) == 1;
}

// The descriptor's size when it is a regular file open read-only, of a size the
// volume format allows.
int volume_file_size(int descriptor, uint64_t *size) {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        return -bv_last_error();
    }
    struct stat st;
    if (fstat(descriptor, &st) != 0) {
        return -bv_last_error();
    }
    // The minimum size also protects bv_veracrypt_open, whose subtraction of the header areas
    // would wrap for a smaller file.
    if ((flags & O_ACCMODE) != O_RDONLY || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < BV_VERACRYPT_MIN_FILE_SIZE ||
        st.st_size % kSectorSize != 0) {
        return -XQM_EINVAL;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// Reads and decrypts the header, checks it and sets up the data cipher.
int unlock(bv_veracrypt_reader *reader, const void *password, size_t length) {
    // Holds the decrypted master key and the header key in secret memory, released on every return
    // path.
    xqm_secret_buffer scratch(kUnlockScratch);
    if (!scratch.valid()) {
        return -XQM_ENOMEM;
    }
    uint8_t *header = scratch.data();
    uint8_t *header_key = scratch.data() + BV_VERACRYPT_HEADER_SIZE;
    int rc = xqm_pread_all(reader->descriptor, header, BV_VERACRYPT_HEADER_SIZE, 0);
    if (rc != 0) {
        return rc;
    }
    // The header is still as read from the file; its first 64 bytes are the salt, which is stored
    // unencrypted.
    rc = xqm_veracrypt_header_key(password, length, header, header_key);
    if (rc != 0) {
        return rc;
    }
    xqm_aes *header_aes = nullptr;
    rc = xqm_aes_create(header_key, &header_aes);
    if (rc != 0) {
        return rc;
    }
    // Decrypts 448 bytes in place and skips the salt, so the field offsets still count from the
    // start of the header.
    rc = xqm_aes_transform_blocks(header_aes, header + kSaltSize,
                                  BV_VERACRYPT_HEADER_SIZE - kSaltSize, 0, 0);
    xqm_aes_free(header_aes);
    if (rc != 0) {
        return rc;
    }
    rc = bv_veracrypt_check_header(header, reader->data_size);
    if (rc != 0) {
        return rc;
    }
    return xqm_aes_create(header + BV_VERACRYPT_OFFSET_KEYS, &reader->aes);
}

}  // namespace

int bv_veracrypt_open(int descriptor, const void *password, size_t length,
                      bv_veracrypt_reader **out) {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    if (!password_form_valid(password, length)) {
        return -XQM_EINVAL;
    }
    uint64_t file_size = 0;
    int rc = volume_file_size(descriptor, &file_size);
    if (rc != 0) {
        return rc;
    }
    // Value-initialised, so the cipher pointer is null if unlock fails and bv_veracrypt_close runs
    // on a half-built reader.
    auto *reader = new (std::nothrow) bv_veracrypt_reader{};
    if (reader == nullptr) {
        return -XQM_ENOMEM;
    }
    reader->descriptor = descriptor;
    reader->data_size = file_size - BV_VERACRYPT_HEADERS_TOTAL;
    rc = unlock(reader, password, length);
    if (rc == 0) {
        rc = xqm_probe_import_guest(reader->data_size, probe_read, reader,
                                    reinterpret_cast<uint8_t *>(&reader->guest));
        // Gives a missing guest filesystem its own code, distinct from the unsupported header
        // profile that unlock reports.
        if (rc == -XQM_ENOTSUP) {
            rc = -XQM_ENODEV;
        }
    }
    if (rc != 0) {
        bv_veracrypt_close(reader);
        return rc;
    }
    *out = reader;
    return 0;
}
