// The mount tests' row of NTFS (tests/integration/mount/filesystem_rows.h):
// mkntfs makes its images and ntfsfix checks them, the volume's dirty flag
// shows a volume in use.
#include "filesystem_rows.h"
#include "ntfs_image.h"

#include <cstdint>
#include <string>

namespace mounttest {

namespace {

const FilesystemRowRegistration kNtfs{{
    .kind = quorlin::MountBackendKind::ntfs,
    .subtype = "ntfs",
    .make_image = ntfstest::make_image,
    .check = ntfstest::check,
    .in_use =
        [](const std::string &image) {
            return (ntfstest::volume_flags(image) & ntfstest::kVolumeIsDirty) != 0;
        },
    .mark_in_use =
        [](const std::string &image) {
            EXPECT_TRUE(ntfstest::set_volume_flags(
                image,
                static_cast<uint16_t>(ntfstest::volume_flags(image) | ntfstest::kVolumeIsDirty)));
        },
    .fresh_root = {},
    .refuses_in_use = true,
    .guest_mode = true,
    .sidecar_attributes = false,
    .own_scale_workload = false,
}};

}  // namespace

}  // namespace mounttest
