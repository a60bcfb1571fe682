// What only the exFAT filesystem process does under a workload, on a
// raw-mode mount of a fresh exFAT image driven through the kernel: a scripted
// workload, names with the characters exFAT cannot store among them, reads
// back exactly after a remount, fsck.exfat finds the image clean, and those
// characters sit on the volume as private-use code points.
#include "exfat_image.h"
#include "filesystem_rows.h"
#include "mount_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

namespace {

using mounttest::errno_of;
using mounttest::FilesystemRun;
using mounttest::read_all;
using mounttest::ScratchDir;

void write_file(const std::string &path, const std::string &data, int flags = O_TRUNC) {
    mounttest::write_file(path, data, flags, 0644);
}

// How much the workload writes: CI runs a bounded sample, the full size of the
// acceptance run (10,000 files and a 200 MiB file) is a disabled test.
struct WorkloadSize {
    int small_files;
    uint64_t large_bytes;
};

std::set<std::string> names_in(const std::string &directory) {
    std::set<std::string> names;
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (dirent *entry = readdir(listing)) {
        names.insert(entry->d_name);
    }
    closedir(listing);
    return names;
}

// Names exFAT cannot store as they are, with the units they are stored as
// and the content each file gets.
struct MappedName {
    const char *name;
    std::u16string stored;
};

const MappedName kMappedNames[] = {
    {"a:b", u"a\uF022b"},
    {"what?*", u"what\uF025\uF021"},
    {"q\"<>\\|", u"q\uF020\uF023\uF024\uF026\uF027"},
    {"bell\a", u"bell\uF007"},
    {"trailing ", u"trailing\uF028"},
    {"trailing.", u"trailing\uF029"},
    {"mid space.txt", u"mid space.txt"},
};

class ExfatRawMount : public testing::TestWithParam<const mounttest::FilesystemRow *> {
  protected:
    void SetUp() override {
        image_ = dir_.file("volume.img");
        // Small clusters: ten thousand one-cluster files beside the large one.
        mounttest::make_exfat_image(image_, 512, "4K");
    }
    FilesystemRun::Options options() const { return {.program = mounttest::kExfatProgram}; }
    void scripted_workload_reads_back_after_a_remount(WorkloadSize size);
    ScratchDir dir_;
    std::string image_;
};

void ExfatRawMount::scripted_workload_reads_back_after_a_remount(WorkloadSize size) {
    const int kSmallFiles = size.small_files;
    const uint64_t kLargeBytes = size.large_bytes;
    {
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        const std::string entry = mounttest::mount_entry(m);
        EXPECT_NE(entry.find(" - fuse.exfat brimvale:mnt "), std::string::npos) << entry;

        SCOPED_TRACE("create, overwrite, append, truncate with erase");
        write_file(m + "/notes.txt", "hello world");
        {
            int fd = open((m + "/notes.txt").c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, "WORLD", 5, 6), 5);
            close(fd);
        }
        write_file(m + "/notes.txt", "!\n", O_APPEND);
        EXPECT_EQ(read_all(m + "/notes.txt"), "hello WORLD!\n");
        ASSERT_EQ(truncate((m + "/notes.txt").c_str(), 5), 0);
        ASSERT_EQ(truncate((m + "/notes.txt").c_str(), 70000), 0);
        EXPECT_EQ(read_all(m + "/notes.txt"), "hello" + std::string(70000 - 5, '\0'));
        write_file(m + "/sparse.bin", "end");
        {
            int fd = open((m + "/sparse.bin").c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, "far", 3, 100000), 3);
            close(fd);
        }
        EXPECT_EQ(read_all(m + "/sparse.bin"), "end" + std::string(100000 - 3, '\0') + "far");
        write_file(m + "/emptied", "content");
        write_file(m + "/emptied", "");  // O_TRUNC
        EXPECT_EQ(read_all(m + "/emptied"), "");

