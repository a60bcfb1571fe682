// The rows of the filesystem processes, kept only where the kit's table
// names the kind of mount with a filesystem process of its own.
#include "filesystem_rows.h"

#include "exfat_image.h"
#include "mount_support.h"
#include "ntfs_image.h"

namespace mounttest {

namespace {

std::string superblock_state(const std::string &image) {
    std::string output;
    run_tool({"/sbin/dumpe2fs", "-h", image}, &output);
    const std::string field = "Filesystem state:";
    size_t at = output.find(field);
    if (at == std::string::npos) {
        return "";
    }
    size_t start = output.find_first_not_of(' ', at + field.size());
    return output.substr(start, output.find('\n', start) - start);
}

const FilesystemRow kRows[] = {
    {
        .kind = quorlin::MountBackendKind::ext4,
        .backend = "ext4",
        .program = "quorlin-ext4-worker-filesystem",
        .subtype = "ext4",
        .make_image = [](const std::string &path, int megabytes) { make_image(path, megabytes); },
        .check =
            [](const std::string &image, std::string *output) {
                return run_tool({"/sbin/e2fsck", "-fn", image}, output);
            },
        .in_use = [](const std::string &image) { return superblock_state(image) != "clean"; },
        .mark_in_use =
            [](const std::string &image) {
                std::string output;
                EXPECT_EQ(run_tool({"/sbin/debugfs", "-w", "-R", "ssv state 0", image}, &output), 0)
                    << output;
            },
        .fresh_root = {"lost+found"},
        .refuses_in_use = false,
        .guest_mode = false,
        .sidecar_attributes = false,
        .own_scale_workload = true,
    },
    {
        .kind = quorlin::MountBackendKind::exfat,
        .backend = "exfat",
        .program = kExfatProgram,
        .subtype = "exfat",
        .make_image = [](const std::string &path,
                         int megabytes) { make_exfat_image(path, megabytes); },
        .check = check_exfat_image,
        .in_use = exfat_volume_dirty,
        .mark_in_use = set_exfat_volume_dirty,
        .fresh_root = {},
        .refuses_in_use = true,
        .guest_mode = true,
        .sidecar_attributes = true,
        .own_scale_workload = true,
    },
    {
        .kind = quorlin::MountBackendKind::ntfs,
        .backend = "ntfs",
        .program = ntfstest::kProgram,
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
                    image, static_cast<uint16_t>(ntfstest::volume_flags(image) |
                                                 ntfstest::kVolumeIsDirty)));
            },
        .fresh_root = {},
        .refuses_in_use = true,
        .guest_mode = true,
        .sidecar_attributes = false,
        .own_scale_workload = false,
    },
};

}  // namespace

std::vector<const FilesystemRow *> filesystem_rows(bool FilesystemRow::*trait) {
    std::vector<const FilesystemRow *> rows;
    for (const FilesystemRow &row : kRows) {
        const quorlin::MountBackend *backend = quorlin::mountBackend(std::string(row.backend));
        if (backend == nullptr || backend->kind != row.kind ||
            backend->road != quorlin::MountRoad::direct) {
            continue;
        }
        if (trait == nullptr || row.*trait) {
            rows.push_back(&row);
        }
    }
    return rows;
}

std::vector<const FilesystemRow *> filesystem_rows_of(quorlin::MountBackendKind kind) {
    std::vector<const FilesystemRow *> rows;
    for (const FilesystemRow *row : filesystem_rows()) {
        if (row->kind == kind) {
            rows.push_back(row);
        }
    }
    return rows;
}

std::string row_name(const testing::TestParamInfo<const FilesystemRow *> &info) {
    return info.param->backend;
}

}  // namespace mounttest
