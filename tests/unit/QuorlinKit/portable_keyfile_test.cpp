// Tests of portable keyfiles: reading, refusals, creation and its round trip.
#include "quorlin/portable_keyfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quorlin/engine_failure.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorlin::EngineFailure;
using quorlin::SecretBytes;
namespace PortableKeyfile = quorlin::PortableKeyfile;

// Every refusal in these tests except the full filesystem is compared with this whole value, so a
// different message fails as well as a different code.
const EngineFailure kChoose("keyfile",
                            "Choose an accessible 32-byte keyfile or a new file on a local disk.");

// Consecutive values make a lost, repeated or swapped byte visible. Starting at 'k' (107), 32
// bytes run up to 138, so the content also goes past the ASCII range.
std::string bytes(std::size_t n, char first = 'k') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(first + static_cast<char>(i));
    }
    return s;
}

void writeFile(const std::string &path, const std::string &content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << content;
    // The mode is set after writing, so the umask cannot alter it and files with mode 0400 or 0000
    // can still be filled. A failed assertion leaves only this helper, not the calling test.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A file that cannot be opened reads as an empty string, so callers comparing with real content
// see a mismatch.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Only EngineFailure is caught; another exception type passes through and fails the test. No
// exception gives nullopt, which never equals an expected failure.
template <typename F>
std::optional<EngineFailure> failureOf(F &&f) {
    try {
        f();
    } catch (const EngineFailure &failure) {
        return failure;
    }
    return std::nullopt;
}

TEST(PortableKeyfile, ReadsExactly32BytesWhateverThePermissionBits) {
    testsupport::TempDir dir;
    std::vector<mode_t> modes = {0600, 0400, 0644, 0777};
    if (geteuid() == 0) {
        modes.push_back(0000);  // root can still open it
    }
    for (mode_t mode : modes) {
        const std::string path = dir.file("key" + std::to_string(mode));
        writeFile(path, bytes(32), mode);
        SecretBytes key = PortableKeyfile::read(path);
        EXPECT_EQ(key.view(), bytes(32)) << std::oct << mode;
    }
}

TEST(PortableKeyfile, ReadFollowsLinksInTheParentButNotTheLastComponent) {
    testsupport::TempDir dir;
    fs::create_directory(dir.file("real"));
    writeFile(dir.file("real/key"), bytes(32));
    fs::create_directory_symlink(dir.file("real"), dir.file("alias"));
    // The link is a directory on the way to the file, alias/key, and is followed. A link as the
    // last name is among the refused cases in the next test.
    EXPECT_EQ(PortableKeyfile::read(dir.file("alias/key")).view(), bytes(32));
}

TEST(PortableKeyfile, RefusesAnythingButAnAccessibleLocal32ByteRegularFile) {
    testsupport::TempDir dir;
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    };
    // Each make function puts one kind of entry at the path it is given, and the last puts none.
    // The FIFO has no writer, so a read that opened it in blocking mode would hang instead of
    // refusing.
    const std::vector<Case> cases = {
        {"31 bytes", [](const std::string &p) { writeFile(p, bytes(31)); }},
        {"33 bytes", [](const std::string &p) { writeFile(p, bytes(33)); }},
        {"empty", [](const std::string &p) { writeFile(p, ""); }},
        {"directory", [](const std::string &p) { fs::create_directory(p); }},
        {"symbolic link to a valid keyfile",
         [&dir](const std::string &p) {
             // The target itself is a valid keyfile, so the refusal can only come from the link.
             writeFile(dir.file("target"), bytes(32));
             fs::create_symlink(dir.file("target"), p);
         }},
        {"dangling symbolic link",
         [&dir](const std::string &p) { fs::create_symlink(dir.file("nowhere"), p); }},
        {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"missing", [](const std::string &) {}},
    };
    int index = 0;
    for (const Case &c : cases) {
        const std::string path = dir.file("case" + std::to_string(index++));
        c.make(path);
        EXPECT_EQ(failureOf([&] { PortableKeyfile::read(path); }), kChoose) << c.name;
    }
    // Root can open a file with mode 0000, so this refusal can be seen only as another user.
    if (geteuid() != 0) {
        writeFile(dir.file("unreadable"), bytes(32), 0000);
        EXPECT_EQ(failureOf([&] { PortableKeyfile::read(dir.file("unreadable")); }), kChoose);
    }
}

TEST(PortableKeyfile, CreateWritesA0600FileThatReadsBackTheSameBytes) {
    testsupport::TempDir dir;
    const std::string path = dir.file("new.key");
    // The container does not exist, and the check at the end shows that naming it here does not
    // create it.
    SecretBytes created = PortableKeyfile::create(path, dir.file("container.xqm"));
    ASSERT_EQ(created.size(), PortableKeyfile::kSize);
    EXPECT_EQ(PortableKeyfile::read(path), created);
    struct stat st {};
    // lstat does not follow a link, so the regular-file check applies to the entry itself. The
    // mask 07777 also covers the set-user-ID, set-group-ID and sticky bits.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_FALSE(fs::exists(dir.file("container.xqm")));
}

