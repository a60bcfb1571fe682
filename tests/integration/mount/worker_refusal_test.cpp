// What a mount worker refuses before anything is mounted, each with its code,
// message and exit status, leaving the container byte for byte as it was: bad
// command lines, bad credential requests and wrong passwords, recovery files,
// damaged or unsuitable containers, unsuitable storage and destinations, a
// missing filesystem program, and the exFAT and NTFS workers on guests they
// cannot serve.
#include "mount_support.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "worker_support.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

namespace {

using testsupport::password_request;
using workertest::ContainerDir;
using workertest::kBadIdentity;
using workertest::kBadRequest;
using workertest::kIdentity;
using workertest::kPassword;
using workertest::kUsage;
using workertest::lines;
using workertest::member;
using workertest::Outcome;
using workertest::WorkerRun;

constexpr const char *kRecovery =
    "An unfinished conversion or partial copy was detected. Container access is blocked.";
constexpr const char *kInstallation =
    "The filesystem helper is missing or incompatible. Reinstall a complete Brimvale build.";
constexpr const char *kWriteUnsupported =
    "This container does not support experimental write access. Check its credentials and use a "
    "current Brimvale build.";

std::string le32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(value >> (8 * i));
    }
    return out;
}

// A request header written field by field, for layouts no writer makes.
std::string header(uint32_t kind, uint32_t algorithm, uint32_t first, uint32_t system_key) {
    return le32(kind) + le32(algorithm) + le32(first) + le32(system_key);
}

class WorkerRefusal : public testing::Test {
  protected:
    // One container of each kind, made once by the engine and copied per case.
    static void SetUpTestSuite() {
        bases_ = new ContainerDir();
        ASSERT_NO_FATAL_FAILURE(
            workertest::create_container(bases_->file("salted.xqm"), 16, "ext4", false));
        ASSERT_NO_FATAL_FAILURE(
            workertest::create_container(bases_->file("compressed.xqm"), 16, "ext4", true));
        ASSERT_NO_FATAL_FAILURE(
            workertest::create_container(bases_->file("exfat.xqm"), 16, "exfat", false));
        ASSERT_NO_FATAL_FAILURE(
            workertest::create_container(bases_->file("ntfs.xqm"), 16, "ntfs", false));
    }
    // The writable cases expect the refusal of each case, not the one of
    // storage that cannot hold a writable mount at all.
    void SetUp() override { SKIP_UNLESS_WRITABLE(dir_); }

    static void TearDownTestSuite() {
        delete bases_;
        bases_ = nullptr;
    }

    // A private copy of a base container (mode 0600) under `name`.
    std::string copy(const std::string &base, const std::string &name = "box.xqm") {
        return workertest::private_copy(*bases_, base, dir_, name);
    }

    std::vector<std::string> mount_arguments(const std::string &container, bool write) {
        mount_point_ = workertest::new_mount_point();
        std::vector<std::string> identity = workertest::device_and_inode(container);
        std::vector<std::string> arguments = {"mount",     container,   mount_point_,
                                              identity[0], identity[1], dir_.file("activity.sock"),
                                              "Box"};
        if (write) {
            arguments.push_back("write");
        }
        return arguments;
    }

    Outcome run(const std::string &program, const std::vector<std::string> &arguments,
                const std::string &input) {
        return workertest::run_worker(dir_, program, arguments, input);
    }

    // One error line with the code and message (and, for a worker that
    // reports every end, the "unmounted" line with error 0), the exit status,
    // nothing mounted and the container unchanged.
    void expect_refused(const Outcome &outcome, const std::string &container,
                        const std::string &digest, const std::string &code,
                        const std::string &message, int status, bool unmounted_line) {
        workertest::expect_refused(outcome, mount_point_, container, digest, code, message, status,
                                   unmounted_line);
    }

    static ContainerDir *bases_;
    ContainerDir dir_;
    std::string mount_point_ = "/nonexistent-mount-point";
};

ContainerDir *WorkerRefusal::bases_ = nullptr;

