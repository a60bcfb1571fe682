// The mount tests' row of ext4 (tests/integration/mount/filesystem_rows.h):
// e2fsprogs makes and checks its images, the superblock's state shows a
// volume in use.
#include "filesystem_rows.h"
#include "mount_support.h"

#include <string>

namespace mounttest {

namespace {

// Takes the value after "Filesystem state:" from dumpe2fs's header listing, without the padding
// spaces: "clean" or "not clean", say. Without that field the result is empty, which `in_use`
// below counts as in use, since only an exact "clean" passes.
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

const FilesystemRowRegistration kExt4{{
    .kind = quorlin::MountBackendKind::ext4,
    .subtype = "ext4",
    .make_image = [](const std::string &path, int megabytes) { make_image(path, megabytes); },
    .check =
        [](const std::string &image, std::string *output) {
            // -f checks even a volume marked clean; -n opens it read-only and answers no to every
            // repair, so the check leaves the image as it was.
            return run_tool({"/sbin/e2fsck", "-fn", image}, output);
        },
    .in_use = [](const std::string &image) { return superblock_state(image) != "clean"; },
    .mark_in_use =
        [](const std::string &image) {
            std::string output;
            // State 0 clears the superblock's valid bit, so `in_use` then reads "not clean";
            // debugfs needs -w to write.
            EXPECT_EQ(run_tool({"/sbin/debugfs", "-w", "-R", "ssv state 0", image}, &output), 0)
                << output;
        },
    .fresh_root = {"lost+found"},
    .refuses_in_use = false,
    .guest_mode = false,
    .sidecar_attributes = false,
    .own_scale_workload = true,
}};

}  // namespace

}  // namespace mounttest
