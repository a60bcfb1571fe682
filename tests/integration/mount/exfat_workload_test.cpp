// What only the exFAT filesystem process does under a workload, on a
// raw-mode mount of a fresh exFAT image driven through the kernel: a scripted
// workload, names with the characters exFAT cannot store among them, reads
// back exactly after a remount, fsck.exfat finds the image clean, and those
// characters sit on the volume as private-use code points. Files grown in
// turns, cut, removed and rewritten read back right, also through
// descriptors held open meanwhile; a random read inside such a fragmented
// file costs no device read per cluster before it, even where its chain runs
// through more of the cluster table than the process keeps, and a read in
// order costs one device read per run of clusters side by side.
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
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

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

// ---- fragmented files ----------------------------------------------------

// A file's bytes as the test wrote them, block by block: each 4 KiB block
// holds words unique to the file, the block and how often it was written.
class FileModel {
  public:
    static constexpr size_t kBlock = 4096;
    FileModel(std::string path, uint64_t tag) : path_(std::move(path)), tag_(tag) {}

    std::string block(uint64_t number) const {
        std::string bytes(kBlock, '\0');
        const auto found = versions_.find(number);
        const uint64_t version = found == versions_.end() ? 0 : found->second;
        for (size_t at = 0; at < kBlock; at += 8) {
            const uint64_t word =
                ((tag_ << 56) ^ (number << 24) ^ (version << 12) ^ at) * 0x9e3779b97f4a7c15ull;
            std::memcpy(bytes.data() + at, &word, 8);
        }
        return bytes;
    }
    // Writes block `number` anew (growing the file when it is the next one).
    void write(int fd, uint64_t number) {
        ++versions_[number];
        const std::string bytes = block(number);
        ASSERT_EQ(pwrite(fd, bytes.data(), kBlock, static_cast<off_t>(number * kBlock)),
                  static_cast<ssize_t>(kBlock))
            << path_ << " block " << number;
        blocks_ = std::max(blocks_, number + 1);
    }
    void truncate_to(uint64_t blocks) {
        ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(blocks * kBlock)), 0) << path_;
        for (auto it = versions_.lower_bound(blocks); it != versions_.end();) {
            it = versions_.erase(it);
        }
        blocks_ = blocks;
    }
    // Every block, read in random order, holds what was last written there.
    void expect_read_back(const std::string &path) const {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        expect_read_back_through(fd, path);
        close(fd);
    }
    // The same through a descriptor opened earlier (`path` names it).
    void expect_read_back_through(int fd, const std::string &path) const {
        struct stat status {};
        EXPECT_EQ(fstat(fd, &status), 0);
        EXPECT_EQ(static_cast<uint64_t>(status.st_size), blocks_ * kBlock) << path;
        std::vector<uint64_t> order(blocks_);
        for (uint64_t i = 0; i < blocks_; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937_64(tag_));
        std::string got(kBlock, '\0');
        size_t wrong = 0;
        for (uint64_t number : order) {
            if (pread(fd, got.data(), kBlock, static_cast<off_t>(number * kBlock)) !=
                    static_cast<ssize_t>(kBlock) ||
                got != block(number)) {
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u) << path;
    }
    const std::string &path() const { return path_; }
    uint64_t blocks() const { return blocks_; }

  private:
    std::string path_;
    uint64_t tag_;
    uint64_t blocks_ = 0;
    std::map<uint64_t, uint64_t> versions_;  // blocks written more than once
};

// Reads `blocks` of the file at `path` in the order given, each checked
// against the model: the device reads they cost.
uint64_t device_reads_of(const mounttest::CountedReads &count, const FileModel &model,
                         const std::string &path, const std::vector<uint64_t> &blocks) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    std::string got(FileModel::kBlock, '\0');
    const uint64_t before = count.reads();
    for (uint64_t number : blocks) {
        EXPECT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(number * FileModel::kBlock)),
                  static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, model.block(number)) << path << " block " << number;
    }
    const uint64_t reads = count.reads() - before;
    close(fd);
    return reads;
}

