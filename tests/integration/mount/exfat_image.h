// exFAT images for the mount tests: made by mkfs.exfat, checked by fsck.exfat,
// and the superblock's volume-dirty bit and the cluster bitmap read and set
// directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mounttest {

inline constexpr const char *kExfatProgram = "quorlin-exfat-worker-filesystem";

// Makes an exFAT image of `megabytes` (mode 0600) with mkfs.exfat's default
// cluster size or the one given ("4K"). Fails the test on error.
void make_exfat_image(const std::string &path, int megabytes, const std::string &cluster = "");

// fsck.exfat -n: its exit status, with its output in `output`.
int check_exfat_image(const std::string &path, std::string *output);

// The volume-dirty bit of the main boot sector.
bool exfat_volume_dirty(const std::string &path);
void set_exfat_volume_dirty(const std::string &path);

// The cluster bitmap of an image as its root folder's bitmap entry places it
// (bit n of byte n / 8, lowest first: cluster n + 2 is in use), read and
// written in place. Fails the test (and reads as empty) when the image holds
// none.
std::vector<uint8_t> read_exfat_bitmap(const std::string &path);
void write_exfat_bitmap(const std::string &path, const std::vector<uint8_t> &bitmap);

// Whether the image holds `bytes` anywhere.
bool image_contains(const std::string &path, const std::string &bytes);

// The UTF-16LE bytes of `units`, as exFAT stores a name.
std::string utf16le(const std::u16string &units);

}  // namespace mounttest
