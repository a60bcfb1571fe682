// The rows of the filesystem processes: one for each kind of mount that the
// kit's table gives a filesystem process of its own, with what the tests need
// of that filesystem.
#include "filesystem_rows.h"

#include "exfat_image.h"
#include "mount_support.h"
#include "ntfs_image.h"

#include <deque>
#include <string>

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

// What the tests need of each filesystem that the product itself does not
// know, by the kind of mount; the kind, its name and its program come from the
// kit's row. A kind of the kit's table with a filesystem process and no entry
// here fails TheKitsTableHasTestsForEveryFilesystem.
const FilesystemRow kTestTraits[] = {
    {
        .kind = quorlin::MountBackendKind::ext4,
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

const FilesystemRow *test_traits(quorlin::MountBackendKind kind) {
    for (const FilesystemRow &traits : kTestTraits) {
        if (traits.kind == kind) {
            return &traits;
        }
    }
    return nullptr;
}

// The kit's rows that have a filesystem process, each with its test traits,
// in the kit's order; a row without traits is left out (and fails
// TheKitsTableHasTestsForEveryFilesystem).
const std::vector<FilesystemRow> &all_rows() {
    static const std::vector<FilesystemRow> rows = [] {
        // The program names, which the rows point into; never moved.
        static std::deque<std::string> programs;
        std::vector<FilesystemRow> built;
        for (const quorlin::MountBackend &backend : quorlin::mountBackends()) {
            const FilesystemRow *traits = test_traits(backend.kind);
            if (!backend.filesystemProcess || backend.name == nullptr || traits == nullptr) {
                continue;
            }
            FilesystemRow row = *traits;
            row.backend = backend.name;
            row.program =
                programs.emplace_back(std::string(backend.worker) + "-filesystem").c_str();
            built.push_back(std::move(row));
        }
        return built;
    }();
    return rows;
}

TEST(FilesystemRows, TheKitsTableHasTestsForEveryFilesystem) {
    for (const quorlin::MountBackend &backend : quorlin::mountBackends()) {
        if (backend.filesystemProcess) {
            EXPECT_NE(test_traits(backend.kind), nullptr)
                << (backend.name != nullptr ? backend.name : "(unnamed)")
                << " has a filesystem process but no test traits in filesystem_rows.cpp";
        }
    }
    EXPECT_FALSE(all_rows().empty());
}

}  // namespace

std::vector<const FilesystemRow *> filesystem_rows(bool FilesystemRow::*trait) {
    std::vector<const FilesystemRow *> rows;
    for (const FilesystemRow &row : all_rows()) {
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