// Two files grown in turns, one cluster at a time, so that neither has two
// clusters side by side; then cut, grown again beside a third and rewritten
// in places, each step changing the cluster table while the process holds
// it and while a reader holds the file open; a file removed and its clusters
// taken by another one held open, emptied and grown again. Everything reads
// back right in the same mount, through descriptors opened before the
// changes too, the image is clean, and it all reads back after a remount. In
// a fresh mount, random reads inside the fragmented file, each one further
// back than the last (so that each walks the chain from the file's first
// cluster), cost about one device read each, not one per cluster before the
// offset; and a file grown in turns of 32 KiB reads in order with one device
// read for each 32 KiB that lie side by side, not one per cluster.
TEST_P(ExfatRawMount, FragmentedFilesReadBackAndAReadInsideOneDoesNotWalkTheDevice) {
    constexpr uint64_t kBlocks = 1024;  // 4 MiB of 4 KiB clusters each
    constexpr uint64_t kTurn = 8;       // blocks of the files grown in turns of 32 KiB
    constexpr uint64_t kTurnBlocks = 256;
    mounttest::CountedReads count;
    FilesystemRun::Options counted{.device_mode = true, .program = mounttest::kExfatProgram};
    counted.open_device = count.open_device(image_);

    std::vector<FileModel> files;
    std::vector<FileModel> turns;
    {
        FilesystemRun run(dir_, image_, counted);
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        SCOPED_TRACE("two files grown in turns of 32 KiB");
        turns = {FileModel(m + "/fourth", 4), FileModel(m + "/fifth", 5)};
        int turn_fds[2];
        for (size_t f = 0; f < 2; ++f) {
            turn_fds[f] = open(turns[f].path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(turn_fds[f], 0);
        }
        for (uint64_t number = 0; number < kTurnBlocks; ++number) {
            const size_t f = number / kTurn % 2;
            ASSERT_NO_FATAL_FAILURE(turns[f].write(turn_fds[f], turns[f].blocks()));
        }
        for (size_t f = 0; f < 2; ++f) {
            EXPECT_EQ(close(turn_fds[f]), 0);
        }
        files = {FileModel(m + "/first", 1), FileModel(m + "/second", 2),
                 FileModel(m + "/third", 3)};
        int fds[3];
        for (size_t f = 0; f < 3; ++f) {
            fds[f] = open(files[f].path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fds[f], 0);
        }
        SCOPED_TRACE("two files grown in turns");
        for (uint64_t number = 0; number < kBlocks; ++number) {
            ASSERT_NO_FATAL_FAILURE(files[0].write(fds[0], number));
            ASSERT_NO_FATAL_FAILURE(files[1].write(fds[1], number));
        }
        files[0].expect_read_back(files[0].path());
        files[1].expect_read_back(files[1].path());

        SCOPED_TRACE("cut, grown again beside a third, rewritten in places, while read");
        const int reader = open(files[0].path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        files[0].expect_read_back_through(reader, files[0].path());
        ASSERT_NO_FATAL_FAILURE(files[1].truncate_to(kBlocks / 3));
        ASSERT_NO_FATAL_FAILURE(files[0].truncate_to(kBlocks / 2));
        for (uint64_t number = kBlocks / 2; number < kBlocks + kBlocks / 4; ++number) {
            ASSERT_NO_FATAL_FAILURE(files[0].write(fds[0], number));
            ASSERT_NO_FATAL_FAILURE(files[2].write(fds[2], number - kBlocks / 2));
        }
        std::mt19937_64 random(7);
        for (int i = 0; i < 200; ++i) {
            const size_t f = random() % 3;
            ASSERT_NO_FATAL_FAILURE(files[f].write(fds[f], random() % files[f].blocks()));
        }
        for (const FileModel &file : files) {
            file.expect_read_back(file.path());
        }
        files[0].expect_read_back_through(reader, files[0].path());

        SCOPED_TRACE("a file removed, its clusters taken by one held open, emptied and regrown");
        const int third_reader = open(files[2].path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(third_reader, 0);
        files[2].expect_read_back_through(third_reader, files[2].path());
        EXPECT_EQ(close(fds[1]), 0);
        ASSERT_EQ(unlink(files[1].path().c_str()), 0);
        files.erase(files.begin() + 1);
        ASSERT_NO_FATAL_FAILURE(files[1].truncate_to(0));
        for (uint64_t number = 0; number < kBlocks / 2; ++number) {
            ASSERT_NO_FATAL_FAILURE(files[1].write(fds[2], number));
            ASSERT_NO_FATAL_FAILURE(files[0].write(fds[0], files[0].blocks()));
        }
        files[1].expect_read_back_through(third_reader, files[1].path());
        files[0].expect_read_back_through(reader, files[0].path());
        for (int fd : {reader, third_reader, fds[0], fds[2]}) {
            EXPECT_EQ(close(fd), 0);
        }

        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    }
    std::string output;
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;

    FilesystemRun run(dir_, image_, counted);
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    auto mounted = [&](const FileModel &file) {
        return m + file.path().substr(file.path().rfind('/'));
    };
    {
        constexpr uint64_t kReads = 32;
        std::vector<uint64_t> backwards;
        for (uint64_t i = 0; i < kReads; ++i) {
            backwards.push_back(files[0].blocks() - 1 - i * 37);
        }
        // One for each block's data, and a few for the blocks of the table.
        EXPECT_LE(device_reads_of(count, files[0], mounted(files[0]), backwards), kReads + 8);
    }
    {
        // 128 KiB at a time, as cat and cp read.
        const int fd = open(mounted(turns[0]).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string got(32 * FileModel::kBlock, '\0');
        const uint64_t before = count.reads();
        for (uint64_t number = 0; number < turns[0].blocks(); number += 32) {
            ASSERT_EQ(
                pread(fd, got.data(), got.size(), static_cast<off_t>(number * FileModel::kBlock)),
                static_cast<ssize_t>(got.size()));
            for (uint64_t b = 0; b < 32; ++b) {
                EXPECT_EQ(got.substr(b * FileModel::kBlock, FileModel::kBlock),
                          turns[0].block(number + b))
                    << "block " << number + b;
            }
        }
        EXPECT_LE(count.reads() - before, turns[0].blocks() / kTurn + 4);
        close(fd);
    }
    for (const std::vector<FileModel> *group : {&files, &turns}) {
        for (const FileModel &file : *group) {
            file.expect_read_back(mounted(file));
        }
    }
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
    EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
}

// A fragmented file whose chain runs through more of the cluster table than
// the process keeps of it (as on a large volume): each of its clusters lies
// 16384 clusters after the one before, so that each step of a walk reads
// another 64 KiB of the table, and 288 steps read 18 MiB, beyond the 16 MiB
// kept. Once the file has been read at its end, random reads inside it, far
// and near alike, cost one device read each: none walks the chain again.
TEST_P(ExfatRawMount, ARandomReadInAFileSpreadOverALargeTableCostsOneDeviceRead) {
    constexpr uint64_t kStride = 16384;
    constexpr uint64_t kBlocks = 288;
    const std::string wide = dir_.file("wide.img");
    ASSERT_NO_FATAL_FAILURE(mounttest::make_exfat_image(
        wide, static_cast<int>((kStride * kBlocks * FileModel::kBlock >> 20) + 64), "4K"));
    // Every free cluster but those the file is to take marked in use, so
    // that libexfat, which gives a growing file the next free cluster after
    // its last, spreads it over the table.
    const std::vector<uint8_t> made = mounttest::read_exfat_bitmap(wide);
    ASSERT_GT(made.size(), (kStride * kBlocks) / 8);
    // Clear of what mkfs.exfat put at the start, and before the bits that
    // pad the last byte past the last cluster.
    const uint64_t first = (made.size() - 1) * 8 - kStride * kBlocks;
    auto spread = [&](uint64_t bit) {
        return bit >= first && bit < first + kStride * kBlocks && (bit - first) % kStride == 0;
    };
    std::vector<uint8_t> filled(made.size(), 0xff);
    for (uint64_t bit = first; bit < first + kStride * kBlocks; bit += kStride) {
        ASSERT_EQ(made[bit / 8] & (1u << (bit % 8)), 0u) << "cluster " << bit + 2;
        filled[bit / 8] = static_cast<uint8_t>(filled[bit / 8] & ~(1u << (bit % 8)));
    }
    ASSERT_NO_FATAL_FAILURE(mounttest::write_exfat_bitmap(wide, filled));
    FileModel file("/spread", 6);
    {
        FilesystemRun run(dir_, wide, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const int fd =
            open((run.mount_point() + file.path()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        for (uint64_t number = 0; number < kBlocks; ++number) {
            ASSERT_NO_FATAL_FAILURE(file.write(fd, number));
        }
        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
    }
    // The marks go again: in use are what mkfs.exfat made and the file,
    // which took the clusters left for it.
    std::vector<uint8_t> now = mounttest::read_exfat_bitmap(wide);
    ASSERT_EQ(now.size(), made.size());
    for (uint64_t bit = 0; bit < now.size() * 8; ++bit) {
        const bool used = (now[bit / 8] & (1u << (bit % 8))) != 0;
        const bool made_used = (made[bit / 8] & (1u << (bit % 8))) != 0;
        if (spread(bit)) {
            ASSERT_TRUE(used) << "cluster " << bit + 2;
        } else if (used && !made_used) {
            now[bit / 8] = static_cast<uint8_t>(now[bit / 8] & ~(1u << (bit % 8)));
        }
    }
    ASSERT_NO_FATAL_FAILURE(mounttest::write_exfat_bitmap(wide, now));
    std::string output;
    EXPECT_EQ(mounttest::check_exfat_image(wide, &output), 0) << output;

    mounttest::CountedReads count;
    FilesystemRun::Options counted{.device_mode = true, .program = mounttest::kExfatProgram};
    counted.open_device = count.open_device(wide);
    FilesystemRun run(dir_, wide, counted);
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string path = run.mount_point() + file.path();
    std::vector<uint64_t> blocks = {kBlocks - 1};
    for (uint64_t number = 0; number < kBlocks; number += 9) {
        blocks.push_back(number);
    }
    std::shuffle(blocks.begin() + 1, blocks.end(), std::mt19937_64(9));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got(FileModel::kBlock, '\0');
    uint64_t before = count.reads();
    size_t wrong = 0;
    std::vector<uint64_t> costs;
    for (uint64_t number : blocks) {
        wrong +=
            pread(fd, got.data(), got.size(), static_cast<off_t>(number * FileModel::kBlock)) !=
                static_cast<ssize_t>(got.size()) ||
            got != file.block(number);
        costs.push_back(count.reads() - before);
        before = count.reads();
    }
    close(fd);
    EXPECT_EQ(wrong, 0u);
    // The first read, at the end, walks the whole chain (a read of the table
    // for each step); after it, one read for each block's data.
    EXPECT_LE(costs[0], kBlocks + 8);
    for (size_t i = 1; i < costs.size(); ++i) {
        EXPECT_LE(costs[i], 1u) << "block " << blocks[i];
    }
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
    EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    EXPECT_EQ(mounttest::check_exfat_image(wide, &output), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Own, ExfatRawMount,
    testing::ValuesIn(mounttest::filesystem_rows_of(quorlin::MountBackendKind::exfat)),
    mounttest::row_name);

}  // namespace
