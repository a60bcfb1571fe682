// The mount tests' row of exFAT (tests/integration/mount/filesystem_rows.h):
// exfatprogs makes and checks its images, the boot sector's dirty flag shows
// a volume in use.
#include "exfat_image.h"
#include "filesystem_rows.h"

#include <string>

namespace mounttest {

namespace {

const FilesystemRowRegistration kExfat{{
    .kind = quorlin::MountBackendKind::exfat,
    .subtype = "exfat",
    .make_image = [](const std::string &path, int megabytes) { make_exfat_image(path, megabytes); },
    .check = check_exfat_image,
    .in_use = exfat_volume_dirty,
    .mark_in_use = set_exfat_volume_dirty,
    .fresh_root = {},
    .refuses_in_use = true,
    .guest_mode = true,
    .sidecar_attributes = true,
    .own_scale_workload = true,
}};

}  // namespace

}  // namespace mounttest
