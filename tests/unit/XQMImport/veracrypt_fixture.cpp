// Test-only VeraCrypt volume writer: header fields, CRC-32s, PBKDF2-HMAC-SHA512
// header key and AES-256-XTS encryption through OpenSSL, independent of the
// reader under test.
#include "veracrypt_fixture.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "guest_images.h"

namespace vcfixture {

namespace {

// Offset of the data area, 128 KiB into the file. It has to agree with the default area_start in
// HeaderFields, or the header would point away from the data. The backup area behind the data has
// the same length.
constexpr uint64_t kDataStart = 131072;
// The areas before and behind the data together, twice kDataStart. A volume with 2097152 data
// bytes therefore makes a file of 2359296 bytes.
constexpr uint64_t kHeadersTotal = 262144;
constexpr int kIterations = 500000;  // VeraCrypt's count for non-system volumes without PIM

// Header numbers are stored with the most significant byte first, whatever the byte order of the
// host: 0x010b becomes 01 0b.
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}
// The high half goes first, which keeps all eight bytes in big-endian order.
void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

// CRC-32 of IEEE 802.3, bit by bit (reflected polynomial 0xEDB88320).
uint32_t crc32_of(const uint8_t *data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction gives all ones when the low bit is set and zero otherwise, so the
            // polynomial is mixed in only when a 1 is shifted out, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

// A failure of the generator throws, so no caller goes on with the zeros the vector starts with.
std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return out;
}

// One XTS data unit through OpenSSL's own XTS (the tweak is the unit number,
// 64-bit little-endian, as IEEE 1619 and VeraCrypt use it).
void xts_encrypt(const uint8_t *key64, uint64_t unit, uint8_t *data, size_t length) {
    // The unit number fills the low 8 bytes and the other 8 stay zero. Unit 256, the first data
    // sector, becomes 00 01 followed by zeros.
    uint8_t tweak[16] = {};
    for (int i = 0; i < 8; ++i) {
        tweak[i] = static_cast<uint8_t>(unit >> (8 * i));
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int out_length = 0;
    // The data is encrypted in place, and the chain stops at the first call that fails. XTS
    // delivers the whole length from the update call, so no final call is needed. Freeing a null
    // context is allowed, so the clean-up runs before the result is checked.
    bool ok = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key64, tweak) == 1 &&
              EVP_EncryptUpdate(ctx, data, &out_length, data, static_cast<int>(length)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("XTS encryption failed");
    }
}

// Encrypts in place with Camellia-256 in CBC mode and a zero IV, using just the first 32 of the 64
// key bytes. Padding is off, so the length must be a multiple of 16; the 448 header bytes are 28
// blocks.
void camellia_encrypt(const uint8_t *key64, uint8_t *data, size_t length) {
    uint8_t iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int out_length = 0;
    bool ok = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx, EVP_camellia_256_cbc(), nullptr, key64, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, data, &out_length, data, static_cast<int>(length)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("Camellia encryption failed");
    }
}

}  // namespace

// Sets the two sizes that depend on the data and leaves the rest at the defaults. A test changes
// single fields of the result, so each refusal has one cause.
HeaderFields HeaderFields::standard(uint64_t data_size) {
    HeaderFields fields;
    fields.volume_size = data_size;
    fields.area_size = data_size;
    return fields;
}

const std::vector<uint8_t> &fixture_salt() {
    // Drawn at random on the first call and then kept for the life of the process. With a new salt
    // per volume, the cache in header_key would never hit and each volume would cost a full
    // derivation.
    static const std::vector<uint8_t> salt = random_bytes(64);
    return salt;
}

std::vector<uint8_t> header_key(const std::string &password, const std::vector<uint8_t> &salt,
                                HeaderProtection protection) {
    static std::map<std::pair<std::string, std::vector<uint8_t>>, std::vector<uint8_t>> cache;
    // The key depends on the PRF and not on the cipher, so camellia_sha512 shares the derivation
    // of aes_sha512.
    const bool sha256 = protection == HeaderProtection::aes_sha256;
    auto key = std::make_pair(password + (sha256 ? "\x01" : "\x00"), salt);
    auto found = cache.find(key);
    if (found != cache.end()) {
        return found->second;
    }
    // XTS with AES-256 takes two 32-byte keys, hence 64 bytes.
    std::vector<uint8_t> out(64);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), kIterations,
                          sha256 ? EVP_sha256() : EVP_sha512(), 64, out.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    cache[key] = out;
    return out;
}