TEST(PortableKeyfile, TwoNewKeyfilesDiffer) {
    testsupport::TempDir dir;
    // Both calls name the same container, so a key that was constant or derived from that path
    // would come out the same twice.
    SecretBytes a = PortableKeyfile::create(dir.file("a.key"), dir.file("c.xqm"));
    SecretBytes b = PortableKeyfile::create(dir.file("b.key"), dir.file("c.xqm"));
    EXPECT_FALSE(a == b);
}

TEST(PortableKeyfile, CreateNeverReplacesAnExistingEntry) {
    testsupport::TempDir dir;
    writeFile(dir.file("existing"), "keep me");
    EXPECT_EQ(failureOf([&] { PortableKeyfile::create(dir.file("existing"), dir.file("c.xqm")); }),
              kChoose);
    // Reading the content back shows that the refused call neither truncated nor rewrote the file.
    EXPECT_EQ(readFile(dir.file("existing")), "keep me");

    // A symbolic link as the new name is not followed, dangling or not.
    fs::create_symlink(dir.file("target"), dir.file("link"));
    EXPECT_EQ(failureOf([&] { PortableKeyfile::create(dir.file("link"), dir.file("c.xqm")); }),
              kChoose);
    EXPECT_FALSE(fs::exists(dir.file("target")));
}

