// The disk-image worker over real FUSE: refused command lines and credential
// requests, the served disk.raw (attributes, listing, reads at and past the
// end, refused writes, the volume's figures, contents equal to the image that
// was encrypted), the guest drivers that take it on (Brimvale's own FAT
// process, fsapfsmount for APFS), and a conversion journal that appears after the
// result line.
#include "mount_support.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "worker_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

namespace {

using testsupport::password_request;
using workertest::ContainerDir;
using workertest::kBadIdentity;
using workertest::kBadRequest;
using workertest::kPassword;
using workertest::kUsage;
using workertest::lines;
using workertest::member;
using workertest::Outcome;
using workertest::read_text;
using workertest::WorkerRun;
using workertest::write_text;

// Started by name through testsupport::program in the journal test and through run_worker and
// WorkerRun in the others.
constexpr const char *kWorker = "quorlin-mount-worker";
constexpr const char *kGreeting = "hello from the guest\n";
// 40 MiB, which is 81920 sectors of 512 bytes and 10240 blocks of 4096; the size and statvfs
// checks below divide this constant, so it must stay a multiple of 4096.
constexpr uint64_t kFatSize = 40ull << 20;
constexpr uint64_t kApfsSize = 128ull << 20;

// ftruncate sets the length without writing data, so the file reads as zeros and takes almost no
// disk space. A failed ASSERT only returns from this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void make_sparse(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

// A non-zero exit status is a fatal failure that shows the program and its output. As with
// make_sparse, the caller goes on unless it wraps the call.
void tool(const std::vector<std::string> &argv) {
    std::string output;
    ASSERT_EQ(mounttest::run_tool(argv, &output), 0) << argv[0] << ": " << output;
}

// A FAT image of `size` bytes with the files the guest tests read back, put
// in with mcopy before anything is encrypted.
void make_fat_image(const std::string &path, uint64_t size, const std::string &scratch) {
    // The file needs its full length before mkfs.fat runs, since mkfs.fat takes the size of the
    // volume from it.
    ASSERT_NO_FATAL_FAILURE(make_sparse(path, size));
    ASSERT_NO_FATAL_FAILURE(tool({"/usr/sbin/mkfs.fat", "-n", "BOX", path}));
    std::string greeting = scratch + "/hello.txt";
    write_text(greeting, kGreeting);
    std::string data = scratch + "/data.bin";
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. At 300000
    // bytes the file covers more than 73 pages of 4096, so reading it back takes more than one
    // block of the guest's volume.
    std::mt19937 generator(24);
    std::string noise(300000, '\0');
    for (char &c : noise) {
        c = static_cast<char>(generator());
    }
    // Both source files stay in `scratch` afterwards; the guest test compares the mounted data.bin
    // with the one left in the base directory.
    write_text(data, noise);
    // mcopy writes into the image file itself, where "::" stands for the image's root, so nothing
    // has to be mounted to fill it.
    ASSERT_NO_FATAL_FAILURE(tool({"/usr/bin/mcopy", "-i", path, greeting, "::/hello.txt"}));
    ASSERT_NO_FATAL_FAILURE(tool({"/usr/bin/mcopy", "-i", path, data, "::/data.bin"}));
}

// Encrypts a plaintext image into a new container (AES-256-XTS) with the
// engine's conversion, as a user would bring an existing image in.
void encrypt_image(const std::string &image, const std::string &container) {
    std::string output;
    // The plaintext image has to survive the conversion unchanged, because the served disk.raw is
    // later compared with it.
    int status = workertest::engine({"convert", image, container, "9"},
                                    testsupport::rekey_request("", kPassword, 9), &output);
    ASSERT_EQ(status, 0) << testsupport::last_line(output);
}

// Takes a full path: access does not search PATH.
bool have(const char *program) {
    return access(program, X_OK) == 0;
}

// A guest driver's mount on the served disk.raw, unmounted on every path.
class GuestMount {
  public:
    // The result of mkdir is not checked here; a directory that could not be made shows up when
    // the guest driver fails to mount on it.
    explicit GuestMount(const std::string &path) : path_(path) { mkdir(path.c_str(), 0700); }
    // Runs also when a failed ASSERT leaves the test early. A plain unmount is tried first and a
    // lazy one only if that fails, for instance because the mount is busy. After a successful
    // unmount() only the rmdir is left to do, and rmdir removes nothing but an empty directory.
    ~GuestMount() {
        if (mounttest::is_mounted(path_)) {
            std::string ignored;
            if (mounttest::run_tool({"/usr/bin/fusermount3", "-u", path_}, &ignored) != 0) {
                mounttest::run_tool({"/usr/bin/umount", "-l", path_}, &ignored);
            }
        }
        rmdir(path_.c_str());
    }
    // A copy would unmount and remove the same directory a second time.
    GuestMount(const GuestMount &) = delete;
    GuestMount &operator=(const GuestMount &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Hands back the exit status so that a test can expect 0; the destructor discards that result,
    // so a driver that cannot be unmounted normally would go unnoticed there.
    int unmount() {
        std::string output;
        return mounttest::run_tool({"/usr/bin/fusermount3", "-u", path_}, &output);
    }

  private:
    std::string path_;
};

// The iterator leaves out "." and ".." and gives names in no set order, so they are sorted to
// allow comparison with a fixed list. A directory that cannot be opened throws, which the test
// framework reports as a failure.
std::vector<std::string> directory_names(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Making and encrypting images is slow, so it happens once per suite in bases_. Each test then
// works on a private copy in its own dir_, which keeps one test's journal or mount from touching
// another's container. mount_point_ links the helpers: mount_arguments sets it, and expect_refused
// and the test bodies read it.
class ImageWorker : public testing::Test {
  protected:
    // The images and containers, made once: a FAT32 image with files and its
    // encrypted container, and an empty APFS volume's container.
    static void SetUpTestSuite() {
        // Held by a static pointer because this runs before any fixture object exists, and the
        // directory must outlive each of them.
        bases_ = new ContainerDir();
        ASSERT_NO_FATAL_FAILURE(make_fat_image(bases_->file("fat.img"), kFatSize, bases_->path()));
        ASSERT_NO_FATAL_FAILURE(encrypt_image(bases_->file("fat.img"), bases_->file("fat.xqm")));
        // mkapfs is optional. Without it there is no apfs.xqm, so the APFS test makes the same
        // check before it copies that file.
        if (have("/usr/sbin/mkapfs")) {
            ASSERT_NO_FATAL_FAILURE(make_sparse(bases_->file("apfs.img"), kApfsSize));
            ASSERT_NO_FATAL_FAILURE(
                tool({"/usr/sbin/mkapfs", "-L", "BOX", bases_->file("apfs.img")}));
            ASSERT_NO_FATAL_FAILURE(
                encrypt_image(bases_->file("apfs.img"), bases_->file("apfs.xqm")));
        }
    }
    static void TearDownTestSuite() {
        // Cleared after the delete so that no stale pointer remains; SetUpTestSuite assigns a new
        // directory if the suite is repeated.
        delete bases_;
        bases_ = nullptr;
    }

    void SetUp() override {
        // A skip in SetUp keeps the test body from running at all, including the tests of refused
        // command lines, which mount nothing.
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "/dev/fuse is not available";
        }
    }

    // A private copy of a base file (mode 0600) under `name`.
    std::string copy(const std::string &base, const std::string &name = "box.xqm") {
        return workertest::private_copy(*bases_, base, dir_, name);
    }

    // Changes mount_point_ as well as returning the arguments, so each call starts a new mount and
    // the checks that follow refer to the latest one. The device and inode are read from the
    // container as it is now; replacing the file afterwards would make them out of date. The
    // activity socket comes last, and callers rely on that position.
    std::vector<std::string> mount_arguments(const std::string &container) {
        mount_point_ = workertest::new_mount_point();
        std::vector<std::string> identity = workertest::device_and_inode(container);
        return {"mount",     container,   mount_point_,
                identity[0], identity[1], dir_.file("activity.sock")};
    }

    // For runs that are expected to end by themselves with a refusal. Tests that need the mount to
    // stay up while they look at it use WorkerRun instead.
    Outcome run(const std::vector<std::string> &arguments, const std::string &input) {
        return workertest::run_worker(dir_, kWorker, arguments, input);
    }

    // One error line with the code and message, the exit status, nothing
    // mounted, no mount point left and the container unchanged.
    void expect_refused(const Outcome &outcome, const std::string &container,
                        const std::string &digest, const std::string &code,
                        const std::string &message, int status) {
        // Reads mount_point_ as it is at this moment, so call this before mount_arguments is used
        // again for another run.
        workertest::expect_refused(outcome, mount_point_, container, digest, code, message, status,
                                   false);
    }

    static ContainerDir *bases_;
    ContainerDir dir_;
    // Stands in until a test sets a real mount point.
    std::string mount_point_ = "/nonexistent-mount-point";
};

ContainerDir *ImageWorker::bases_ = nullptr;

TEST_F(ImageWorker, MalformedCommandLines) {
    std::string container = copy("fat.xqm");
    std::string digest = mounttest::file_digest(container);
    // Six words: the form, the container, the mount point, the device, the inode and the socket.
    // The cases below each alter this one valid line.
    std::vector<std::string> valid = mount_arguments(container);
    // Takes the list by value, so `valid` and `network` stay unchanged for the cases that follow.
    auto with = [](std::vector<std::string> arguments, std::vector<std::string> extra) {
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
    // Built after mount_arguments, which has put the new mount point in mount_point_.
    std::vector<std::string> network = {"mount-network", "127.0.0.1:9", "share",
                                        "box.xqm",       mount_point_,  dir_.file("a.sock")};
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        const char *message;
    };
    // The table also fixes which complaint wins. A malformed volume id gives kBadIdentity even on
    // a network form that is one argument short, so the id is judged before the count. The case
    // with 32 digits in place of the socket has six words, as many as the complete network form,
    // yet must give kUsage: a valid id may not fill the place of a missing argument.
    const Case cases[] = {
        {"no arguments", {}, kUsage},
        {"unknown form", with({"unmount"}, {valid.begin() + 1, valid.end()}), kUsage},
        {"four arguments after mount", {valid.begin(), valid.end() - 1}, kUsage},
        {"six arguments after mount", with(valid, {"Box"}), kUsage},
        {"the direct worker's write word", with(valid, {"write"}), kUsage},
        {"volume id on the local form", with(valid, {"--volume-id=" + std::string(32, 'a')}),
         kUsage},
        {"network form one argument short", {network.begin(), network.end() - 1}, kUsage},
        {"network form one argument over", with(network, {"Box"}), kUsage},
        {"volume id of 31 digits", with(network, {"--volume-id=" + std::string(31, 'a')}),
         kBadIdentity},
        {"volume id of 33 digits", with(network, {"--volume-id=" + std::string(33, 'a')}),
         kBadIdentity},
        {"volume id in upper case", with(network, {"--volume-id=" + std::string(31, 'a') + "A"}),
         kBadIdentity},
        {"volume id standing for the activity socket",
         with({network.begin(), network.end() - 1}, {"--volume-id=" + std::string(32, 'a')}),
         kUsage},
        {"volume id of 31 digits on a short network form",
         with({network.begin(), network.end() - 1}, {"--volume-id=" + std::string(31, 'a')}),
         kBadIdentity},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The password is the right one, so the command line is the only reason left for a
        // refusal.
        Outcome outcome = run(c.arguments, password_request(kPassword));
        expect_refused(outcome, container, digest, "usage", c.message, 1);
    }
}

TEST_F(ImageWorker, CredentialRequests) {
    std::string container = copy("fat.xqm");
    std::string digest = mounttest::file_digest(container);
    // The one well-formed request; the framing cases cut it to 8 bytes or add a byte to it.
    std::string good = password_request(kPassword);
    struct Case {
        const char *name;
        std::string input;
        const char *code;
        const char *message;
        int status;
    };
    // Exit status 2 is kept for a password that does not fit, while malformed requests and a bad
    // system key give 1. The key case carries the right password, so the complaint must be about
    // the key, whose letters are not hexadecimal digits.
    const Case cases[] = {
        {"no input", "", "protocol", kBadRequest, 1},
        {"short header", good.substr(0, 8), "protocol", kBadRequest, 1},
        {"one byte after the request", good + "x", "protocol", kBadRequest, 1},
        {"kind 2", testsupport::rekey_request(kPassword, "new"), "protocol", kBadRequest, 1},
        {"4097-byte password", password_request(std::string(4097, 'p')), "protocol", kBadRequest,
         1},
        {"system key not hexadecimal", password_request(kPassword, 255, "zzzzzzzzzzzzzz"),
         "systemKey", "The system key must contain exactly 14 hexadecimal digits.", 1},
        {"wrong password", password_request("not the password"), "credentials",
         "Credentials could not be checked. The password did not match the container's header, "
         "or that header is damaged: if the password is right, keep the file as it is and "
         "restore the container from a backup.",
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a mount point of its own, and mount_point_ is updated here before
        // expect_refused reads it on the next line.
        Outcome outcome = run(mount_arguments(container), c.input);
        expect_refused(outcome, container, digest, c.code, c.message, c.status);
    }

    // A portable keyfile over the network is refused before any traffic (the
    // port is closed, so any attempt would report a network failure).
    mount_point_ = workertest::new_mount_point();
    // Two frames follow each other on standard input: the network sign-in first, then the keyfile
    // request. The refusal can only come once the second has been read.
    Outcome outcome =
        run({"mount-network", "127.0.0.1:9", "share", "box.xqm", mount_point_, dir_.file("a.sock")},
            testsupport::network_frame("user", "", "secret") +
                testsupport::keyfile_request(
                    3, testsupport::keyfile_payload(kPassword, std::string(32, 'k'))));
    // Here box.xqm names a file on the share, so there is no local container whose digest could be
    // compared.
    expect_refused(outcome, "", "", "unsupported",
                   "Portable keyfiles require local AES containers. Change credentials using a "
                   "verified encrypted copy.",
                   1);
}

TEST_F(ImageWorker, PlaintextImages) {
    // An unencrypted image needs no password; one whose size is not whole
    // sectors is refused once its guest was recognised.
    std::string image = dir_.file("plain.img");
    // 1000448 is 1954 whole sectors of 512 bytes, but not a whole number of 4096-byte blocks.
    ASSERT_NO_FATAL_FAILURE(make_fat_image(image, 1000448, dir_.path()));
    std::string ragged = dir_.file("ragged.img");
    // 1000100 is 1953 sectors and 164 bytes over. Using the same scratch directory again is
    // harmless, as the fixed seed writes the same files.
    ASSERT_NO_FATAL_FAILURE(make_fat_image(ragged, 1000100, dir_.path()));
    std::string digest = mounttest::file_digest(ragged);
    // This run must be checked before the next call of mount_arguments, which replaces
    // mount_point_.
    Outcome refused = run(mount_arguments(ragged), password_request(""));
    expect_refused(refused, ragged, digest, "unsupported",
                   "The container has an incomplete final sector.", 1);

    std::vector<std::string> arguments = mount_arguments(image);
    WorkerRun worker(dir_, kWorker, arguments, password_request(""));
    ASSERT_TRUE(worker.wait_mounted(mount_point_)) << worker.output() << worker.errors();
    // at() throws when there is no line, which fails the test instead of reading past the end of
    // the list.
    std::string result = lines(worker.output()).at(0);
    EXPECT_EQ(member(result, "cipher"), "Unencrypted");
    EXPECT_EQ(member(result, "plaintext"), "true");
    EXPECT_EQ(member(result, "experimentalWriteSupported"), "false");
    EXPECT_EQ(member(result, "newPasswordLimit"), "");
    EXPECT_EQ(member(result, "size"), "1000448");

    // 1000448 bytes are 244.25 blocks of 4096: the volume counts 245.
    struct statvfs figures {};
    ASSERT_EQ(statvfs(mount_point_.c_str(), &figures), 0);
    EXPECT_EQ(figures.f_blocks, 245u);
    // Compares length as well as content: the last block holds only 1024 bytes, so serving it
    // padded to 4096 would fail here.
    EXPECT_EQ(read_text(mount_point_ + "/disk.raw"), read_text(image));
    // Taking the mount away is what ends the worker, which must then leave with status 0.
    workertest::force_unmount(mount_point_);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.errors();
}

TEST_F(ImageWorker, ServesTheDecryptedImageReadOnly) {
    std::string container = copy("fat.xqm");
    std::string digest = mounttest::file_digest(container);
    std::vector<std::string> arguments = mount_arguments(container);
    std::string activity = arguments.back();
    WorkerRun worker(dir_, kWorker, arguments, password_request(kPassword));
    ASSERT_TRUE(worker.wait_mounted(mount_point_)) << worker.output() << worker.errors();

    std::vector<std::string> out = lines(worker.output());
    // Fatal, because the next line refers to out[0].
    ASSERT_EQ(out.size(), 1u);
    const std::string &result = out[0];
    EXPECT_EQ(member(result, "event"), "result");
    EXPECT_EQ(member(result, "cipher"), "AES-256-XTS");
    EXPECT_EQ(member(result, "filesystemType"), "fat");
    EXPECT_EQ(member(result, "size"), std::to_string(kFatSize));
    EXPECT_EQ(member(result, "plaintext"), "false");
    std::vector<std::string> keys = workertest::keys(result);
    // No filesystem process stands behind this volume.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "filesystemPID"), 0) << result;
    // The keys are compared in the order of the line, so adding a field after memoryLocked means
    // changing this test.
    EXPECT_EQ(keys.back(), "memoryLocked");

    // The tree: a private directory holding the image alone.
    struct stat st {};
    ASSERT_EQ(stat(mount_point_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits too, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::string raw = mount_point_ + "/disk.raw";
    ASSERT_EQ(stat(raw.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kFatSize);
    // st_blocks counts units of 512 bytes whatever the block size, here 81920. The file must
    // report itself as fully allocated, without holes.
    EXPECT_EQ(static_cast<uint64_t>(st.st_blocks), kFatSize / 512);
    EXPECT_EQ(directory_names(mount_point_), std::vector<std::string>{"disk.raw"});
    EXPECT_NE(stat((mount_point_ + "/other").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    // Must succeed while the volume is mounted; otherwise the check after the worker's exit that
    // the socket is gone would prove nothing.
    ASSERT_EQ(lstat(activity.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // Reads: the whole image equals the one that was encrypted; at the end
    // nothing, across it the remainder.
    EXPECT_EQ(mounttest::file_digest(raw), mounttest::file_digest(bases_->file("fat.img")));
    int fd = open(raw.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, static_cast<off_t>(kFatSize)), 0);
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, static_cast<off_t>(kFatSize + 8192)), 0);
    // The buffer has room for 4096 bytes but only 100 remain, so the read must come back short and
    // not fail.
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, static_cast<off_t>(kFatSize - 100)), 100);
    close(fd);

    // Writes: every open for writing is refused as a read-only volume's.
    for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC}) {
        SCOPED_TRACE(flags);
        // Cleared so that an EROFS found below comes from this open and not from an earlier call.
        errno = 0;
        EXPECT_LT(open(raw.c_str(), flags | O_CLOEXEC), 0);
        EXPECT_EQ(errno, EROFS);
    }
    errno = 0;
    EXPECT_LT(open((mount_point_ + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
    EXPECT_EQ(errno, EROFS);

    // The volume's figures.
    struct statvfs figures {};
    ASSERT_EQ(statvfs(mount_point_.c_str(), &figures), 0);
    EXPECT_EQ(figures.f_bsize, 4096u);
    EXPECT_EQ(figures.f_frsize, 4096u);
    EXPECT_EQ(figures.f_blocks, kFatSize / 4096);
    EXPECT_EQ(figures.f_bfree, 0u);
    EXPECT_EQ(figures.f_bavail, 0u);
    // Two files agree with the tree checked above: the root directory and disk.raw.
    EXPECT_EQ(figures.f_files, 2u);
    EXPECT_EQ(figures.f_ffree, 0u);
    EXPECT_EQ(figures.f_namemax, 255u);
    EXPECT_NE(figures.f_flag & ST_RDONLY, 0u);

    // The guest driver on top: the files put in before encryption.
    {
        // The inner scope makes sure the guest driver is gone before the worker's mount is taken
        // away below; while it runs it reads from disk.raw.
        GuestMount guest(dir_.file("guest"));
        ASSERT_NO_FATAL_FAILURE(tool(
            {mounttest::filesystem_program("quorlin-fat-filesystem"), "guest", raw, guest.path()}));
        ASSERT_TRUE(mounttest::is_mounted(guest.path()));
        std::vector<std::string> names = directory_names(guest.path());
        // Looks for the two names only, so other entries the driver may list do not matter.
        EXPECT_NE(std::find(names.begin(), names.end(), "hello.txt"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "data.bin"), names.end());
        EXPECT_EQ(read_text(guest.file("hello.txt")), kGreeting);
        EXPECT_EQ(read_text(guest.file("data.bin")), read_text(bases_->file("data.bin")));
        EXPECT_EQ(guest.unmount(), 0);
    }

    workertest::force_unmount(mount_point_);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.errors();
    // Counted after the exit, when nothing more can be added to the output.
    EXPECT_EQ(lines(worker.output()).size(), 1u) << "no line after the result";
    EXPECT_NE(lstat(activity.c_str(), &st), 0) << "the activity socket was left";
    EXPECT_NE(lstat(mount_point_.c_str(), &st), 0) << "the mount point was left";
    // The digest was taken before the mount, so this shows that neither serving nor the guest
    // driver wrote to the container.
    EXPECT_EQ(mounttest::file_digest(container), digest);
}

TEST_F(ImageWorker, ApfsVolumeForItsGuestDriver) {
    // Both tools are needed: mkapfs for the base container made in SetUpTestSuite, fsapfsmount to
    // read the volume.
    if (!have("/usr/sbin/mkapfs") || !have("/usr/bin/fsapfsmount")) {
        GTEST_SKIP() << "mkapfs or fsapfsmount is not installed";
    }
    std::string container = copy("apfs.xqm");
    std::vector<std::string> arguments = mount_arguments(container);
    WorkerRun worker(dir_, kWorker, arguments, password_request(kPassword));
    ASSERT_TRUE(worker.wait_mounted(mount_point_)) << worker.output() << worker.errors();
    EXPECT_EQ(member(lines(worker.output()).at(0), "filesystemType"), "apfs");
    {
        GuestMount guest(dir_.file("guest"));
        ASSERT_NO_FATAL_FAILURE(
            tool({"/usr/bin/fsapfsmount", mount_point_ + "/disk.raw", guest.path()}));
        ASSERT_TRUE(mounttest::is_mounted(guest.path()));
        // mkapfs makes an empty volume: it lists, with nothing in it.
        EXPECT_TRUE(directory_names(guest.path()).empty());
        EXPECT_EQ(guest.unmount(), 0);
    }
    workertest::force_unmount(mount_point_);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.errors();
}

TEST_F(ImageWorker, PartitionsAreServedAsFilesOfTheirOwn) {
    // An MBR with two FAT partitions, unencrypted: each data partition is a
    // file beside disk.raw, a window of the image.
    std::string image = dir_.file("mbr.img");
    ASSERT_NO_FATAL_FAILURE(make_sparse(image, 40u << 20));
    // sfdisk starts the first partition at sector 2048. 16 MiB are 32768 sectors, so the second
    // starts at 2048 + 32768 = 34816 and ends at sector 67584, or 33 MiB. The offsets below depend
    // on this layout. The image's path goes into the shell command unquoted, so it must hold no
    // spaces.
    ASSERT_EQ(mounttest::run_tool({"/bin/sh", "-c",
                                   "printf 'label: dos\\n,16M,c\\n,16M,c\\n' | "
                                   "/usr/sbin/sfdisk -q " +
                                       image}),
              0);
    // --offset counts sectors, but the size at the end counts blocks of 1024 bytes: 16384 of them
    // are the partition's 16 MiB.
    ASSERT_NO_FATAL_FAILURE(
        tool({"/usr/sbin/mkfs.fat", "--offset", "2048", "-n", "ONE", image, "16384"}));
    ASSERT_NO_FATAL_FAILURE(
        tool({"/usr/sbin/mkfs.fat", "--offset", "34816", "-n", "TWO", image, "16384"}));
    WorkerRun worker(dir_, kWorker, mount_arguments(image), password_request(""));
    ASSERT_TRUE(worker.wait_mounted(mount_point_)) << worker.output() << worker.errors();
    EXPECT_EQ(directory_names(mount_point_),
              (std::vector<std::string>{"disk.raw", "volume-1.raw", "volume-2.raw"}));
    std::string second = mount_point_ + "/volume-2.raw";
    struct stat st {};
    ASSERT_EQ(stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_size, 16 << 20);
    std::string whole = read_text(image);
    // The two volumes differ at least in their labels, so a window placed over the first partition
    // would fail this comparison.
    EXPECT_EQ(read_text(second), whole.substr(34816 * 512, 16 << 20));
    int fd = open(second.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[512];
    // The image itself goes on for another 7 MiB after this partition, so the read gives 0 only if
    // the window has an end of its own.
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 16 << 20), 0);
    close(fd);
    // Numbers run from 1 to the number of partitions; the names just outside that range must not
    // exist.
    EXPECT_NE(stat((mount_point_ + "/volume-3.raw").c_str(), &st), 0);
    EXPECT_NE(stat((mount_point_ + "/volume-0.raw").c_str(), &st), 0);
    workertest::force_unmount(mount_point_);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.errors();
}

// True while the process waits in a write(2) to its standard output.
bool writing_to_standard_output(pid_t pid) {
    // The file begins with the number of the system call the process is blocked in, then its
    // arguments in hexadecimal. On x86-64 write is number 1, and 0x1 is the descriptor; other
    // architectures number it differently. The space at the end of the prefix keeps descriptors
    // such as 0x10 from matching. A process that is not blocked has no such prefix.
    return read_text("/proc/" + std::to_string(pid) + "/syscall").rfind("1 0x1 ", 0) == 0;
}

TEST_F(ImageWorker, JournalAppearingAfterTheResultLineStopsTheMount) {
    // The worker's standard output is a pipe filled to the brim, so that its
    // result line blocks in the write; the journal is made while it waits,
    // after every earlier check passed.
    std::string container = copy("fat.xqm");
    std::vector<std::string> arguments = mount_arguments(container);
    int out[2], in[2];
    // Close-on-exec keeps the original pipe ends out of the worker; the copies that dup2 makes on
    // descriptors 0 and 1 do not carry the flag.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int capacity = fcntl(out[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    std::string filler(static_cast<size_t>(capacity), 'f');
    // Exactly the pipe's capacity: this write returns although nobody reads yet, and the worker's
    // first byte after it has to wait.
    ASSERT_EQ(write(out[1], filler.data(), filler.size()), capacity);

    std::string program = testsupport::program(kWorker);
    std::string errors = dir_.file("journal.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The pointers lead into `program` and `arguments`, so neither may change before posix_spawn
    // has run.
    std::vector<char *> argv{program.data()};
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    char path_entry[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    // The worker sees this list in place of the test's own environment, so PATH is its only
    // variable.
    char *envp[] = {path_entry, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // The test must not keep a write end open, or the read loop below would never reach the end of
    // the pipe.
    close(out[1]);
    std::string request = password_request(kPassword);
    ASSERT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Closing gives the worker its end of input, by which it can tell that no byte follows the
    // request.
    close(in[1]);

    // The result is only kept here and asserted after waitpid. Stopping now would leave the worker
    // behind, blocked on a full pipe.
    bool blocked = mounttest::wait_for([&] { return writing_to_standard_output(pid); },
                                       std::chrono::seconds(60));
    // Has to exist before the first read below, since that read makes room in the pipe and lets
    // the worker go on.
    write_text(container + ".quorlin-journal", "journal");
    std::string output;
    char chunk[65536];
    ssize_t n;
    // Ends when the worker exits and the last write end closes, so `output` then holds the filler
    // and all that the worker wrote.
    while ((n = read(out[0], chunk, sizeof chunk)) > 0) {
        output.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(blocked) << "the worker never wrote its result line";

    // The filler went into the pipe first, so the worker's own output starts right after it.
    std::vector<std::string> out_lines = lines(output.substr(filler.size()));
    // The result line had already been handed to write, so it still comes out; the error must
    // follow it as a second line.
    ASSERT_EQ(out_lines.size(), 2u) << output.substr(filler.size()) << read_text(errors);
    EXPECT_EQ(member(out_lines[0], "event"), "result");
    EXPECT_EQ(out_lines[1],
              "{\"version\":1,\"event\":\"error\",\"code\":\"recovery\",\"message\":\"Conversion "
              "state changed. Mounting was stopped.\"}");
    // WEXITSTATUS has a meaning only for a process that exited by itself, so a death by signal has
    // to be ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    struct stat st;
    EXPECT_NE(lstat(mount_point_.c_str(), &st), 0) << "the volume must never be mounted";
}

}  // namespace
