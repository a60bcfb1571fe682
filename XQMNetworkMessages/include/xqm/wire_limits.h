// The numbers every side of the wire agrees on: cipher ids as requests and
// result lines carry them, the limits of passwords, system keys and
// portable-keyfile payloads, and the smallest volume of each filesystem a new
// container may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Cipher ids on the wire. The data ciphers are the ones a container may be
// protected with; the container core keeps the same numbering.
inline constexpr uint32_t BV_CIPHER_SSE1 = 1;         // legacy sector cipher
inline constexpr uint32_t BV_CIPHER_XOR = 8;          // legacy sector cipher
inline constexpr uint32_t BV_CIPHER_AES_XTS = 9;      // the default; the only one of keyfiles
inline constexpr uint32_t BV_CIPHER_XCHACHA20 = 10;   // only inside compressed containers
inline constexpr uint32_t BV_CIPHER_AUTOMATIC = 255;  // "whatever the container uses"

// True for the ids a credential request may name besides BV_CIPHER_AUTOMATIC.
constexpr bool bv_data_cipher(uint32_t id) {
    return id == BV_CIPHER_SSE1 || id == BV_CIPHER_XOR || id == BV_CIPHER_AES_XTS ||
           id == BV_CIPHER_XCHACHA20;
}

// The longest password in bytes (UTF-8 is not normalised), and the size of a
// buffer that holds one and its terminating zero.
inline constexpr uint32_t BV_PASSWORD_MAX = 4096;
inline constexpr size_t BV_PASSWORD_BUFFER_SIZE = BV_PASSWORD_MAX + 1;

// A system key: exactly 14 hexadecimal digits, or none.
inline constexpr uint32_t BV_SYSTEM_KEY_LENGTH = 14;
inline constexpr size_t BV_SYSTEM_KEY_BUFFER_SIZE = BV_SYSTEM_KEY_LENGTH + 1;

// A portable keyfile's secret, and its payload on the wire: version byte 1,
// the password's length (32-bit little-endian), the password, the secret.
inline constexpr size_t BV_KEYFILE_SECRET_SIZE = 32;
inline constexpr uint8_t BV_KEYFILE_PAYLOAD_VERSION = 1;
inline constexpr size_t BV_KEYFILE_PAYLOAD_OVERHEAD = 1 + 4 + BV_KEYFILE_SECRET_SIZE;
inline constexpr size_t BV_KEYFILE_PAYLOAD_MAX = BV_KEYFILE_PAYLOAD_OVERHEAD + BV_PASSWORD_MAX;
static_assert(BV_KEYFILE_PAYLOAD_MAX == 4133);

// The filesystems of a new container as "create" names them, the name a user
// knows each by, and the smallest whole size in MiB at which its formatter
// makes a valid volume: "create" refuses a smaller one, and the app checks it
// before it asks. Found by running each formatter on growing images:
// - FAT32 needs 65525 clusters; with the 512-byte clusters mkfs.fat picks for
//   small images, 32 MiB gives 64496 and 33 MiB the first valid count
//   (below that mkfs.fat only warns, and its volume is no valid FAT32).
// - mkfs.exfat aligns the cluster heap to a 1 MiB boundary and refuses 1 and
//   2 MiB ("boundary alignment is too big").
// - mkntfs counts a 1 MiB image as 1023 KiB and refuses it as under its 1 MiB
//   minimum.
// - mkapfs refuses containers under 128 MiB.
// - mke2fs makes a volume at 1 MiB (without a journal below 8 MiB).
struct bv_creation_filesystem {
    const char *name;
    const char *display_name;
    uint64_t minimum_mib;
};
inline constexpr bv_creation_filesystem BV_CREATION_FILESYSTEMS[] = {
    {"fat32", "FAT32", 33}, {"exfat", "exFAT", 3}, {"apfs", "APFS", 128},
    {"ext4", "ext4", 1},    {"ntfs", "NTFS", 2},
};

// The row of the filesystem named `name`; null for any other name.
constexpr const bv_creation_filesystem *bv_creation_filesystem_named(std::string_view name) {
    for (const bv_creation_filesystem &filesystem : BV_CREATION_FILESYSTEMS) {
        if (name == filesystem.name) {
            return &filesystem;
        }
    }
    return nullptr;
}

// The smallest size in MiB of the filesystem named `name`; 0 for any other
// name.
constexpr uint64_t bv_creation_minimum_mib(std::string_view name) {
    for (const bv_creation_filesystem &filesystem : BV_CREATION_FILESYSTEMS) {
        if (name == filesystem.name) {
            return filesystem.minimum_mib;
        }
    }
    return 0;
}
