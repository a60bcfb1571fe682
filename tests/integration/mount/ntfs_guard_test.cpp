// The NTFS filesystem process's guards through a real kernel mount: the
// volume's system files, reparse points, compressed and encrypted files are
// refused before ntfs-3g changes anything; every file shows as the mounting
// user's and private; extended attributes stay in the "user." namespace.
// The protected files are made by ntfs-3g's own driver.
#include "mount_support.h"
#include "ntfs_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

// Set on the directory /packed before its file is written, because the fixture gets a compressed
// file by creating it inside a compressed directory.
constexpr uint32_t kCompressed = 0x800;
// 51 characters. The fixture repeats it 2000 times with nothing in between, so the packed file
// holds 102,000 bytes.
constexpr const char *kPackedContent = "compressible compressible compressible compressible";

// For calls that answer 0 on success. The call is made in the argument and errno is read right
// after it, so no other call can overwrite the value in between.
int errno_of(int result) {
    return result == 0 ? 0 : errno;
}

// Chosen by the return type of getxattr and listxattr, where success is a byte count: 5 becomes 0,
// and -1 becomes errno.
int errno_of(ssize_t result) {
    return result >= 0 ? 0 : errno;
}

// Creates the file or empties an existing one. A file that cannot be opened leaves the stream in a
// failed state, so the result is false. Empty content still creates the file.
bool put(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also proves that the file is there and readable.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own freshly made volume, so a test may change it without affecting the
// others. The files are put on it through the peer mount, and the test then mounts the same image
// with the program under test.
class NtfsGuards : public ::testing::Test {
  protected:
    void SetUp() override {
        ntfstest::make_image(image_, 32);
        // ntfs-3g's own driver makes what this system must not change: a
        // file compressed through a compressed directory, a reparse point
        // and a file that is then marked encrypted.
        ntfstest::with_peer_mount(
            image_, dir_.file("peer"), "compression", [&](const std::string &m) {
                ASSERT_TRUE(put(m + "/plain", "plain"));
                ASSERT_EQ(mkdir((m + "/packed").c_str(), 0755), 0);
                uint32_t directory_flags = kCompressed | 0x10;
                ASSERT_EQ(setxattr((m + "/packed").c_str(), "system.ntfs_attrib", &directory_flags,
                                   sizeof directory_flags, 0),
                          0);
                std::string content;
                for (int i = 0; i < 2000; ++i) {
                    content += kPackedContent;
                }
                ASSERT_TRUE(put(m + "/packed/file", content));
                ASSERT_TRUE(put(m + "/reparse", ""));
                const char reparse[] = {
                    0x17, 0,   0,  static_cast<char>(0x80), 8, 0, 0, 0, 'a', 'b', 'c', 'd', 'e',
                    'f',  'g', 'h'};
                // The reparse data is attached to an existing empty file, so the file has to be
                // created first.
                ASSERT_EQ(setxattr((m + "/reparse").c_str(), "system.ntfs_reparse_data", reparse,
                                   sizeof reparse, 0),
                          0);
                ASSERT_TRUE(put(m + "/secret", "sealed"));
                ASSERT_EQ(mkdir((m + "/full").c_str(), 0755), 0);
                // Keeps /full from being empty, which the rmdir check depends on.
                ASSERT_TRUE(put(m + "/full/entry", "x"));
            });
        // A failed ASSERT inside the callback returns from the callback alone. Without this check
        // SetUp would carry on with a half-filled volume.
        ASSERT_FALSE(HasFatalFailure());
        // Works on the image by file name rather than on a path in a mount, so it comes after the
        // callback that creates "secret".
        ASSERT_TRUE(
            ntfstest::add_file_attributes(image_, "secret", ntfstest::kFileAttributeEncrypted));
        // The same bytes as the callback's local content, kept in a member so that tests can
        // compare against them.
        for (int i = 0; i < 2000; ++i) {
            packed_ += kPackedContent;
        }
    }

    ScratchDir dir_;
    // Members are initialised in the order they are declared, so dir_ must stay above image_,
    // whose initialiser calls it.
    std::string image_ = dir_.file("volume.img");
    std::string packed_;
};

TEST_F(NtfsGuards, SystemFilesAndProtectedFilesRefuseEveryChange) {
    {
        FilesystemRun run(dir_, image_, {.program = ntfstest::kProgram});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();

        // The calls run while this table is being built, from top to bottom, and the loop below
        // merely compares the stored results. The last row is the counterpart to the refusals: the
        // root directory accepts an attribute.
        const struct {
            const char *name;
            int error;
            int expected;
        } system_files[] = {
            {"open $MFT for writing", errno_of(open((m + "/$MFT").c_str(), O_WRONLY | O_CLOEXEC)),
             EPERM},
            {"unlink $Volume", errno_of(unlink((m + "/$Volume").c_str())), EPERM},
            {"truncate $LogFile", errno_of(truncate((m + "/$LogFile").c_str(), 0)), EPERM},
            {"rename onto $Bitmap",
             errno_of(rename((m + "/plain").c_str(), (m + "/$Bitmap").c_str())), EPERM},
            {"rename $UpCase", errno_of(rename((m + "/$UpCase").c_str(), (m + "/upcase").c_str())),
             EPERM},
            {"create inside $Extend",
             errno_of(open((m + "/$Extend/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)),
             EPERM},
            {"attribute on $Secure",
             errno_of(setxattr((m + "/$Secure").c_str(), "user.a", "v", 1, 0)), EPERM},
            {"attribute on the root", errno_of(setxattr(m.c_str(), "user.root", "v", 1, 0)), 0},
        };
        for (const auto &check : system_files) {
            SCOPED_TRACE(check.name);
            EXPECT_EQ(check.error, check.expected);
        }

        // The calls build on each other: if the rename went through, unlink would no longer find
        // the path. Rename, unlink and lsetxattr act on a link itself, so /reparse can be in this
        // list; open and truncate would follow it, and it is handled separately below.
        for (const char *name : {"/packed/file", "/reparse", "/secret"}) {
            SCOPED_TRACE(name);
            const std::string path = m + name;
            EXPECT_EQ(errno_of(rename(path.c_str(), (m + "/elsewhere").c_str())), EOPNOTSUPP);
            EXPECT_EQ(errno_of(unlink(path.c_str())), EOPNOTSUPP);
            EXPECT_EQ(errno_of(lsetxattr(path.c_str(), "user.a", "v", 1, 0)), EPERM);
        }
        for (const char *name : {"/packed/file", "/secret"}) {
            SCOPED_TRACE(name);
            const std::string path = m + name;
            EXPECT_EQ(errno_of(open(path.c_str(), O_WRONLY | O_CLOEXEC)), EOPNOTSUPP);
            EXPECT_EQ(errno_of(truncate(path.c_str(), 0)), EOPNOTSUPP);
        }
        // A reparse point shows as a symbolic link that cannot be read, so
        // nothing can open it through the link either.
        struct stat reparse {};
        ASSERT_EQ(lstat((m + "/reparse").c_str(), &reparse), 0);
        EXPECT_TRUE(S_ISLNK(reparse.st_mode));
        // Open and truncate follow the link. The checks require them to fail but do not fix which
        // errno they give.
        EXPECT_EQ(open((m + "/reparse").c_str(), O_WRONLY | O_CLOEXEC), -1);
        EXPECT_EQ(truncate((m + "/reparse").c_str(), 0), -1);
        // Reading a compressed file goes on.
        EXPECT_TRUE(slurp(m + "/packed/file") == packed_);
        // New files in a compressed directory are not compressed: they can
        // be written.
        EXPECT_TRUE(put(m + "/packed/new", "written"));
        EXPECT_EQ(slurp(m + "/packed/new"), "written");

        // The filesystem process has to be gone before the image is checked and mounted by the
        // peer, or two users would have the volume at once.
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(30000)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(ntfstest::check(image_, &output), 0) << output;
    ntfstest::with_peer_mount(image_, dir_.file("peer"), "", [&](const std::string &m) {
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print two strings of 102,000
        // bytes.
        EXPECT_TRUE(slurp(m + "/packed/file") == packed_);
        // Shows that the refused rename onto $Bitmap left its source in place with its content.
        EXPECT_EQ(slurp(m + "/plain"), "plain");
        struct stat secret {};
        EXPECT_EQ(stat((m + "/secret").c_str(), &secret), 0);
        // The length of "sealed": the refused truncate did not shorten the file. Its content is
        // not compared.
        EXPECT_EQ(secret.st_size, 6);
    });
}

TEST_F(NtfsGuards, EveryFileIsPrivateToTheMountingUser) {
    FilesystemRun run(dir_, image_, {.program = ntfstest::kProgram});
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    for (const char *name : {"/plain", "/packed/file", "/full"}) {
        SCOPED_TRACE(name);
        struct stat status {};
        ASSERT_EQ(stat((m + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(status.st_gid, getegid());
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits,
        // so a stray special bit would fail the comparison too.
        EXPECT_EQ(status.st_mode & 07777, S_ISDIR(status.st_mode) ? 0700u : 0600u);
    }
    const std::string plain = m + "/plain";
    // A mode change is accepted and changes nothing: the volume keeps no
    // permissions, and copies that set modes must not fail on it.
    for (const auto &[name, mode] : {std::pair{"/plain", 0600}, std::pair{"/plain", 0644},
                                     std::pair{"/plain", 04755}, std::pair{"/full", 0755}}) {
        // The mode appears in the trace in decimal: 0644 reads as 420 and 04755 as 2541.
        SCOPED_TRACE(std::string(name) + " " + std::to_string(mode));
        EXPECT_EQ(chmod((m + name).c_str(), static_cast<mode_t>(mode)), 0);
        struct stat status {};
        ASSERT_EQ(stat((m + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, S_ISDIR(status.st_mode) ? 0700u : 0600u);
    }
    // Although modes are ignored, the path must still exist.
    EXPECT_EQ(errno_of(chmod((m + "/missing").c_str(), 0644)), ENOENT);
    EXPECT_EQ(chown(plain.c_str(), geteuid(), getegid()), 0);
    // An id of -1 means "leave unchanged", so this call tries the owner alone and the next one the
    // group alone.
    EXPECT_EQ(errno_of(chown(plain.c_str(), 1234, static_cast<gid_t>(-1))), EPERM);
    EXPECT_EQ(errno_of(chown(plain.c_str(), static_cast<uid_t>(-1), 1234)), EPERM);
    EXPECT_EQ(errno_of(symlink("plain", (m + "/link").c_str())), EOPNOTSUPP);
    EXPECT_EQ(errno_of(link(plain.c_str(), (m + "/hard").c_str())), EOPNOTSUPP);
    EXPECT_EQ(errno_of(mknod((m + "/fifo").c_str(), S_IFIFO | 0600, 0)), EOPNOTSUPP);
    // POSIX lets rmdir report a directory with entries as EEXIST or ENOTEMPTY; this pins the
    // first. The read that follows shows that the entry survived.
    EXPECT_EQ(errno_of(rmdir((m + "/full").c_str())), EEXIST);
    EXPECT_EQ(slurp(m + "/full/entry"), "x");
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(30000)), 0) << run.log();
}

TEST_F(NtfsGuards, ExtendedAttributesStayInTheUserNamespace) {
    {
        FilesystemRun run(dir_, image_, {.program = ntfstest::kProgram});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string plain = run.mount_point() + "/plain";
        const struct {
            const char *name;
            size_t size;
            int expected;
        } sets[] = {
            {"trusted.kept", 1, EOPNOTSUPP},
            {"security.kept", 1, EOPNOTSUPP},
            {"system.ntfs_attrib", 4, EOPNOTSUPP},
            {"user.com.apple.system.Security", 1, EPERM},
            {"user.empty", 0, EPERM},
            {"user.com.apple.FinderInfo", 0, 0},
            {"user.note", 5, 0},
        };
        for (const auto &set : sets) {
            SCOPED_TRACE(set.name);
            // The size picks a prefix of "value": 1 stores "v" and 5 the whole word. A size of 0
            // is refused for user.empty but accepted for user.com.apple.FinderInfo.
            EXPECT_EQ(errno_of(setxattr(plain.c_str(), set.name, "value", set.size, 0)),
                      set.expected);
        }
        char value[64];
        // The attribute was set with no bytes, yet it reads as 32 bytes, all zero.
        EXPECT_EQ(getxattr(plain.c_str(), "user.com.apple.FinderInfo", value, sizeof value), 32);
        EXPECT_EQ(std::vector<char>(value, value + 32), std::vector<char>(32, '\0'));
        EXPECT_EQ(getxattr(plain.c_str(), "user.note", value, sizeof value), 5);
        // The refused set left nothing behind, so the name reads as absent. A name outside
        // "user.", such as trusted.kept below, is refused as unsupported instead.
        EXPECT_EQ(errno_of(getxattr(plain.c_str(), "user.com.apple.system.Security", value,
                                    sizeof value)),
                  ENODATA);
        EXPECT_EQ(errno_of(getxattr(plain.c_str(), "user.missing", value, sizeof value)), ENODATA);
        EXPECT_EQ(errno_of(getxattr(plain.c_str(), "trusted.kept", value, sizeof value)),
                  EOPNOTSUPP);
        // Two bytes cannot hold the five of "value"; the call fails rather than returning a
        // shortened value.
        EXPECT_EQ(errno_of(getxattr(plain.c_str(), "user.note", value, 2)), ERANGE);

        char list[256];
        ssize_t length = listxattr(plain.c_str(), list, sizeof list);
        ASSERT_GT(length, 0);
        std::vector<std::string> names;
        // The list is a run of names, each ended by a zero byte, so each step is the name's length
        // plus one. The two names here take 26 and 10 bytes, 36 in all.
        for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) {
            names.emplace_back(list + at);
        }
        // The order in which names are listed is not part of the check.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"user.com.apple.FinderInfo", "user.note"}));
        // With a size of 0, listxattr writes nothing and returns the space needed, which must
        // match the length of the real listing.
        EXPECT_EQ(listxattr(plain.c_str(), nullptr, 0), length);
        EXPECT_EQ(errno_of(listxattr(plain.c_str(), list, 4)), ERANGE);
        EXPECT_EQ(errno_of(removexattr(plain.c_str(), "trusted.kept")), EOPNOTSUPP);
        EXPECT_EQ(removexattr(plain.c_str(), "user.note"), 0);
        // A second removal finds nothing, which proves that the first one took effect.
        EXPECT_EQ(errno_of(removexattr(plain.c_str(), "user.note")), ENODATA);
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(30000)), 0) << run.log();
    }
    // The attribute is the named data stream "com.apple.FinderInfo", which
    // ntfs-3g's own driver shows under the same name.
    ntfstest::with_peer_mount(image_, dir_.file("peer"), "", [&](const std::string &m) {
        char value[64];
        EXPECT_EQ(
            getxattr((m + "/plain").c_str(), "user.com.apple.FinderInfo", value, sizeof value), 32);
    });
}

}  // namespace
