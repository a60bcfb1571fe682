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

// The built-in system key's SSE2 gamma.
Bytes builtin_gamma();

// Writes bytes to a file (mode 0600); throws on failure.
void write_file(const std::string &path, const Bytes &bytes);
Bytes read_file(const std::string &path);

// Where the committed fixtures are.
std::string fixture_dir();

}  // namespace containerfixtures