TEST(PortableKeyfile, OfTwoConcurrentCreationsOfOneNameExactlyOneSucceeds) {
    // The outcome depends on how the threads are scheduled, so the race is repeated, each time in
    // a new directory where the name is free.
    for (int round = 0; round < 20; ++round) {
        testsupport::TempDir dir;
        const std::string path = dir.file("race.key");
        std::optional<SecretBytes> results[2];
        std::optional<EngineFailure> failures[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop changes it while the thread runs.
            // Each thread writes only its own slots, and these are read after both joins, so no
            // lock is needed.
            threads.emplace_back([&, i] {
                try {
                    results[i] = PortableKeyfile::create(path, dir.file("c.xqm"));
                } catch (const EngineFailure &failure) {
                    failures[i] = failure;
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        // The two flags differ only when one call succeeded and the other did not; two successes
        // or two failures both stop the test.
        ASSERT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
        const int winner = results[0] ? 0 : 1;
        EXPECT_EQ(failures[1 - winner], kChoose);
        // The file must hold the winner's key, so the loser neither overwrote it nor mixed in
        // bytes of its own.
        EXPECT_EQ(PortableKeyfile::read(path), *results[winner]);
    }
}

TEST(PortableKeyfile, CreateRefusesTheProtectedLocationBeforeCreatingAnything) {
    testsupport::TempDir dir;
    fs::create_directory(dir.file("real"));
    fs::create_directory_symlink(dir.file("real"), dir.file("alias"));
    // All four pairs name the same place: by equal text, through the link in the keyfile's path,
    // through the link and ".." in the container's path, and through the link and ".". Comparing
    // the strings would catch only the first.
    struct Case {
        std::string keyfile, container;
    };
    // The container need not exist: the check is on the names, so nothing is created.
    for (const Case &c : {Case{dir.file("real/c.xqm"), dir.file("real/c.xqm")},
                          Case{dir.file("alias/c.xqm"), dir.file("real/c.xqm")},
                          Case{dir.file("real/c.xqm"), dir.file("alias/../alias/c.xqm")},
                          Case{dir.file("alias/./c.xqm"), dir.file("real/c.xqm")}}) {
        EXPECT_EQ(failureOf([&] { PortableKeyfile::create(c.keyfile, c.container); }), kChoose)
            << c.keyfile << " vs " << c.container;
        EXPECT_FALSE(fs::exists(dir.file("real/c.xqm")));
    }
    // A relative keyfile name is taken from the working directory.
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so it is put back after the check.
    // failureOf catches the refusal, which lets the test reach that line.
    fs::current_path(dir.file("real"));
    EXPECT_EQ(failureOf([&] { PortableKeyfile::create("c.xqm", dir.file("alias/c.xqm")); }),
              kChoose);
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(dir.file("real/c.xqm")));
}

TEST(PortableKeyfile, CreateNeedsAnExistingDirectory) {
    testsupport::TempDir dir;
    EXPECT_EQ(
        failureOf([&] { PortableKeyfile::create(dir.file("missing/new.key"), dir.file("c.xqm")); }),
        kChoose);
    // Here the parent exists but is a regular file, a different error from a missing directory
    // with the same refusal.
    writeFile(dir.file("file"), "x");
    EXPECT_EQ(failureOf([&] { PortableKeyfile::create(dir.file("file/new.key"), dir.file("c")); }),
              kChoose);
}

// A small tmpfs filled to the last block: a new name can still be made, but
// its 32 bytes cannot be written.
class FullFilesystem {
  public:
    // When the mount fails, the object is still built and the directory is an ordinary one, so
    // callers must ask mounted() before relying on it being full.
    explicit FullFilesystem(const std::string &path) : path_(path) {
        fs::create_directory(path_);
        if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700") !=
            0) {
            return;
        }
        mounted_ = true;
        const int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        // Writes whole blocks until one fails; a short write counts as progress and the loop goes
        // on.
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        // The last partial block, one byte at a time.
        while (fd >= 0 && write(fd, "f", 1) == 1) {
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    // MNT_DETACH takes the mount out of the tree even if something still uses it. Declare this
    // object after the TempDir that holds it: it is then destroyed first, and the mount is gone
    // before the directory is dealt with.
    ~FullFilesystem() {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same path a second time, so copying is ruled out.
    FullFilesystem(const FullFilesystem &) = delete;
    FullFilesystem &operator=(const FullFilesystem &) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string path_;
    bool mounted_ = false;
};

TEST(PortableKeyfile, AFileThatCannotBeWrittenIsReportedAndLeftInPlace) {
    testsupport::TempDir dir;
    FullFilesystem full(dir.file("full"));
    if (!full.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const std::string path = dir.file("full/new.key");
    // The name was created before the write failed, so the general refusal would mislead; this
    // text tells the user that a file is now there.
    EXPECT_EQ(failureOf([&] { PortableKeyfile::create(path, dir.file("c.xqm")); }),
              EngineFailure("keyfile",
                            "A file was created at the selected location, but its contents could "
                            "not be verified. Choose a new filename before retrying."));
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the created file was removed";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Fewer than 32 bytes confirms that the write really ran out of space. The mode is already
    // 0600 although the contents are incomplete.
    EXPECT_LT(st.st_size, 32);
}

// Runs a program quietly and waits for it; true when it exited 0.
bool run(std::vector<const char *> argv) {
    // execv needs a null pointer at the end of the list. It does not search PATH, so callers pass
    // the full path as the first entry.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the stdio buffers copied from the test process.
        _exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait and death by a signal all count as failure, as does a non-zero
    // exit code.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(PortableKeyfile, StorageWithoutTheLocalFlagIsRefused) {
    // A FUSE filesystem served from an image file (ntfs-3g) is not local
    // storage, as a network share is not. Root, in a private mount namespace,
    // so nothing stays mounted.
    testsupport::TempDir dir;
    const std::string image = dir.file("ntfs.img");
    const std::string mountPoint = dir.file("m");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child does the work because unshare affects only the calling process. It reports through
    // its exit code, since a failed expectation recorded in the child would never reach the
    // parent.
    if (child == 0) {
        const int img = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const bool sized = img >= 0 && ftruncate(img, 8 << 20) == 0;
        if (img >= 0) {
            close(img);
        }
        // The steps run in this order and stop at the first failure. The new namespace comes
        // before the FUSE mount, and making every mount private comes between them, because a
        // shared mount would otherwise carry the new one back to the original namespace.
        if (!sized || access("/usr/bin/ntfs-3g", X_OK) != 0 ||
            !run({"/usr/sbin/mkntfs", "-q", "-F", "-f", image.c_str()}) ||
            unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !run({"/usr/bin/ntfs-3g", image.c_str(), mountPoint.c_str()})) {
            _exit(77);
        }
        const std::string key = mountPoint + "/share.key";
        // Collects one bit for each problem, so several show in one exit code: 12 means that
        // create succeeded and left a file. The largest sum is 15, which cannot be confused with
        // 77, the code for skipping.
        int result = 0;
        {
            std::ofstream(key, std::ios::binary) << bytes(32);
            // Plain file access must work first; otherwise the refusals below could come from a
            // broken mount instead of the local-storage check.
            if (readFile(key) != bytes(32)) {
                result |= 1;  // the mount does not work as a filesystem at all
            }
            if (failureOf([&] { PortableKeyfile::read(key); }) != kChoose) {
                result |= 2;
            }
            if (failureOf([&] { PortableKeyfile::create(mountPoint + "/new.key", image); }) !=
                kChoose) {
                result |= 4;
            }
            // Checked apart from the refusal, because create could report a failure and still
            // leave a file behind.
            if (access((mountPoint + "/new.key").c_str(), F_OK) == 0) {
                result |= 8;
            }
        }
        umount2(mountPoint.c_str(), 0);
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "ntfs-3g, mkntfs or mount namespaces are not available";
    }
    // 1: the mount is unusable, 2: read accepted, 4: create accepted, 8: a file was created.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
