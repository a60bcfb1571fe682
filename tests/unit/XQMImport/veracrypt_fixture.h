// Test-only writer of VeraCrypt standard volumes, written from VeraCrypt's
// published volume format: a 64-byte salt, a header encrypted with AES-256-XTS
// (data unit 0) under a PBKDF2-HMAC-SHA512 key of the password, the header
// fields and their CRC-32s, and a data area encrypted sector by sector with
// the master key, each sector's data unit being its file offset / 512.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcfixture {

// What goes into the header; every field starts as a valid standard volume
// for the data size given to `standard`. Damaged variants change one field.
struct HeaderFields {
    uint16_t version = 5;
    uint16_t min_program = 0x010b;
    uint64_t hidden_size = 0;
    uint64_t volume_size = 0;
    uint64_t area_start = 131072;
    uint64_t area_size = 0;
    uint32_t flags = 0;
    uint32_t sector_size = 512;
    bool equal_key_halves = false;
    bool corrupt_header_crc = false;
    bool corrupt_key_crc = false;
    bool wrong_magic = false;

    static HeaderFields standard(uint64_t data_size);
};

// How the header is protected: VeraCrypt's AES-256-XTS under PBKDF2-HMAC-
// SHA512, or stand-ins for the other PRFs and ciphers VeraCrypt offers.
enum class HeaderProtection { aes_sha512, aes_sha256, camellia_sha512 };

struct Volume {
    std::string path;
    std::vector<uint8_t> plaintext;  // the decrypted data area
};

// The PBKDF2-HMAC-SHA512 (500000 iterations) header key of a password and
// salt; derived once per pair and process, then reused.
std::vector<uint8_t> header_key(const std::string &password, const std::vector<uint8_t> &salt,
                                HeaderProtection protection = HeaderProtection::aes_sha512);

// The 512 header bytes before encryption (salt in bytes 0..63).
std::vector<uint8_t> plain_header(const std::vector<uint8_t> &salt, const HeaderFields &fields,
                                  const std::vector<uint8_t> &master_keys);

// The fixed salt of the fixtures, so that one derivation serves every variant.
const std::vector<uint8_t> &fixture_salt();

// A plaintext data area of `size` bytes formatted by mkfs.fat ("fat") or
// mke2fs ("ext4"), or left blank (""); built by the real tools at test time in
// `directory`. Empty when the tool is missing.
std::vector<uint8_t> guest_image(const std::string &directory, const std::string &guest,
                                 uint64_t size);

// Writes a volume file at `path` holding `plaintext` as its data area
// (its size a multiple of 512), with `fields` in a header protected by
// `protection` under `password`. The backup header area is random.
Volume write_volume(const std::string &path, const std::string &password,
                    const std::vector<uint8_t> &plaintext, const HeaderFields &fields,
                    HeaderProtection protection = HeaderProtection::aes_sha512);

}  // namespace vcfixture
