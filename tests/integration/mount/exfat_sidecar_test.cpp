// Extended attributes of exFAT files in AppleDouble "._NAME" sidecars: the
// exact layout written, a header that grows past 4096 bytes with the
// resource fork moved behind it, sidecars that follow their files through
// renames and removals, and sidecars of other layouts refused untouched.
#include "exfat_image.h"
#include "mount_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using mounttest::FilesystemRun;
using mounttest::read_all;
using mounttest::ScratchDir;

// Wrap this directly around the call under test, since another call in between could change errno.
// Any result of 0 or more counts as success, so the sizes returned by getxattr and listxattr also
// give 0.
int errno_of(long result) {
    return result >= 0 ? 0 : errno;
}

// O_TRUNC matters where a sidecar is overwritten by a shorter one: 40 bytes written over 4096 must
// leave a file of 40.
void write_file(const std::string &path, const std::string &data) {
    mounttest::write_file(path, data, O_TRUNC, 0600);
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// A failure comes back as text such as "<errno 61>", so a comparison that fails shows the error
// instead of an empty value. The 65536-byte buffer is as large as Linux lets an attribute value
// be.
std::string attribute(const std::string &path, const char *name) {
    std::string value(1 << 16, '\0');
    ssize_t length = getxattr(path.c_str(), name, value.data(), value.size());
    return length < 0 ? "<errno " + std::to_string(errno) + ">"
                      : value.substr(0, static_cast<size_t>(length));
}

// Stores the value big-endian, highest byte first: 4096 becomes 00 00 10 00. It writes in place
// and does not grow the string, so at + 4 must not exceed its size.
void put32(std::string &bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<char>(value >> 24);
    bytes[at + 1] = static_cast<char>(value >> 16);
    bytes[at + 2] = static_cast<char>(value >> 8);
    bytes[at + 3] = static_cast<char>(value);
}

uint32_t get32(const std::string &bytes, size_t at) {
    // The step through uint8_t prevents sign extension where char is signed: a byte of 0xf0 must
    // count as 240 and not fill the upper bits with ones.
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    return (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
}

// The sidecar of one attribute "abcdef" = "hello", byte by byte.
std::string expected_small_sidecar() {
    // Starting from zeros makes every byte not set below part of the expectation too, as the test
    // compares all 4096.
    std::string bytes(4096, '\0');
    put32(bytes, 0, 0x00051607);
    put32(bytes, 4, 0x00020000);
    std::memcpy(bytes.data() + 8, "Mac OS X        ", 16);
    // The low byte of a 16-bit big-endian count at 24. Two entries of 12 bytes follow, at 26 and
    // 38, which is why the Finder info can start at 50.
    bytes[25] = 2;           // two entries
    put32(bytes, 26, 9);     // Finder info
    put32(bytes, 30, 50);    // at 50
    // 50 + 4046 = 4096, so this entry also spans the attribute header, names and values placed
    // after the Finder info.
    put32(bytes, 34, 4046);  // through the end of the header
    put32(bytes, 38, 2);     // resource fork
    put32(bytes, 42, 4096);  // right after the header
    put32(bytes, 46, 0);     // empty
    // The Finder info itself takes 32 bytes, 50 to 81; two zero bytes then bring the attribute
    // header to 84, a multiple of four.
    std::memcpy(bytes.data() + 84, "ATTR", 4);
    put32(bytes, 92, 4096);  // total size
    // The one attribute entry starts at 120 and its 7 name bytes at 131, ending at 138; rounded up
    // to a multiple of four, that puts the first value at 140.
    put32(bytes, 96, 140);   // data start
    put32(bytes, 100, 5);    // data length
    bytes[119] = 1;          // one attribute
    put32(bytes, 120, 140);  // its value's offset
    put32(bytes, 124, 5);    // and length
    bytes[130] = 7;          // name length with its NUL
    // Seven bytes copy the terminating NUL as well, matching the name length above. The name is
    // stored without its "user." prefix.
    std::memcpy(bytes.data() + 131, "abcdef", 7);
    std::memcpy(bytes.data() + 140, "hello", 5);
    return bytes;
}

// Every test gets its own mounted 64 MiB image and reads the sidecars through that mount as
// ordinary files. TearDown runs fsck.exfat on the image, so a test that passes its own checks
// still fails if it left the volume inconsistent. The run is held by pointer so that a test can
// end it and start another on the same image.
class ExfatSidecars : public testing::Test {
  protected:
    void SetUp() override {
        image_ = dir_.file("volume.img");
        mounttest::make_exfat_image(image_, 64);
        run_ = std::make_unique<FilesystemRun>(
            dir_, image_, FilesystemRun::Options{.program = mounttest::kExfatProgram});
        ASSERT_TRUE(run_->wait_mounted()) << run_->log();
        m_ = run_->mount_point();
    }
    void TearDown() override {
        // m_ is still empty if SetUp never got a mount; unmounting and checking are then skipped.
        if (run_ != nullptr && mounttest::is_mounted(m_)) {
            EXPECT_EQ(run_->unmount(), 0);
            EXPECT_EQ(run_->wait_filesystem_exit(std::chrono::milliseconds(20000)), 0)
                << run_->log();
            std::string output;
            EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
        }
        run_.reset();
    }
    // Declared before run_ and so destroyed after it, because the run is built with this folder.
    ScratchDir dir_;
    std::string image_;
    std::unique_ptr<FilesystemRun> run_;
    std::string m_;
};

TEST_F(ExfatSidecars, OneAttributeWritesTheExactLayout) {
    const std::string file = m_ + "/file";
    write_file(file, "data");
    // Without a sidecar the list is empty and a lookup finds no attribute; neither is an error of
    // the filesystem.
    EXPECT_EQ(listxattr(file.c_str(), nullptr, 0), 0);
    EXPECT_EQ(errno_of(getxattr(file.c_str(), "user.abcdef", nullptr, 0)), ENODATA);
    ASSERT_EQ(setxattr(file.c_str(), "user.abcdef", "hello", 5, 0), 0);
    EXPECT_TRUE(read_all(m_ + "/._file") == expected_small_sidecar());
    EXPECT_EQ(attribute(file, "user.abcdef"), "hello");
    EXPECT_EQ(read_all(file), "data");
    char names[64] = {};
    // Eleven characters and their NUL make 12. The buffers of 4 and 2 bytes below are too small
    // for the list and for the 5-byte value, hence ERANGE.
    EXPECT_EQ(listxattr(file.c_str(), names, sizeof names), 12);
    EXPECT_STREQ(names, "user.abcdef");
    EXPECT_EQ(errno_of(listxattr(file.c_str(), names, 4)), ERANGE);
    EXPECT_EQ(errno_of(getxattr(file.c_str(), "user.abcdef", names, 2)), ERANGE);
}

TEST_F(ExfatSidecars, TheRulesOfNamesValuesAndFlags) {
    const std::string file = m_ + "/file";
    write_file(file, "");
    // The limit applies to the part after "user.": 127 characters pass and 128 do not. Both full
    // names stay below Linux's own limit of 255, so the refusal comes from the filesystem.
    const std::string longest = "user." + std::string(127, 'n');
    const std::string too_long = "user." + std::string(128, 'n');
    EXPECT_EQ(setxattr(file.c_str(), longest.c_str(), "v", 1, 0), 0);
    EXPECT_EQ(errno_of(setxattr(file.c_str(), too_long.c_str(), "v", 1, 0)), EINVAL);
    EXPECT_EQ(errno_of(setxattr(file.c_str(), "trusted.x", "v", 1, 0)), EOPNOTSUPP);
    EXPECT_EQ(errno_of(getxattr(file.c_str(), "security.x", nullptr, 0)), EOPNOTSUPP);
    EXPECT_EQ(errno_of(setxattr(file.c_str(), "user.empty", "", 0, 0)), EPERM);
    EXPECT_EQ(errno_of(setxattr(file.c_str(), longest.c_str(), "w", 1, XATTR_CREATE)), EEXIST);
    EXPECT_EQ(errno_of(setxattr(file.c_str(), "user.none", "w", 1, XATTR_REPLACE)), ENODATA);
    EXPECT_EQ(setxattr(file.c_str(), longest.c_str(), "replaced", 8, XATTR_REPLACE), 0);
    EXPECT_EQ(attribute(file, longest.c_str()), "replaced");

    const char *finder = "user.com.apple.FinderInfo";
    // Finder info has a fixed size: 3 bytes are refused and the 32 below accepted, then found at
    // offset 50, where the sidecar's first entry points.
    EXPECT_EQ(errno_of(setxattr(file.c_str(), finder, "abc", 3, 0)), EINVAL);
    std::string info(32, '\0');
    info[0] = 'T';
    ASSERT_EQ(setxattr(file.c_str(), finder, info.data(), info.size(), 0), 0);
    EXPECT_EQ(attribute(file, finder), info);
    EXPECT_EQ(read_all(m_ + "/._file").substr(50, 32), info);
    ASSERT_EQ(removexattr(file.c_str(), finder), 0);
    EXPECT_EQ(errno_of(getxattr(file.c_str(), finder, nullptr, 0)), ENODATA);

    EXPECT_EQ(removexattr(file.c_str(), longest.c_str()), 0);
    EXPECT_EQ(errno_of(removexattr(file.c_str(), longest.c_str())), ENODATA);
    EXPECT_EQ(listxattr(file.c_str(), nullptr, 0), 0);
}

TEST_F(ExfatSidecars, AGrowingHeaderMovesTheResourceForkIntact) {
    const std::string file = m_ + "/file";
    write_file(file, "");
    const char *fork = "user.com.apple.ResourceFork";
    std::string fork_bytes(10000, '\0');
    for (size_t i = 0; i < fork_bytes.size(); ++i) {
        // The pattern repeats only every 256 bytes, as 7 and 256 share no factor, so bytes
        // displaced by any distance that is not a multiple of 256 are noticed.
        fork_bytes[i] = static_cast<char>(i * 7 + 1);
    }
    ASSERT_EQ(setxattr(file.c_str(), fork, fork_bytes.data(), fork_bytes.size(), 0), 0);
    std::string sidecar = read_all(m_ + "/._file");
    // The fork lies outside the header, directly behind it: 4096 + 10000 = 14096 bytes.
    ASSERT_EQ(sidecar.size(), 4096u + fork_bytes.size());
    EXPECT_EQ(get32(sidecar, 42), 4096u);
    EXPECT_TRUE(sidecar.substr(4096) == fork_bytes);

    // A 5000-byte value cannot fit in a 4096-byte header, so the header grows to 8192 and the fork
    // has to move up by 4096 with its bytes unchanged.
    const std::string big(5000, 'b');
    ASSERT_EQ(setxattr(file.c_str(), "user.big", big.data(), big.size(), 0), 0);
    sidecar = read_all(m_ + "/._file");
    ASSERT_EQ(sidecar.size(), 8192u + fork_bytes.size());
    // The fields that depend on the header's size must change together: the Finder entry's length
    // (8142), the fork's offset and the total size. The fork's own length at 46 stays 10000.
    EXPECT_EQ(get32(sidecar, 34), 8192u - 50);
    EXPECT_EQ(get32(sidecar, 42), 8192u);
    EXPECT_EQ(get32(sidecar, 46), fork_bytes.size());
    EXPECT_EQ(get32(sidecar, 92), 8192u);
    EXPECT_TRUE(sidecar.substr(8192) == fork_bytes);
    EXPECT_TRUE(attribute(file, fork) == fork_bytes);
    EXPECT_TRUE(attribute(file, "user.big") == big);

    // Rewriting the start of the fork keeps the bytes past it.
    ASSERT_EQ(setxattr(file.c_str(), fork, "XY", 2, 0), 0);
    // The value is still 10000 bytes long: "XY" and the 9998 old bytes after it. An ordinary
    // attribute is replaced whole instead, as the test of names and flags shows.
    EXPECT_TRUE(attribute(file, fork) == "XY" + fork_bytes.substr(2));
}

// The steps build on one another: each uses the files and sidecars the previous ones left in /d
// and then /e, so their order matters.
TEST_F(ExfatSidecars, SidecarsFollowTheirFiles) {
    ASSERT_EQ(mkdir((m_ + "/d").c_str(), 0700), 0);
    write_file(m_ + "/d/a", "a");
    ASSERT_EQ(setxattr((m_ + "/d/a").c_str(), "user.k", "v1", 2, 0), 0);
    ASSERT_EQ(rename((m_ + "/d/a").c_str(), (m_ + "/d/b").c_str()), 0);
    EXPECT_FALSE(exists(m_ + "/d/._a"));
    EXPECT_TRUE(exists(m_ + "/d/._b"));
    EXPECT_EQ(attribute(m_ + "/d/b", "user.k"), "v1");

    // A file without a sidecar renamed over one that has one: the old
    // sidecar goes with the file it described.
    write_file(m_ + "/d/plain", "plain");
    ASSERT_EQ(rename((m_ + "/d/plain").c_str(), (m_ + "/d/b").c_str()), 0);
    EXPECT_FALSE(exists(m_ + "/d/._b"));
    // The new b must not inherit user.k from the file it replaced.
    EXPECT_EQ(listxattr((m_ + "/d/b").c_str(), nullptr, 0), 0);

    // Removing a file removes its sidecar.
    ASSERT_EQ(setxattr((m_ + "/d/b").c_str(), "user.k", "v2", 2, 0), 0);
    // Read before the unlink takes the sidecar away; these well-formed bytes serve below as the
    // content of the orphans.
    const std::string valid_sidecar = read_all(m_ + "/d/._b");
    ASSERT_EQ(unlink((m_ + "/d/b").c_str()), 0);
    EXPECT_FALSE(exists(m_ + "/d/._b"));

    // A directory that holds only a sidecar whose file is gone is removed
    // with it; any other entry keeps it.
    write_file(m_ + "/d/._orphan", valid_sidecar);
    // By now b and its sidecar are both gone, so ._orphan is the only entry left in /d.
    ASSERT_EQ(rmdir((m_ + "/d").c_str()), 0);
    EXPECT_FALSE(exists(m_ + "/d"));
    ASSERT_EQ(mkdir((m_ + "/e").c_str(), 0700), 0);
    write_file(m_ + "/e/._orphan", valid_sidecar);
    write_file(m_ + "/e/other", "");
    // The refusal must come before anything is deleted: the orphan has to be there afterwards.
    EXPECT_EQ(errno_of(rmdir((m_ + "/e").c_str())), EEXIST);
    EXPECT_TRUE(exists(m_ + "/e/._orphan"));

    // Directories have sidecars too.
    ASSERT_EQ(setxattr((m_ + "/e").c_str(), "user.dir", "x", 1, 0), 0);
    // A directory's sidecar lies beside it in the parent folder, not inside it, and is renamed
    // with it as a file's is.
    EXPECT_TRUE(exists(m_ + "/._e"));
    ASSERT_EQ(rename((m_ + "/e").c_str(), (m_ + "/f").c_str()), 0);
    EXPECT_EQ(attribute(m_ + "/f", "user.dir"), "x");
}

TEST_F(ExfatSidecars, SidecarsOfOtherLayoutsAreRefusedUntouched) {
    write_file(m_ + "/file", "");
    // Each altered sidecar differs in one field from the layout that the first test shows being
    // written, so the refusal can be put down to that field.
    std::string three_entries = expected_small_sidecar();
    three_entries[25] = 3;
    std::string damaged = expected_small_sidecar();
    put32(damaged, 96, 5000);  // data start past the header
    std::string short_file(40, 'x');
    const struct {
        const char *name;
        std::string bytes;
        int error;
    } cases[] = {
        {"three entries", three_entries, EPERM},
        {"data start past the header", damaged, EIO},
        {"81 bytes or fewer", short_file, EIO},
    };
    for (const auto &sidecar : cases) {
        SCOPED_TRACE(sidecar.name);
        // The sidecar is swapped while the volume stays mounted, so the calls below must judge the
        // bytes now in the file and not an earlier reading of it.
        write_file(m_ + "/._file", sidecar.bytes);
        EXPECT_EQ(errno_of(getxattr((m_ + "/file").c_str(), "user.abcdef", nullptr, 0)),
                  sidecar.error);
        EXPECT_EQ(errno_of(listxattr((m_ + "/file").c_str(), nullptr, 0)), sidecar.error);
        EXPECT_EQ(errno_of(setxattr((m_ + "/file").c_str(), "user.k", "v", 1, 0)), sidecar.error);
        // Compared after the refused setxattr, which must not have rewritten or repaired a single
        // byte.
        EXPECT_TRUE(read_all(m_ + "/._file") == sidecar.bytes);
    }
    // A "._" file that is no sidecar stays when a file is renamed onto its
    // name's owner.
    write_file(m_ + "/other", "");
    write_file(m_ + "/._file", three_entries);
    // The whole rename fails, since going through with it would mean deleting or adopting a "._"
    // file of an unknown layout.
    EXPECT_EQ(errno_of(rename((m_ + "/other").c_str(), (m_ + "/file").c_str())), EEXIST);
    EXPECT_TRUE(read_all(m_ + "/._file") == three_entries);
}

TEST_F(ExfatSidecars, AttributesSurviveARemount) {
    write_file(m_ + "/file", "");
    ASSERT_EQ(setxattr((m_ + "/file").c_str(), "user.kept", "value", 5, 0), 0);
    ASSERT_EQ(run_->unmount(), 0);
    ASSERT_EQ(run_->wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run_->log();
    // Without this reset the old run would live until the assignment below, after the new one had
    // already been built on the same folder and image.
    run_.reset();
    run_ = std::make_unique<FilesystemRun>(
        dir_, image_, FilesystemRun::Options{.program = mounttest::kExfatProgram});
    ASSERT_TRUE(run_->wait_mounted()) << run_->log();
    // m_ still holds the first run's mount point, so this check and TearDown rely on the second
    // run mounting at the same path.
    EXPECT_EQ(attribute(m_ + "/file", "user.kept"), "value");
}

}  // namespace