std::vector<uint8_t> plain_header(const std::vector<uint8_t> &salt, const HeaderFields &fields,
                                  const std::vector<uint8_t> &master_keys) {
    // Starting from zeros leaves every byte that is not written below at zero, and the header CRC
    // covers those too. The salt must supply at least 64 bytes and the master keys at least 256.
    std::vector<uint8_t> h(512, 0);
    std::memcpy(h.data(), salt.data(), 64);
    std::memcpy(h.data() + 64, fields.wrong_magic ? "TRUE" : "VERA", 4);
    put16(h.data() + 68, fields.version);
    put16(h.data() + 70, fields.min_program);
    put64(h.data() + 92, fields.hidden_size);
    put64(h.data() + 100, fields.volume_size);
    put64(h.data() + 108, fields.area_start);
    put64(h.data() + 116, fields.area_size);
    put32(h.data() + 124, fields.flags);
    put32(h.data() + 128, fields.sector_size);
    std::memcpy(h.data() + 256, master_keys.data(), 256);
    // This must come before the CRCs are computed. They then match the altered keys, and a reader
    // can refuse the header for its equal halves and not for a bad checksum.
    if (fields.equal_key_halves) {
        std::memcpy(h.data() + 288, h.data() + 256, 32);
    }
    // The key CRC lies at byte 72, inside the range the header CRC covers (64 to 251), so it has
    // to be written first. A corrupted key CRC is thus covered by a valid header CRC, and only the
    // intended check fails.
    put32(h.data() + 72, crc32_of(h.data() + 256, 256) ^ (fields.corrupt_key_crc ? 1u : 0u));
    put32(h.data() + 252, crc32_of(h.data() + 64, 188) ^ (fields.corrupt_header_crc ? 1u : 0u));
    return h;
}

std::vector<uint8_t> guest_image(const std::string &directory, const std::string &guest,
                                 uint64_t size) {
    std::string path = directory + "/guest-" + guest + ".img";
    { std::ofstream f(path, std::ios::binary | std::ios::trunc); }
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("truncate failed");
    }
    // Stays 0 for a name that is neither "fat" nor "ext4", so the blank file made above is
    // returned as zeros.
    int rc = 0;
    if (guest == "fat") {
        rc = guestimages::run_tool({"mkfs.fat", "-n", "VCFAT", path});
    } else if (guest == "ext4") {
        rc = guestimages::run_tool({"mke2fs", "-q", "-F", "-t", "ext4", "-L", "vcext", path});
    }
    if (rc != 0) {
        return {};
    }
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> out(size);
    f.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(size));
    unlink(path.c_str());
    return out;
}

Volume write_volume(const std::string &path, const std::string &password,
                    const std::vector<uint8_t> &plaintext, const HeaderFields &fields,
                    HeaderProtection protection) {
    const std::vector<uint8_t> &salt = fixture_salt();
    std::vector<uint8_t> master = random_bytes(256);
    std::vector<uint8_t> header = plain_header(salt, fields, master);
    std::vector<uint8_t> key = header_key(password, salt, protection);
    // Taken before the header is encrypted in place, and from the header instead of master, so it
    // includes any change plain_header made. Of the 256 key bytes the data area uses the first 64.
    const std::vector<uint8_t> data_key(header.begin() + 256, header.begin() + 320);
    if (protection == HeaderProtection::camellia_sha512) {
        camellia_encrypt(key.data(), header.data() + 64, 448);
    } else {
        // The first 64 bytes are the salt and stay in clear, since a reader needs them to derive
        // the key. The other 448 bytes complete the 512-byte header.
        xts_encrypt(key.data(), 0, header.data() + 64, 448);
    }
    std::vector<uint8_t> file(kHeadersTotal + plaintext.size());
    std::vector<uint8_t> backup = random_bytes(kDataStart);
    std::memcpy(file.data(), header.data(), 512);
    // Random bytes fill the space from the end of the header to the start of the data, 130560 in
    // all.
    std::vector<uint8_t> filler = random_bytes(kDataStart - 512);
    std::memcpy(file.data() + 512, filler.data(), filler.size());
    std::memcpy(file.data() + kDataStart, plaintext.data(), plaintext.size());
    std::memcpy(file.data() + kDataStart + plaintext.size(), backup.data(), backup.size());
    // OpenSSL's XTS refuses equal key halves; such a header is refused before
    // any data is read, so its data area stays in clear.
    if (!fields.equal_key_halves) {
        for (uint64_t off = 0; off < plaintext.size(); off += 512) {
            // The unit number comes from the position in the file and not in the data area, so the
            // first data sector is unit 131072 / 512 = 256.
            uint64_t at = kDataStart + off;
            xts_encrypt(data_key.data(), at / 512, file.data() + at, 512);
        }
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    f.close();
    // Checked after close, because buffered bytes may only be written then and a full disk would
    // show up this late.
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
    chmod(path.c_str(), 0600);
    return Volume{path, plaintext};
}

}  // namespace vcfixture
