// Test-only writer of containers of every format and of their guest image.
#include "container_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "testsupport/fixtures.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/legacy_cipher.h"
#include "xqm/salted.h"
#include "xqm/system_key.h"

namespace containerfixtures {

namespace {

// The guest image is 128 sectors of 512 bytes, 65536 bytes in all.
constexpr size_t kSector = 512;
constexpr size_t kSectors = 128;

// Each helper writes the low byte first and one byte at a time, so unaligned offsets such as boot
// + 11 work on any host. For example, put16 of 512 stores 0x00, then 0x02.
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The legacy header fields of formats 1 to 3 in a plaintext sector 0.
void put_range_header(uint8_t *s, uint32_t cipher, uint64_t sector_count) {
    // Shifting by 56 puts the cipher number in the last of the eight bytes, offset 263, because
    // put64 stores the low byte first. Cipher 8 gives seven zero bytes and then 0x08.
    put64(s + 256, uint64_t{cipher} << 56);  // range start 0, reserved 0, cipher nibble
    // The end is inclusive, so 128 sectors are stored as 127.
    put64(s + 264, sector_count - 1);        // range end
    put32(s + 272, 0x5eed5eedu);             // kept fields
}

// Starts at sector 1 because each format treats sector 0 in its own way, which the caller handles.
// No sector number goes to the cipher here, so the position of a sector has no influence on its
// ciphertext.
void encrypt_data_sectors(Bytes &out, const xqm_cipher &context) {
    for (size_t s = 1; s < out.size() / kSector; ++s) {
        if (xqm_cipher_sector(&context, out.data() + s * kSector, 1) != 0) {
            throw std::runtime_error("legacy cipher failed");
        }
    }
}

}  // namespace

// Builds a small FAT12 volume: boot sector at 0, the FATs at 1 and 2, the root directory at 3,
// file data from 4. The numbers depend on each other: 16 root entries of 32 bytes fill exactly one
// sector, so cluster 2 starts at 1 + 2 + 1 = 4. Changing a boot field means moving the sectors
// written below.
Bytes guest_image() {
    Bytes image(kSectors * kSector, 0);
    uint8_t *boot = image.data();
    boot[0] = 0xEB;
    boot[1] = 0x3C;
    boot[2] = 0x90;
    std::memcpy(boot + 3, "MSWIN4.1", 8);
    put16(boot + 11, 512);       // bytes per sector
    boot[13] = 1;                // sectors per cluster
    put16(boot + 14, 1);         // reserved sectors
    boot[16] = 2;                // FATs
    put16(boot + 17, 16);        // root entries
    put16(boot + 19, kSectors);  // total sectors
    boot[21] = 0xF8;             // media
    put16(boot + 22, 1);         // sectors per FAT
    put16(boot + 24, 32);
    put16(boot + 26, 2);
    boot[36] = 0x80;
    boot[38] = 0x29;
    put32(boot + 39, 0x20261213u);
    std::memcpy(boot + 43, "BRIMVALE   ", 11);
    std::memcpy(boot + 54, "FAT12   ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    // Two FATs: media descriptor, end of chain for cluster 1 and for cluster 2.
    for (size_t fat = 1; fat <= 2; ++fat) {
        uint8_t *f = image.data() + fat * kSector;
        // FAT12 packs two 12-bit entries into three bytes. These six bytes decode to 0xFF8, 0xFFF,
        // 0xFFF and 0x000, so cluster 2 is a one-cluster file and cluster 3 is free.
        const uint8_t entries[] = {0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
        std::memcpy(f, entries, sizeof(entries));
    }
    // Root directory: the volume label and HELLO.TXT in cluster 2.
    static const char kText[] = "Hello from a Brimvale fixture.\n";
    uint8_t *root = image.data() + 3 * kSector;
    std::memcpy(root, "BRIMVALE   ", 11);
    root[11] = 0x08;
    std::memcpy(root + 32, "HELLO   TXT", 11);
    root[32 + 11] = 0x20;
    put16(root + 32 + 26, 2);
    // The size leaves out the terminating NUL of the array: 31 bytes for this text.
    put32(root + 32 + 28, sizeof(kText) - 1);
    std::memcpy(image.data() + 4 * kSector, kText, sizeof(kText) - 1);
    // Unallocated sectors carry a fixed pattern, so that every sector differs.
    for (size_t s = 5; s < kSectors; ++s) {
        for (size_t i = 0; i < kSector; ++i) {
            // At i = 0 the byte is s * 131 modulo 256. As 131 is odd and s stays below 256, no two
            // pattern sectors share that first byte: sector 5 starts with 0x8F, sector 6 with
            // 0x12.
            image[s * kSector + i] = static_cast<uint8_t>((s * 131 + i * 7) ^ (i >> 3));
        }
    }
    return image;
}

// Gives the content before any encryption. Formats 1 and 2 always get header fields, format 3 only
// when header is true, and other formats return the image unchanged. Format 1 keeps its last ten
// header bytes at 276 to 285, while formats 2 and 3 keep them at 486 to 495.
Bytes plaintext(uint32_t format, uint32_t cipher, const Bytes &image, bool header) {
    Bytes out = image;
    uint8_t *s0 = out.data();
    const uint64_t count = out.size() / kSector;
    if (format == 1) {
        put_range_header(s0, cipher, count);
        put64(s0 + 276, 0x0123456789abcdefull);
        s0[284] = 0x55;
        s0[285] = 0xAA;
    } else if (format == 2 || (format == 3 && header)) {
        put_range_header(s0, cipher, count);
        put64(s0 + 486, 0x0123456789abcdefull);
        s0[494] = 0x55;
        s0[495] = 0xAA;
    }
    return out;
}

Bytes presented(uint32_t format, uint32_t cipher, const Bytes &image, bool header) {
    Bytes out = plaintext(format, cipher, image, header);
    if (format == 2 || (format == 3 && header)) {
        // Clears the eight-byte value and the two marker bytes that plaintext() put at 486 to 495.
        // The range fields from 256 on stay, as does the boot signature at 510.
        std::memset(out.data() + 486, 0, 10);
    }
    return out;
}

Bytes legacy_container(uint32_t format, uint32_t cipher, const std::string &key_form,
                       const Bytes &image, const uint8_t *gamma, bool header) {
    Bytes out = plaintext(format, cipher, image, header);
    uint8_t *s0 = out.data();
    xqm_cipher context{};
    // The key includes the terminating NUL, hence size() + 1: "correct horse" is keyed with 14
    // bytes, not 13.
    if (xqm_cipher_init(&context, cipher, reinterpret_cast<const uint8_t *>(key_form.c_str()),
                        key_form.size() + 1) != 0) {
        throw std::runtime_error("bad legacy cipher");
    }
    encrypt_data_sectors(out, context);
    // Only sector 0 differs between the formats. Format 1 encrypts just a part from offset 256
    // with the gamma, formats 2 and 4 the whole sector with the gamma, format 3 uses the
    // password's cipher, and format 6 leaves the sector in plaintext.
    switch (format) {
        case 1:
            crEncryptSSE2(s0 + 256, 4, gamma);
            break;
        case 2:
        case 4:
            crEncryptSectorSSE2(s0, gamma);
            break;
        case 3:
            xqm_cipher_sector(&context, s0, 1);
            break;
        case 6:
            break;
        default:
            throw std::runtime_error("not a legacy format");
    }
    xqm_cipher_wipe(&context);
    return out;
}

// Unlike legacy_container(), this reports failure by returning an empty vector, so callers have to
// check for that.
Bytes salted_container(uint32_t cipher, const std::string &password, const Bytes &image,
                       const uint8_t *gamma) {
    Bytes out = image;
    Bytes trailer(XQM_SALTED_TRAILER_SIZE);
    uint8_t key[64];
    if (xqm_salted_header_create(trailer.data(), image.size(), cipher, password.c_str(), key) !=
        0) {
        return {};
    }
    crEncryptSectorSSE2(out.data(), gamma);
    if (cipher == XQM_CIPHER_AES_XTS) {
        xqm_aes *aes = nullptr;
        if (xqm_aes_create(key, &aes) != 0) {
            return {};
        }
        for (size_t s = 1; s < out.size() / kSector; ++s) {
            // The sector number takes part in the XTS encryption, so it must be the sector's
            // position in the image, starting at 1 here.
            xqm_aes_transform(aes, out.data() + s * kSector, s, 1);
        }
        xqm_aes_free(aes);
    } else {
        xqm_cipher context{};
        if (xqm_cipher_init(&context, cipher, key, xqm_algo_lengths[cipher]) != 0) {
            return {};
        }
        encrypt_data_sectors(out, context);
        xqm_cipher_wipe(&context);
    }
    std::memset(key, 0, sizeof(key));
    // The trailer goes on last because the loops above take their sector count from out.size() and
    // would otherwise encrypt it too.
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

namespace {

// The sector transform of the container handle, for a state being created.
struct FixtureTransform {
    // Borrowed from the caller and must outlive the transform.
    const uint8_t *gamma = nullptr;
    uint32_t cipher = 0;
    // Owned, and released by the destructor. A copy of this struct would free it twice, so it is
    // handed on by pointer.
    xqm_aes *aes = nullptr;
    uint8_t chacha[32] = {};
    xqm_cipher legacy{};

    ~FixtureTransform() {
        xqm_aes_free(aes);
        xqm_cipher_wipe(&legacy);
    }

    // Callback for xqm_compressed_write(), with the transform itself as the handle. Direction 0
    // decrypts and any other value encrypts. Sector 0 uses the gamma whatever the cipher is.
    static int apply(void *handle, uint8_t *sector, uint64_t number, const uint8_t *nonce,
                     int direction) {
        auto *t = static_cast<FixtureTransform *>(handle);
        if (number == 0) {
            if (direction == 0) {
                crDecryptSectorSSE2(sector, t->gamma);
            } else {
                crEncryptSectorSSE2(sector, t->gamma);
            }
            return 0;
        }
        switch (t->cipher) {
            case 9:
                return xqm_aes_transform(t->aes, sector, number, direction);
            case 10:
                // No direction is passed, since a stream cipher applies the same XOR both ways.
                // This is the only branch that uses the nonce.
                return xqm_chacha_sector(t->chacha, sector, number, nonce);
            default:
                return xqm_cipher_sector(&t->legacy, sector, direction);
        }
    }
};

}  // namespace

// Returns 0 on success, -1 if the file can't be opened, otherwise the code of the first step that
// failed. An existing file at the path is truncated.
int compressed_container(const std::string &path, CompressedKind kind, uint32_t cipher,
                         const std::string &password, const Bytes &image, const uint8_t *gamma,
                         uint32_t chunk_size) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    xqm_compressed *state = nullptr;
    uint8_t key[64] = {};
    int rc;
    if (kind == kKeyfile) {
        rc = xqm_compressed_create_with_keyfile(fd, image.size(), chunk_size, 1, password.c_str(),
                                                kKeyfileSecret, &state, key);
        // The keyfile and Argon2id kinds ignore the caller's cipher. Setting 9 here makes the
        // transform below build the AES context.
        cipher = 9;
    } else if (kind == kArgon2id) {
        rc = xqm_compressed_create_argon2id(fd, image.size(), chunk_size, 1, password.c_str(),
                                            &state, key);
        cipher = 9;
    } else {
        rc = xqm_compressed_create(fd, image.size(), cipher, chunk_size, 1, password.c_str(),
                                   &state, key);
    }
    if (rc == 0) {
        FixtureTransform transform;
        transform.gamma = gamma;
        transform.cipher = cipher;
        if (cipher == 9) {
            rc = xqm_aes_create(key, &transform.aes);
        } else if (cipher == 10) {
            rc = xqm_chacha_init(transform.chacha, key);
        } else {
            rc = xqm_cipher_init(&transform.legacy, cipher, key, xqm_algo_lengths[cipher]);
        }
        if (rc == 0) {
            rc = xqm_compressed_write(state, FixtureTransform::apply, &transform, image.data(),
                                      image.size(), 0);
        }
        if (rc == 0) {
            // Finishing is attempted only after the whole image was written without error.
            rc = xqm_compressed_finish(state);
        }
    }
    std::memset(key, 0, sizeof(key));
    // The state works on fd, so it is closed before the descriptor. Failed runs pass through here
    // as well.
    xqm_compressed_close(state);
    close(fd);
    return rc;
}

// The other functions take the gamma as a bare pointer, so keep the returned vector alive while
// its data() is in use.
Bytes builtin_gamma() {
    Bytes gamma(XQM_SSE2_GAMMA_SIZE);
    xqm_builtin_system_key_gamma(gamma.data());
    return gamma;
}

void write_file(const std::string &path, const Bytes &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // write() may accept fewer bytes than asked, so the loop goes on from done until all are
        // stored. Empty input skips the loop and leaves an empty file.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

Bytes read_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    Bytes out;
    uint8_t buffer[65536];
    for (;;) {
        // A short read isn't the end of the file. Only a result of 0 ends the loop, and an empty
        // file gives an empty vector.
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            close(fd);
            throw std::runtime_error("cannot read " + path);
        }
        if (n == 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    close(fd);
    return out;
}

std::string fixture_dir() {
    return testsupport::container_fixture_dir();
}

}  // namespace containerfixtures