        SCOPED_TRACE("directories and renames");
        ASSERT_NO_FATAL_FAILURE(mounttest::rename_steps(m));
        ASSERT_EQ(rename((m + "/x2").c_str(), (m + "/X2").c_str()), 0);  // letter case only
        EXPECT_EQ(names_in(m).count("X2"), 1u);

        SCOPED_TRACE("unlink and rmdir");
        ASSERT_NO_FATAL_FAILURE(mounttest::unlink_and_rmdir_steps(m));

        SCOPED_TRACE("names exFAT cannot store as they are");
        for (const MappedName &mapped : kMappedNames) {
            write_file(m + "/" + mapped.name, std::string("content of ") + mapped.name);
        }
        ASSERT_EQ(mkdir((m + "/dir.").c_str(), 0700), 0);
        write_file(m + "/dir./inside:", "inside");
        std::set<std::string> listed = names_in(m);
        for (const MappedName &mapped : kMappedNames) {
            EXPECT_EQ(listed.count(mapped.name), 1u) << mapped.name;
        }
        // "trailing" itself is another name than "trailing." and "trailing ".
        EXPECT_EQ(errno_of(access((m + "/trailing").c_str(), F_OK)), ENOENT);
        EXPECT_EQ(errno_of(open((m + "/bad\xff").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)),
                  EILSEQ);

        SCOPED_TRACE("a large file");
        ASSERT_NO_FATAL_FAILURE(mounttest::write_pattern_file(m + "/large.bin", kLargeBytes));

        SCOPED_TRACE("many small files in one directory");
        ASSERT_EQ(mkdir((m + "/many").c_str(), 0700), 0);
        for (int i = 0; i < kSmallFiles; ++i) {
            write_file(m + "/many/f" + std::to_string(i), "content " + std::to_string(i));
        }
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
    EXPECT_FALSE(mounttest::exfat_volume_dirty(image_));
    for (const MappedName &mapped : kMappedNames) {
        EXPECT_TRUE(mounttest::image_contains(image_, mounttest::utf16le(mapped.stored)))
            << mapped.name;
    }

    // Everything reads back after a remount.
    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    EXPECT_EQ(names_in(m),
              (std::set<std::string>{".", "..", "a", "c", "X2", "sparse.bin", "emptied", "dir.",
                                     "large.bin", "many", "a:b", "what?*", "q\"<>\\|", "bell\a",
                                     "trailing ", "trailing.", "mid space.txt"}));
    EXPECT_EQ(read_all(m + "/a/notes.txt"), "hello" + std::string(70000 - 5, '\0'));
    EXPECT_EQ(read_all(m + "/c/deeper.txt"), "deep");
    EXPECT_EQ(read_all(m + "/X2"), "first");
    EXPECT_EQ(read_all(m + "/dir./inside:"), "inside");
    for (const MappedName &mapped : kMappedNames) {
        EXPECT_EQ(read_all(m + "/" + mapped.name), std::string("content of ") + mapped.name);
    }
    ASSERT_NO_FATAL_FAILURE(mounttest::expect_pattern_file(m + "/large.bin", kLargeBytes));
    std::set<std::string> many = names_in(m + "/many");
    EXPECT_EQ(many.size(), static_cast<size_t>(kSmallFiles) + 2);
    for (int i = 0; i < kSmallFiles; i += 97) {
        ASSERT_EQ(read_all(m + "/many/f" + std::to_string(i)), "content " + std::to_string(i));
    }
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
}

TEST_P(ExfatRawMount, ScriptedWorkloadReadsBackAfterARemountAndTheImageIsClean) {
    scripted_workload_reads_back_after_a_remount({.small_files = 1000, .large_bytes = 24u << 20});
}

TEST_P(ExfatRawMount, DISABLED_FullSize) {
    scripted_workload_reads_back_after_a_remount(
        {.small_files = 10000, .large_bytes = 200ull << 20});
}

INSTANTIATE_TEST_SUITE_P(
    Own, ExfatRawMount,
    testing::ValuesIn(mounttest::filesystem_rows_of(quorlin::MountBackendKind::exfat)),
    mounttest::row_name);

}  // namespace
