// NTFS fixtures for the mount tests: images made by mkntfs, the few on-disk
// fields the tests read or damage ($Volume's flags, a file's attribute
// flags), and mounts by ntfs-3g's own driver to make files this system's
// process must protect.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ntfstest {

inline constexpr const char *kProgram = "quorlin-ntfs-worker-filesystem";
inline constexpr uint16_t kVolumeIsDirty = 0x0001;
inline constexpr uint32_t kFileAttributeEncrypted = 0x4000;

// A quick-formatted NTFS image of `megabytes`, mode 0600. Fails the test on
// error.
void make_image(const std::string &path, int megabytes);

// The flags of $Volume's volume information, or -1 when the image cannot be
// parsed.
int volume_flags(const std::string &image);

// Writes the flags into $Volume's record in $MFT and in $MFTMirr alike.
bool set_volume_flags(const std::string &image, uint16_t flags);

// ORs `flags` into the standard-information attribute flags of the first
// file record named `name`.
bool add_file_attributes(const std::string &image, const std::string &name, uint32_t flags);

// Mounts the image with ntfs-3g's own driver program (extra -o options),
// runs `use` with the mount point and unmounts, also when `use` fails.
void with_peer_mount(const std::string &image, const std::string &mount_point,
                     const std::string &options,
                     const std::function<void(const std::string &)> &use);

// `ntfsfix -n` on the image: 0 when it found nothing to fix; the output.
int check(const std::string &image, std::string *output);

}  // namespace ntfstest
