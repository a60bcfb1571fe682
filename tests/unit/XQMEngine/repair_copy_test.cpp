// Tests of repaired copies: real damaged guest filesystems inside real
// containers come out as new containers whose image the checker finds clean,
// while the source container stays byte for byte the same.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "repair.h"
#include "testsupport/kdf_cost.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/system_key.h"

namespace {

// The containers of these tests are made and reopened here: their keys derive
// at the low test cost.
const testsupport::LowKdfCost kLowCostForThisBinary;

// Used to encrypt the source, to unlock containers and as the password of the repaired copy, so
// one helper opens both source and output.
constexpr char kPassword[] = "repair-test password";

// A failure is recorded with the tool's error output, but ends only this helper; the calling test
// continues.
void run(const std::vector<std::string> &argv) {
    testsupport::ProcessResult result = testsupport::run_process(argv);
    ASSERT_EQ(result.exit_code, 0) << argv[0] << ": " << result.err;
}

std::vector<uint8_t> read_all(const std::string &path) {
    std::vector<uint8_t> data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t buffer[65536];
    ssize_t got;
    // Reads until end of file or an error, as both end the loop. The whole file is held in memory,
    // which is acceptable for images of 8 and 34 MiB.
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        data.insert(data.end(), buffer, buffer + got);
    close(fd);
    return data;
}

// SHA-256 of the whole file. Comparing 32 bytes taken before and after a repair shows whether a
// single byte of the container changed.
std::vector<uint8_t> digest_of(const std::string &path) {
    std::vector<uint8_t> data = read_all(path);
    std::vector<uint8_t> digest(32);
    EXPECT_EQ(bv_sha256(data.data(), data.size(), digest.data()), 0);
    return digest;
}

void write_at(const std::string &path, off_t offset, const std::vector<uint8_t> &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    close(fd);
}

std::vector<std::string> entries(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    // The names come in the order the directory yields them, so callers compare a count or a
    // single name, not a longer list.
    while (dirent *entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

// Encrypts the plain image at `image` into a salted AES container at `path`.
void encrypt(const testsupport::TempDir &dir, const std::string &image, const std::string &path) {
    std::string staging = dir.file("staging.img");
    // The image is moved away and then unlinked once open, so its data is reachable only through
    // the descriptor. This consumes the caller's image: afterwards the directory holds no plain
    // copy, which the checks of remaining names depend on.
    ASSERT_EQ(rename(image.c_str(), staging.c_str()), 0);
    int fd = open(staging.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unlink(staging.c_str());
    ASSERT_EQ(xqm_encrypt_new(fd, kPassword, 9, path.c_str(), nullptr, nullptr), 0);
    close(fd);
}

// Opens and unlocks a container read-only.
xqm_container *unlocked(const std::string &path) {
    // Stays null if opening fails, which callers test before use. If only the credentials fail,
    // the handle is still returned and the failure recorded. The caller closes it.
    xqm_container *handle = nullptr;
    EXPECT_EQ(xqm_open_mode(path.c_str(), XQM_OPEN_SHARED, &handle), 0);
    if (handle != nullptr) {
        EXPECT_EQ(xqm_set_credentials(handle, kPassword, 255), 0);
    }
    return handle;
}

// Writes the decrypted image of the container at `path` into a plain file.
void export_image(const std::string &path, const std::string &image) {
    xqm_container *handle = unlocked(path);
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> buffer(1 << 20);
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Each round demands a full 1 MiB, so the image size must be a multiple of it: 8 MiB takes 8
    // rounds and 34 MiB takes 34. A remainder would fail the assertion, not be cut off.
    for (uint64_t offset = 0; offset < xqm_image_size(handle); offset += buffer.size()) {
        ASSERT_EQ(xqm_read_bytes(handle, buffer.data(), buffer.size(), offset),
                  static_cast<int64_t>(buffer.size()));
        ASSERT_EQ(pwrite(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(buffer.size()));
    }
    close(fd);
    xqm_close(handle);
}

struct Phases {
    std::vector<std::string> seen;
};

// The progress callback has no argument for a context of the test's own, so the recorder is
// reached through this pointer. It is set only around the call being watched.
Phases *g_phases = nullptr;

// Progress may be reported many times in one phase, so a name equal to the last one is dropped:
// copying, copying, repairing is kept as two entries. A phase that came back later would be listed
// again.
void record_phase(const char *phase, uint64_t, uint64_t, int32_t *) {
    if (g_phases != nullptr && (g_phases->seen.empty() || g_phases->seen.back() != phase))
        g_phases->seen.push_back(phase);
}

class RepairCopy : public ::testing::Test {
  protected:
    // The system key is set once for the whole suite, before any container is made, and cleared
    // after the last test.
    static void SetUpTestSuite() { ASSERT_EQ(xqm_use_builtin_system_key(), 0); }
    static void TearDownTestSuite() { xqm_clear_system_key(); }

    // A blank ext4 image inside a container at `path`.
    void make_ext_container(const std::string &path,
                            const std::function<void(const std::string &)> &damage = nullptr) {
        // The image is made, formatted, damaged if asked and only then encrypted, as the tools
        // work on the plain file. Since encrypting removes that file, the container at `path` is
        // all that remains in the directory.
        std::string image = dir_.file("plain.img");
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
        run({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", image});
        if (damage)
            damage(image);
        encrypt(dir_, image, path);
    }

    testsupport::TempDir dir_;
};

// Describes one guest filesystem: its checker, image size, format command without the image path,
// and the damage to do. Unlike a check of one field, success is judged by the checker on the
// exported copy.
struct Case {
    const char *name;
    const char *filesystem;
    const char *checker;
    off_t size;
    std::vector<std::string> mkfs;
    std::function<void(const std::string &)> damage;
};

TEST_F(RepairCopy, DamagedGuestsGiveCleanCopiesAndSourcesStayUnchanged) {
    const Case cases[] = {
        {"ext4",
         "ext",
         "/usr/sbin/e2fsck",
         8 << 20,
         {"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4"},
         [](const std::string &image) {
             run({"/usr/sbin/debugfs", "-w", "-R", "set_inode_field <2> links_count 9", image});
         }},
        {"FAT32",
         "fat",
         "/usr/sbin/fsck.fat",
         34 << 20,
         {"/usr/sbin/mkfs.fat", "-F", "32"},
         [](const std::string &image) { write_at(image, 65, {1}); }},
        {"NTFS",
         "ntfs",
         "/usr/bin/ntfsfix",
         8 << 20,
         {"/usr/sbin/mkfs.ntfs", "-F", "-f", "-q"},
         [](const std::string &image) {
             // The dirty flag of $VOLUME_INFORMATION in $MFT and $MFTMirr, found
             // by the layout mkntfs gives an 8 MiB volume (checked below).
             std::vector<uint8_t> data = read_all(image);
             // Counts the records changed. The search goes through the whole image and not through
             // the boot sector, so it must prove at the end that it met both copies.
             size_t found = 0;
             // Records are taken as 1024 bytes long and aligned to that size; the bound keeps a
             // last partial block out.
             for (size_t record = 0; record + 1024 <= data.size(); record += 1024) {
                 if (std::memcmp(&data[record], "FILE", 4) != 0)
                     continue;
                 // Record 3 holds $VOLUME_INFORMATION (type 0x70).
                 uint32_t number = data[record + 0x2c] | data[record + 0x2d] << 8;
                 if (number != 3)
                     continue;
                 size_t attribute = record + (data[record + 0x14] | data[record + 0x15] << 8);
                 // Follows the attribute lengths until the wanted type, the end marker 0xff or the
                 // end of the record, so a record without the attribute does not lead into the
                 // next one.
                 while (attribute + 8 < record + 1024 && data[attribute] != 0x70 &&
                        data[attribute] != 0xff)
                     attribute += data[attribute + 4] | data[attribute + 5] << 8;
                 if (data[attribute] != 0x70)
                     continue;
                 size_t value = attribute + (data[attribute + 0x14] | data[attribute + 0x15] << 8);
                 // The flags lie 10 bytes into the value; the bytes 1, 0 are the little-endian
                 // 16-bit value 1.
                 write_at(image, static_cast<off_t>(value + 10), {1, 0});
                 ++found;
             }
             EXPECT_EQ(found, 2u);
         }},
        {"exFAT",
         "exfat",
         "/usr/sbin/fsck.exfat",
         8 << 20,
         {"/usr/sbin/mkfs.exfat"},
         [](const std::string &image) {
             std::vector<uint8_t> boot = read_all(image);
             uint64_t sector = uint64_t{1} << boot[108];
             uint64_t cluster = sector << boot[109];
             // Start of the cluster heap in sectors. The highest byte is made unsigned first,
             // since shifting an int by 24 could reach the sign bit.
             uint32_t heap =
                 boot[88] | boot[89] << 8 | boot[90] << 16 | static_cast<uint32_t>(boot[91]) << 24;
             uint32_t root =
                 boot[96] | boot[97] << 8 | boot[98] << 16 | static_cast<uint32_t>(boot[99]) << 24;
             // Cluster numbers start at 2. With clusters of 4096 bytes and the root at number 5,
             // the directory begins 3 * 4096 = 12288 bytes after the heap start.
             size_t entry = heap * sector + (root - 2) * cluster;
             // Steps over the 32-byte entries in use up to the first with type 0. The whole image
             // was read, so `entry` is also the offset in the file.
             while (boot[entry] != 0)
                 entry += 32;
             std::vector<uint8_t> file(32, 0);
             file[0] = 0x85;  // a file entry in use with a wrong checksum
             write_at(image, static_cast<off_t>(entry), file);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Skipping ends the whole test, so the remaining filesystems are left out as well.
        if (access(c.checker, X_OK) != 0)
            GTEST_SKIP() << c.checker << " missing";
        testsupport::TempDir dir;
        std::string image = dir.file("plain.img");
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
        // Copied because the cases are const; the image path goes last, after the options.
        std::vector<std::string> mkfs = c.mkfs;
        mkfs.push_back(image);
        run(mkfs);
        c.damage(image);
        {
            int damaged = open(image.c_str(), O_RDONLY | O_CLOEXEC);
            int status = check_image(c.checker, c.filesystem, damaged, 0, nullptr);
            close(damaged);
            // Shows that the damage is visible before it is encrypted, or a clean copy would prove
            // nothing. The check-only status of ntfsfix is not held to this.
            if (std::strcmp(c.filesystem, "ntfs") != 0) {
                EXPECT_NE(status, 0);
            }
        }
        std::string source = dir.file("source.xqm");
        encrypt(dir, image, source);
        // Taken before the container is opened and compared after it is closed, so a change made
        // while unlocking or closing would be noticed too.
        std::vector<uint8_t> before = digest_of(source);

        xqm_container *handle = unlocked(source);
        ASSERT_NE(handle, nullptr);
        Phases phases;
        // Points at a local object, so it has to be reset before this round ends.
        g_phases = &phases;
        int32_t state = 0;
        std::string output = dir.file("repaired.xqm");
        EXPECT_EQ(repair_copy(handle, c.filesystem, output.c_str(), kPassword, nullptr, nullptr,
                              record_phase, &state),
                  0);
        g_phases = nullptr;
        xqm_close(handle);
        EXPECT_EQ(digest_of(source), before);
        std::vector<std::string> expected_start = {"repair-copying", "repairing",
                                                   "repair-verifying"};
        // Fatal, because the next statement takes the first three elements and would run past the
        // end of a shorter list. Phases after the third are left open.
        ASSERT_GE(phases.seen.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(phases.seen.begin(), phases.seen.begin() + 3),
                  expected_start);

        std::string repaired = dir.file("repaired.img");
        // The copy is opened with the same password and written out as a plain file, because the
        // checker needs an image and cannot read the container.
        export_image(output, repaired);
        fd = open(repaired.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(check_image(c.checker, c.filesystem, fd, 0, nullptr), 0);
        close(fd);
        if (std::strcmp(c.filesystem, "ntfs") == 0) {
            // The dirty flag is gone: a second repair pass changes nothing.
            fd = open(repaired.c_str(), O_RDWR | O_CLOEXEC);
            // Opened for writing since this is a repair pass; a status of 0 means there was
            // nothing left to correct.
            EXPECT_EQ(check_image(c.checker, c.filesystem, fd, 1, nullptr), 0);
            close(fd);
        }
        // Nothing but the source, the output and the exported image remains.
        std::vector<std::string> names = entries(dir.path());
        // The three are source.xqm, repaired.xqm and repaired.img; plain.img went away when it was
        // encrypted. A leftover working file of the repair would make a fourth.
        EXPECT_EQ(names.size(), 3u);
    }
}

// All refusals use one open handle, so each also shows that the one before left the source usable.
// The order matters: the directory's mode is changed last, after the check for leftovers.
TEST_F(RepairCopy, RefusalsLeaveNothingBehind) {
    std::string source = dir_.file("source.xqm");
    make_ext_container(source);
    xqm_container *handle = unlocked(source);
    ASSERT_NE(handle, nullptr);
    std::string output = dir_.file("out.xqm");
    EXPECT_EQ(
        repair_copy(handle, "other", output.c_str(), kPassword, nullptr, nullptr, nullptr, nullptr),
        -XQM_ENOTSUP);
    EXPECT_EQ(repair_copy(handle, "ext", output.c_str(), "", nullptr, nullptr, nullptr, nullptr),
              -XQM_ENOTSUP);
    // The output path is the source itself. Any existing file is refused, so the container being
    // read cannot be overwritten by its own copy.
    EXPECT_EQ(
        repair_copy(handle, "ext", source.c_str(), kPassword, nullptr, nullptr, nullptr, nullptr),
        -XQM_EEXIST);
    EXPECT_EQ(
        repair_copy(handle, "ext", "relative.xqm", kPassword, nullptr, nullptr, nullptr, nullptr),
        -XQM_EINVAL);
    // Set before the call, so the copy must stop by itself and leave no partial output behind.
    volatile int cancelled = 1;
    EXPECT_EQ(repair_copy(handle, "ext", output.c_str(), kPassword, nullptr, &cancelled, nullptr,
                          nullptr),
              -XQM_ECANCELED);
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"source.xqm"});
    // Mode 0757 lets every other user write in the output's directory, and the copy is refused
    // there.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0757), 0);
    EXPECT_EQ(
        repair_copy(handle, "ext", output.c_str(), kPassword, nullptr, nullptr, nullptr, nullptr),
        -XQM_EACCES);
    // Put back to owner-only access before the fixture removes the directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
    xqm_close(handle);
}

TEST_F(RepairCopy, ImageThatStaysDamagedIsNotPublished) {
    // A checker that "repairs" nothing and then reports errors: -92, no output.
    std::string source = dir_.file("source.xqm");
    // The damage is done to the plain image before encryption, so the source is a sound container
    // with a broken filesystem inside.
    make_ext_container(source, [](const std::string &image) {
        run({"/usr/sbin/debugfs", "-w", "-R", "set_inode_field <2> links_count 9", image});
    });
    xqm_container *handle = unlocked(source);
    ASSERT_NE(handle, nullptr);
    // A guest name whose checker is fsck.fat: it cannot make sense of ext4.
    std::string output = dir_.file("out.xqm");
    int r =
        repair_copy(handle, "fat", output.c_str(), kPassword, nullptr, nullptr, nullptr, nullptr);
    // Either error is accepted, as the point is that the call fails; the code is printed if it is
    // some other one.
    EXPECT_TRUE(r == -XQM_ECHILD || r == -XQM_EILSEQ) << r;
    // Neither the output nor a working file may remain: a result that did not pass the final check
    // must not be found under the output name.
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"source.xqm"});
    xqm_close(handle);
}

}  // namespace
