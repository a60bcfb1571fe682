// A test-only writer of containers of every format around a small guest
// image, and the damaged variants of their headers. The committed fixtures
// under tests/fixtures/containers are made by make_container_fixtures with
// these functions; the guest image and the layouts here are frozen, since the
// fixtures must keep reading the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace containerfixtures {

using Bytes = std::vector<uint8_t>;

// The right and a wrong password of every fixture.
inline constexpr char kPassword[] = "correct horse";
inline constexpr char kWrongPassword[] = "wrong horse";
// A Cyrillic password ("пароль" in UTF-8); its fixture is keyed with the CP866 form.
inline constexpr char kCyrillicPassword[] = "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c";

// A 64 KiB FAT12 superfloppy (128 sectors): boot sector, two FATs, a root
// directory with a label and one file, and a fixed pattern in the other
// sectors.
Bytes guest_image();

// The plaintext image of a legacy container: `image` with the header of
// formats 1, 2 and 3 (with `header`) written into its sector 0.
Bytes plaintext(uint32_t format, uint32_t cipher, const Bytes &image, bool header = false);

// The image as a reader of the container sees it: the plaintext, where formats
// 2 and 3 with a header hide bytes 486..495 of sector 0.
Bytes presented(uint32_t format, uint32_t cipher, const Bytes &image, bool header = false);

// Legacy container of format 1, 2, 3, 4 or 6 (cipher 1 or 8) around `image`,
// sector 0 protected by the system key whose SSE2 gamma is `gamma` (264
// bytes). `header` adds a header to a format-3 sector 0. The data sectors are
// keyed with `key_form` (a byte form of the password) and its zero terminator.
Bytes legacy_container(uint32_t format, uint32_t cipher, const std::string &key_form,
                       const Bytes &image, const uint8_t *gamma, bool header = false);

// Salted container (cipher 1, 8 or 9) around `image`; sector 0 under `gamma`.
// Empty when the salted layer refuses.
Bytes salted_container(uint32_t cipher, const std::string &password, const Bytes &image,
                       const uint8_t *gamma);

// Kinds of compressed containers.
enum CompressedKind { kPbkdf2 = 7, kKeyfile = 8, kArgon2id = 9 };

// The 32-byte keyfile secret of the keyfile fixture.
inline constexpr uint8_t kKeyfileSecret[32] = {
    0x4b, 0x65, 0x79, 0x66, 0x69, 0x6c, 0x65, 0x20, 0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0x20, 0x6f,
    0x66, 0x20, 0x74, 0x68, 0x65, 0x20, 0x66, 0x69, 0x78, 0x74, 0x75, 0x72, 0x65, 0x73, 0x2e, 0x0a};

// Creates a compressed container at `path` (revision 7 with `cipher`, 8 with a
// keyfile secret or 9 with Argon2id, both AES-256-XTS) of `chunk_size` chunks
// (4096 for every committed fixture) with LZ4 compression, holding `image`;
// sector 0 under `gamma` as the container handle stores it. 0 or the
// compressed layer's error.
int compressed_container(const std::string &path, CompressedKind kind, uint32_t cipher,
                         const std::string &password, const Bytes &image, const uint8_t *gamma,
                         uint32_t chunk_size = 4096);

// The built-in system key's SSE2 gamma.
Bytes builtin_gamma();

// Writes bytes to a file (mode 0600); throws on failure.
void write_file(const std::string &path, const Bytes &bytes);
Bytes read_file(const std::string &path);

// Where the committed fixtures are.
std::string fixture_dir();

}  // namespace containerfixtures