TEST_F(WorkerRefusal, MalformedCommandLines) {
    std::string container = copy("salted.xqm");
    std::string digest = mounttest::file_digest(container);
    std::vector<std::string> valid = mount_arguments(container, false);
    auto with = [&](std::vector<std::string> arguments, std::vector<std::string> extra) {
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
    std::vector<std::string> network = {"mount-network", "127.0.0.1",         "share", "box.xqm",
                                        mount_point_,    dir_.file("a.sock"), "Box"};
    struct Case {
        const char *name;
        const char *program;
        std::vector<std::string> arguments;
        const char *message;
    };
    const Case cases[] = {
        {"no arguments", "quorlin-ext4-worker", {}, kUsage},
        {"unknown form", "quorlin-ext4-worker", with({"unmount"}, {valid.begin() + 1, valid.end()}),
         kUsage},
        {"one argument short", "quorlin-ext4-worker", {valid.begin(), valid.end() - 1}, kUsage},
        {"eighth argument not write", "quorlin-ext4-worker", with(valid, {"writable"}), kUsage},
        {"two extra words", "quorlin-ext4-worker", with(valid, {"write", "write"}), kUsage},
        {"volume id on the local form", "quorlin-ext4-worker",
         with(valid, {"--volume-id=" + std::string(32, 'a')}), kUsage},
        {"exFAT worker given write", "quorlin-exfat-worker", with(valid, {"write"}), kUsage},
        {"NTFS worker given write", "quorlin-ntfs-worker", with(valid, {"write"}), kUsage},
        {"volume id of 31 digits", "quorlin-ext4-worker",
         with(network, {"--volume-id=" + std::string(31, 'a')}), kBadIdentity},
        {"volume id in upper case", "quorlin-ext4-worker",
         with(network, {"--volume-id=" + std::string(31, 'a') + "A"}), kBadIdentity},
        {"network form one argument short",
         "quorlin-ext4-worker",
         {network.begin(), network.end() - 1},
         kUsage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(c.program, c.arguments, password_request(kPassword));
        expect_refused(outcome, container, digest, "usage", c.message, 1, false);
    }
}

TEST_F(WorkerRefusal, CredentialRequestsAndPasswords) {
    std::string container = copy("salted.xqm");
    std::string digest = mounttest::file_digest(container);
    std::string good = password_request(kPassword);
    std::string keyfile = testsupport::keyfile_request(
        3, testsupport::keyfile_payload(kPassword, std::string(32, 'k')));
    struct Case {
        const char *name;
        std::string input;
        const char *code;
        const char *message;  // empty: any text
        int status;
    };
    const Case cases[] = {
        {"no input", "", "protocol", kBadRequest, 1},
        {"kind 2", testsupport::rekey_request(kPassword, "new"), "protocol", kBadRequest, 1},
        {"kind 4",
         testsupport::keyfile_request(4, "",
                                      testsupport::keyfile_payload("n", std::string(32, 'k'))),
         "protocol", kBadRequest, 1},
        {"short header", good.substr(0, 8), "protocol", kBadRequest, 1},
        {"one byte after the request", good + "x", "protocol", kBadRequest, 1},
        {"4097-byte password", password_request(std::string(4097, 'p')), "protocol", kBadRequest,
         1},
        {"system key of 13 digits", password_request(kPassword, 255, "0123456789abc"), "protocol",
         kBadRequest, 1},
        {"zero byte in the password", password_request(std::string("pass\0word", 9)), "protocol",
         kBadRequest, 1},
        {"keyfile with a system key",
         header(3, 255, static_cast<uint32_t>(keyfile.size() - 16), 14) + keyfile.substr(16) +
             "0123456789abcd",
         "protocol", kBadRequest, 1},
        {"system key not hexadecimal", password_request(kPassword, 255, "zzzzzzzzzzzzzz"),
         "systemKey", "The system key must contain exactly 14 hexadecimal digits.", 1},
        {"wrong password", password_request("not the password"), "credentials", "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool write : {false, true}) {
            Outcome outcome =
                run("quorlin-ext4-worker", mount_arguments(container, write), c.input);
            // A writable ext4 run always ends with its "unmounted" line.
            expect_refused(outcome, container, digest, c.code, c.message, c.status, write);
        }
    }
}

TEST_F(WorkerRefusal, NetworkCredentials) {
    std::string mount_point = workertest::new_mount_point();
    mount_point_ = mount_point;
    std::vector<std::string> arguments = {"mount-network", "127.0.0.1:9",       "share", "box.xqm",
                                          mount_point,     dir_.file("a.sock"), "Box"};
    std::string frame = testsupport::network_frame("user", "", "secret");
    struct Case {
        const char *name;
        std::string input;
        const char *code;
        const char *message;
    };
    const Case cases[] = {
        {"no frame", password_request(kPassword), "protocol", "Invalid network credentials."},
        {"frame without a request", frame, "protocol", kBadRequest},
        {"portable keyfile",
         frame + testsupport::keyfile_request(
                     3, testsupport::keyfile_payload(kPassword, std::string(32, 'k'))),
         "unsupported",
         "Portable keyfiles require local AES containers. Change credentials using a verified "
         "encrypted copy."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run("quorlin-ext4-worker", arguments, c.input);
        expect_refused(outcome, "", "", c.code, c.message, 1, false);
    }
}

TEST_F(WorkerRefusal, RecoveryFilesBesideTheContainer) {
    struct Case {
        const char *name;
        const char *container_name;
        const char *beside;  // a file created next to the container, or null
    };
    const Case cases[] = {
        {"index of a conversion", "box.xqm", "box.xqm.idx"},
        {"replacement journal", "box.xqm", "box.xqm.quorlin-journal"},
        {"partial re-key output", ".quorlin-rekey-box.xqm.0123456789ab.partial", nullptr},
        {"partial output of a creation", ".quorlin-create-box.xqm.4321-1f2e3d-0123456789ab.partial",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string container = copy("salted.xqm", c.container_name);
        std::string digest = mounttest::file_digest(container);
        if (c.beside != nullptr) {
            std::ofstream(dir_.file(c.beside)) << "x";
        }
        for (bool write : {false, true}) {
            Outcome outcome = run("quorlin-ext4-worker", mount_arguments(container, write),
                                  password_request(kPassword));
            expect_refused(outcome, container, digest, "recovery", kRecovery, 1, write);
        }
        std::filesystem::remove(container);
        if (c.beside != nullptr) {
            std::filesystem::remove(dir_.file(c.beside));
        }
    }
}

TEST_F(WorkerRefusal, ContainersThatCannotBeMounted) {
    // Slot B of the checkpoint headers broken: the container opens degraded.
    std::string degraded = copy("compressed.xqm", "degraded.xqm");
    {
        std::fstream file(degraded, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 + 4000);
        file.put('\x01');
    }
    // A plain image whose size is not a whole number of sectors.
    std::string ragged = dir_.file("ragged.img");
    std::string exported;
    ASSERT_EQ(workertest::engine({"export", bases_->file("salted.xqm"), ragged},
                                 password_request(kPassword), &exported),
              0)
        << exported;
    std::ofstream(ragged, std::ios::app | std::ios::binary) << std::string(100, '\0');

    struct Case {
        const char *name;
        std::string container;
        bool write;
        const char *code;
        const char *message;
    };
    const Case cases[] = {
        {"degraded, read-only", degraded, false, "recovery",
         "A recovery checkpoint is damaged. Create a verified encrypted copy with Convert Copy (or "
         "brimvale convert) and mount the copy. The original stays unchanged."},
        {"degraded, writable", degraded, true, "recovery",
         "A recovery checkpoint is damaged. Create a verified encrypted copy with Convert Copy (or "
         "brimvale convert) and mount the copy. The original stays unchanged."},
        {"incomplete final sector", ragged, false, "unsupported",
         "The container has an incomplete final sector."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string digest = mounttest::file_digest(c.container);
        Outcome outcome = run("quorlin-ext4-worker", mount_arguments(c.container, c.write),
                              password_request(kPassword));
        expect_refused(outcome, c.container, digest, c.code, c.message, 1, c.write);
    }
}

// Each refusal says what to change, in the tool's words: the file may have
// changed since the tool checked it.
TEST_F(WorkerRefusal, WritableMountsNeedAPrivateFileOnLocalStorage) {
    const std::string container = dir_.file("box.xqm");
    struct Case {
        const char *name;
        void (*change)(const std::string &container, const std::string &dir);
        std::string message;
    };
    const Case cases[] = {
        {"group may read",
         [](const std::string &c, const std::string &) { chmod(c.c_str(), 0640); },
         "Other accounts may open '" + container +
             "', and a writable mount needs a container file only you can open. Run chmod 600 '" +
             container + "' and mount it again, or mount it read-only."},
        {"another owner",
         [](const std::string &c, const std::string &) { ASSERT_EQ(chown(c.c_str(), 1, 1), 0); },
         "'" + container +
             "' belongs to another account, and a writable mount needs a container file of your "
             "own. Mount it read-only, or copy it and mount your copy (cp, then chmod 600 on the "
             "copy)."},
        {"a second hard link",
         [](const std::string &c, const std::string &d) {
             ASSERT_EQ(link(c.c_str(), (d + "/other-name.xqm").c_str()), 0);
         },
         "'" + container +
             "' has more than one name (hard links), and a writable mount needs a container file "
             "with one name. Remove its other names, or mount it read-only."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(copy("salted.xqm"), container);
        c.change(container, dir_.path());
        std::string digest = mounttest::file_digest(container);
        Outcome outcome = run("quorlin-ext4-worker", mount_arguments(container, true),
                              password_request(kPassword));
        expect_refused(outcome, container, digest, "writeUnsupported", c.message, 1, true);
        std::filesystem::remove(container);
        std::filesystem::remove(dir_.file("other-name.xqm"));
    }
}

// A local filesystem that keeps owners and modes but is none where
// containers are written (a ramfs, unmounted on every way out): refused for
// writing, saying where the container has to be.
TEST_F(WorkerRefusal, WritableMountsNeedAFilesystemWhereContainersAreWritten) {
    mounttest::ScratchDir outer;
    ASSERT_EQ(mount("ramfs", outer.path().c_str(), "ramfs", 0, "mode=0700"), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{outer.path()};
    const std::string container = outer.file("box.xqm");
    std::filesystem::copy_file(bases_->file("salted.xqm"), container);
    ASSERT_EQ(chmod(container.c_str(), 0600), 0);
    std::string digest = mounttest::file_digest(container);
    Outcome outcome =
        run("quorlin-ext4-worker", mount_arguments(container, true), password_request(kPassword));
    expect_refused(outcome, container, digest, "writeUnsupported",
                   "A writable mount needs its container on a local ext4, XFS, Btrfs or tmpfs "
                   "filesystem. Move the container to a folder on one, or mount it read-only.",
                   1, true);
}

// A marker file left without its attribute passes the checks before the
// unlock, but the filesystem process's first prepare for writing fails as a
// volume that needs recovery; the marker stays and nothing is written.
TEST_F(WorkerRefusal, LeftoverMarkerFileRefusesTheFirstWrite) {
    std::string container = copy("salted.xqm");
    std::string marker = container + ".quorlin-write-session";
    std::ofstream(marker) << "";
    std::string digest = mounttest::file_digest(container);
    Outcome outcome =
        run("quorlin-ext4-worker", mount_arguments(container, true), password_request(kPassword));
    expect_refused(outcome, container, digest, "filesystem",
                   "This ext filesystem needs recovery. Check it on Linux before mounting; "
                   "Brimvale never replays its journal.",
                   1, true);
    struct stat st;
    EXPECT_EQ(lstat(marker.c_str(), &st), 0);
}

TEST_F(WorkerRefusal, ContainerOnAFilesystemWithoutBlockDevice) {
    // A FUSE volume served from an image file counts as remote storage.
    mounttest::ScratchDir outer_dir;
    std::string image = outer_dir.file("outer.img");
    ASSERT_NO_FATAL_FAILURE(mounttest::make_image(image, 48));
    mounttest::FilesystemRun outer(outer_dir, image, {});
    ASSERT_TRUE(outer.wait_mounted()) << outer.log();
    std::string container = outer.mount_point() + "/box.xqm";
    std::filesystem::copy_file(bases_->file("salted.xqm"), container);
    chmod(container.c_str(), 0600);
    std::string digest = mounttest::file_digest(container);
    for (bool write : {false, true}) {
        Outcome outcome = run("quorlin-ext4-worker", mount_arguments(container, write),
                              password_request(kPassword));
        expect_refused(outcome, container, digest, "identity", kIdentity, 1, write);
    }
    std::filesystem::remove(container);
}

TEST_F(WorkerRefusal, IdentityAndDestination) {
    std::string container = copy("salted.xqm");
    std::string digest = mounttest::file_digest(container);
    {
        SCOPED_TRACE("another inode");
        std::vector<std::string> arguments = mount_arguments(container, false);
        arguments[4] = std::to_string(std::stoull(arguments[4]) + 1);
        expect_refused(run("quorlin-ext4-worker", arguments, password_request(kPassword)),
                       container, digest, "identity", kIdentity, 1, false);
    }
    {
        SCOPED_TRACE("device not a whole number");
        std::vector<std::string> arguments = mount_arguments(container, false);
        arguments[3] += " ";
        expect_refused(run("quorlin-ext4-worker", arguments, password_request(kPassword)),
                       container, digest, "identity", kIdentity, 1, false);
    }
    {
        SCOPED_TRACE("mount point name of 35 characters");
        std::vector<std::string> arguments = mount_arguments(container, false);
        mount_point_.pop_back();
        arguments[2] = mount_point_;
        expect_refused(run("quorlin-ext4-worker", arguments, password_request(kPassword)),
                       container, digest, "identity", kIdentity, 1, false);
    }
    {
        SCOPED_TRACE("existing mount point");
        std::vector<std::string> arguments = mount_arguments(container, false);
        ASSERT_EQ(mkdir(mount_point_.c_str(), 0700), 0);
        std::string kept = mount_point_;
        Outcome outcome = run("quorlin-ext4-worker", arguments, password_request(kPassword));
        EXPECT_EQ(outcome.status, 1);
        ASSERT_FALSE(outcome.out.empty());
        EXPECT_EQ(member(outcome.out[0], "message"), kIdentity);
        EXPECT_FALSE(mounttest::is_mounted(kept));
        rmdir(kept.c_str());
    }
}

TEST_F(WorkerRefusal, FilesystemProgramMissingOrEndingAtOnce) {
    std::string container = copy("salted.xqm");
    std::string digest = mounttest::file_digest(container);
    // A worker alone in its folder, without its "-filesystem" companion.
    std::string alone = dir_.file("quorlin-ext4-worker");
    std::filesystem::copy_file(testsupport::program("quorlin-ext4-worker"), alone);
    for (bool write : {false, true}) {
        Outcome outcome =
            run(alone, mount_arguments(container, write), password_request(kPassword));
        expect_refused(outcome, container, digest, "installation", kInstallation, 1, write);
    }
    // A companion that ends without a word: the worker sees the bridge close
    // and reports the volume as not served instead of waiting.
    ASSERT_EQ(symlink("/bin/true", (alone + "-filesystem").c_str()), 0);
    Outcome outcome = run(alone, mount_arguments(container, false), password_request(kPassword));
    expect_refused(outcome, container, digest, "filesystem",
                   "This ext filesystem is damaged or uses unsupported features. Only clean, "
                   "unpartitioned ext2/3/4 filesystems are supported.",
                   1, false);
}

// The exFAT and NTFS workers always write and report the end of every run:
// a guest of another type is refused before any filesystem program starts,
// and their own guest needs their filesystem program (each worker is copied
// away from its own here, then given a companion that ends without a word).
TEST_F(WorkerRefusal, ExfatAndNtfsWorkersWithoutAGuestOrFilesystemProgramOfTheirs) {
    std::filesystem::create_directory(dir_.file("silent"));
    // A copy of `worker` alone in the scratch folder, and one beside a silent
    // companion.
    auto copies_of = [&](const std::string &worker) {
        std::string alone = dir_.file(worker);
        std::filesystem::copy_file(testsupport::program(worker), alone);
        std::string silent = dir_.file("silent/" + worker);
        std::filesystem::copy_file(testsupport::program(worker), silent);
        EXPECT_EQ(symlink("/bin/true", (silent + "-filesystem").c_str()), 0);
        return std::pair{alone, silent};
    };
    auto [exfat_alone, exfat_silent] = copies_of("quorlin-exfat-worker");
    auto [ntfs_alone, ntfs_silent] = copies_of("quorlin-ntfs-worker");
    ASSERT_FALSE(HasFailure());
    struct Case {
        std::string program;
        const char *base;
        const char *code;
        const char *message;
    };
    const Case cases[] = {
        {"quorlin-exfat-worker", "salted.xqm", "writeUnsupported", kWriteUnsupported},
        {"quorlin-exfat-worker", "ntfs.xqm", "writeUnsupported", kWriteUnsupported},
        {exfat_alone, "exfat.xqm", "installation", kInstallation},
        {exfat_silent, "exfat.xqm", "filesystem",
         "The exFAT filesystem could not be opened for writing. Check its format, ownership, and "
         "permissions."},
        {"quorlin-ntfs-worker", "salted.xqm", "writeUnsupported", kWriteUnsupported},
        {"quorlin-ntfs-worker", "exfat.xqm", "writeUnsupported", kWriteUnsupported},
        {ntfs_alone, "ntfs.xqm", "installation", kInstallation},
        {ntfs_silent, "ntfs.xqm", "filesystem", mounttest::kNtfsWriteRefused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program + " on " + c.base);
        std::string container = copy(c.base);
        std::string digest = mounttest::file_digest(container);
        Outcome outcome =
            run(c.program, mount_arguments(container, false), password_request(kPassword));
        expect_refused(outcome, container, digest, c.code, c.message, 1, true);
    }
}

}  // namespace
