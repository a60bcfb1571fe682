// "image" through the real engine on loop devices: a FAT stick captured into a
// container whose export equals the device, mounts refused while the engine
// holds its claim, and the refusals of busy or foreign devices and bad requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "testsupport/credential_request.h"
#include "testsupport/loop_device.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using testsupport::last_line;

using testsupport::LoopDevice;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::rekey_request;

// Runs the quorlin-engine program as a child process on a loop device and judges it from outside,
// by its exit code, its JSON lines and the files it leaves. Before each test the fixture formats a
// fresh backing file, attaches it and prepares a private output folder; the test then passes the
// device path together with the kernel's sequence number for that disk. Two tests step in from the
// output callback while the engine is imaging, to probe the device or to send a signal. The others
// check refusals, where the complete output must be one exact error line and the folder must stay
// as it was.
constexpr uint64_t kDiskSize = 8u << 20;
constexpr char kPassword[] = "stick password";

ProcessResult engine(const std::vector<std::string> &args, const std::string &input,
                     ProcessOptions options = {}) {
    return testsupport::run_program("quorlin-engine", args, input, options);
}

// A file that cannot be opened gives an empty string rather than an error, so a caller has to
// check a size or an exit code before it trusts a comparison.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Ends with the newline because refusals are compared with the whole output, which also proves
// that no progress line came first. The message is pasted in without escaping, so it must already
// be valid inside a JSON string.
std::string error_line(const std::string &code, const std::string &message) {
    return "{\"version\":1,\"event\":\"error\",\"code\":\"" + code + "\",\"message\":\"" + message +
           "\"}\n";
}

// O_EXCL makes a leftover file of the same name a failure, and ftruncate gives a sparse file that
// reads as zeros. The function returns void because the ASSERT macros need that.
void make_file(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

// An 8 MiB FAT stick with random bytes in its free data area, so that the
// comparison covers more than zeros.
void make_stick(const std::string &path) {
    // The file gets its size first: mkfs.fat is given no block count and takes the size from the
    // existing file.
    make_file(path, kDiskSize);
    auto made = testsupport::run_process({"/usr/sbin/mkfs.fat", "-n", "STICK", path});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The fixed seed gives the same bytes in each run, so a failing comparison can be repeated.
    std::mt19937 generator(11);
    std::string noise(1u << 20, '\0');
    for (char &c : noise) {
        c = static_cast<char>(generator());
    }
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The noise covers the bytes from 5 MiB up to 6 MiB of the 8 MiB disk, well behind the FAT
    // tables and the root directory, so the disk is still recognised as FAT.
    ASSERT_EQ(pwrite(fd, noise.data(), noise.size(), 5 << 20), static_cast<ssize_t>(noise.size()));
    close(fd);
}

// A mount of the disk as ext4: EBUSY while someone holds it exclusively,
// otherwise EINVAL (the disk holds FAT, so the mount can never succeed).
int ext4_mount_error(const std::string &device, const std::string &mount_point) {
    // An unexpected success is undone at once, so the probe itself never keeps the device busy,
    // and 0 then differs from both expected errors.
    if (mount(device.c_str(), mount_point.c_str(), "ext4", MS_RDONLY, nullptr) == 0) {
        umount2(mount_point.c_str(), MNT_DETACH);
        return 0;
    }
    return errno;
}

class EngineImage : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty string means that loop devices work here. Skipping inside SetUp also keeps the
        // test body from running, so the bodies may use disk_ without a null check.
        std::string why = testsupport::loop_devices_unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        backing_ = store_.file("stick.img");
        make_stick(backing_);
        disk_ = LoopDevice::attach(backing_, &why);
        ASSERT_NE(disk_, nullptr) << why;
        // The kernel gives a new sequence number to each disk it sets up, so the number tells this
        // attachment from a later one under the same device name.
        identity_ = std::to_string(disk_->diskseq());
        // The engine refuses an output folder that is not private, as the case with /tmp below
        // shows.
        ASSERT_EQ(chmod(out_.path().c_str(), 0700), 0);
        // This is only a path. The file must not exist yet, because an existing output is refused.
        output_ = out_.file("stick.xqm");
    }

    // Lists everything in the output folder, so a forgotten temporary file shows up as well. The
    // order is unspecified, which does not matter while the tests expect at most one name.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(out_.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    testsupport::TempDir store_;
    testsupport::TempDir out_;
    std::string backing_;
    std::string output_;
    std::string identity_;
    // Declared last and so destroyed first: the device is released before the folder with its
    // backing file goes away.
    std::unique_ptr<LoopDevice> disk_;
};

TEST_F(EngineImage, CapturesTheDeviceAndRefusesMountsMeanwhile) {
    testsupport::TempDir mount_point;
    // Where the kernel cannot mount ext4 the mount probes are left out, and the exclusive open
    // alone has to prove the claim.
    bool mounts = testsupport::kernel_mounts("ext4");
    if (mounts) {
        // This is the baseline. Only because the free device gives EINVAL does EBUSY during the
        // run point to the engine's claim.
        ASSERT_EQ(ext4_mount_error(disk_->path(), mount_point.path()), EINVAL);
    }

    // While the engine copies, it is stopped and the device is tried.
    bool tried = false;
    int mount_error = 0;
    int exclusive_error = 0;
    ProcessOptions options;
    options.on_output = [&](int pid, const std::string &out) {
        // The callback may come many times, so the probe waits for the first imaging line and then
        // runs once.
        if (tried || !has(out, "\"phase\":\"imaging\"")) {
            return;
        }
        tried = true;
        // A stopped engine cannot finish and release the device between the probes. Every path
        // from here must reach SIGCONT, or the run would hang until its time-out.
        kill(pid, SIGSTOP);
        if (mounts) {
            mount_error = ext4_mount_error(disk_->path(), mount_point.path());
        }
        // On a block device Linux accepts O_EXCL without O_CREAT and fails with EBUSY while the
        // device is mounted or held exclusively.
        int fd = open(disk_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        exclusive_error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            close(fd);
        }
        kill(pid, SIGCONT);
    };
    // The current password is empty because the source is a plain device; only the new container
    // gets one. The 9 selects the cipher that the result line names as AES-256-XTS.
    ProcessResult imaged = engine({"image", disk_->path(), output_, "9", identity_},
                                  rekey_request("", kPassword), options);
    std::string line = last_line(imaged.out);
    ASSERT_EQ(imaged.exit_code, 0) << imaged.out << imaged.err;
    // Tells a probe that never ran from one that found the device free, since both leave
    // exclusive_error at 0.
    EXPECT_TRUE(tried);
    if (mounts) {
        EXPECT_EQ(mount_error, EBUSY);
    }
    EXPECT_EQ(exclusive_error, EBUSY);
    EXPECT_TRUE(has(line,
                    "{\"version\":1,\"event\":\"result\",\"format\":\"Quorlin compressed\","
                    "\"cipher\":\"AES-256-XTS\","))
        << line;
    EXPECT_TRUE(has(line, "\"filesystemType\":\"fat\",")) << line;
    EXPECT_TRUE(has(line, "\"compression\":\"off\",")) << line;
    EXPECT_TRUE(has(line, ",\"size\":" + std::to_string(kDiskSize) + ",\"verified\":true,"))
        << line;
    EXPECT_TRUE(has(line, "\"plaintext\":false,")) << line;

    // Progress: the two passes fill the first quarter, the encryption the rest.
    std::istringstream lines(imaged.out);
    std::string progress;
    // Starts below zero so that a first fraction of 0 passes the comparison.
    double last = -1;
    bool after_imaging = false;
    int imaging_lines = 0;
    while (std::getline(lines, progress)) {
        size_t at = progress.find("\"fraction\":");
        if (!has(progress, "\"event\":\"progress\"") || at == std::string::npos) {
            continue;
        }
        // The searched text "fraction": with its quotes and colon is 11 characters long, so the
        // number starts at at + 11; stod stops at the comma or brace behind it.
        double fraction = std::stod(progress.substr(at + 11));
        // Equal neighbours are allowed, since a phase may report the same rounded value twice.
        EXPECT_GE(fraction, last) << progress;
        last = fraction;
        if (has(progress, "\"phase\":\"imaging\"")) {
            // Once another phase has reported, imaging must not come back. The value 0.25 itself
            // is valid on both sides of the change.
            EXPECT_FALSE(after_imaging) << progress;
            EXPECT_LE(fraction, 0.25) << progress;
            ++imaging_lines;
        } else {
            after_imaging = true;
            EXPECT_GE(fraction, 0.25) << progress;
        }
    }
    EXPECT_GT(imaging_lines, 10);

    // The claim ended with the run.
    if (mounts) {
        // EINVAL again shows two things: the device is free, and it still does not hold ext4.
        EXPECT_EQ(ext4_mount_error(disk_->path(), mount_point.path()), EINVAL);
    }

    // The container holds exactly the device's bytes.
    std::string exported = store_.file("export.raw");
    ProcessResult export_run =
        engine({"export", output_, exported}, testsupport::password_request(kPassword));
    ASSERT_EQ(export_run.exit_code, 0) << export_run.out;
    std::string device_bytes = read_file(backing_);
    ASSERT_EQ(device_bytes.size(), kDiskSize);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(read_file(exported) == device_bytes);
    // The export went to the other folder, so the container must be the only entry here.
    EXPECT_EQ(entries(), std::vector<std::string>{"stick.xqm"});
}

TEST_F(EngineImage, SigtermCancelsAndLeavesNothing) {
    bool sent = false;
    ProcessOptions options;
    options.on_output = [&](int pid, const std::string &out) {
        // The flag keeps later output from sending a second signal while the engine is already
        // cleaning up.
        if (!sent && has(out, "\"phase\":\"imaging\"")) {
            sent = true;
            kill(pid, SIGTERM);
        }
    };
    ProcessResult result = engine({"image", disk_->path(), output_, "9", identity_},
                                  rekey_request("", kPassword), options);
    EXPECT_TRUE(sent);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    // Progress lines come before the error here, so only the last line is compared; the newline is
    // put back because error_line ends with one.
    EXPECT_EQ(
        last_line(result.out) + "\n",
        error_line("cancelled", "Device imaging cancelled. The source was opened read-only."));
    EXPECT_TRUE(entries().empty());
    // An exclusive open succeeds only when the ended engine no longer holds the device.
    int fd = open(disk_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
        close(fd);
    }
}

TEST_F(EngineImage, AMountedDeviceIsBusy) {
    // A second disk is needed because the fixture's FAT stick cannot be mounted as ext4.
    testsupport::TempDir store;
    std::string backing = store.file("ext4.img");
    make_file(backing, kDiskSize);
    // With -F mkfs.ext4 accepts a regular file without asking for confirmation.
    auto made = testsupport::run_process({"/usr/sbin/mkfs.ext4", "-q", "-F", backing});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string why;
    auto mounted = LoopDevice::attach(backing, &why);
    ASSERT_NE(mounted, nullptr) << why;
    testsupport::TempDir mount_point;
    if (mount(mounted->path().c_str(), mount_point.path().c_str(), "ext4", MS_RDONLY, nullptr) !=
        0) {
        GTEST_SKIP() << "cannot mount ext4 here: " << std::strerror(errno);
    }
    // Declared after the device and the mount point, so it is destroyed before them: the unmount
    // comes first even when an assertion leaves the test early.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point.path()};
    ProcessResult result =
        engine({"image", mounted->path(), output_, "9", std::to_string(mounted->diskseq())},
               rekey_request("", kPassword));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, error_line("deviceBusy",
                                     "The source device is busy. Close "
                                     "applications using it and try again."));
    EXPECT_TRUE(entries().empty());
}

TEST_F(EngineImage, RefusesOtherDevicesAndBadRequests) {
    const std::string not_finished =
        "Device imaging could not finish. The source was opened read-only. Keep any completed "
        "output and verify it before use.";
    const std::string request = rekey_request("", kPassword);
    std::string existing = out_.file("taken.xqm");
    std::ofstream(existing) << "keep me";
    // A well-formed number that belongs to another disk: if the stick has 41, the engine is told
    // 42.
    std::string other_identity = std::to_string(disk_->diskseq() + 1);

    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string line;
    };
    // The cases share one device and mostly one output path, so a case that left a file behind
    // would turn later ones into destinationExists. The path through ".." and the bare name both
    // denote the real stick, yet their spelling is refused. An identity of 0 or with a sign is a
    // usage error, unlike a wrong but valid one. "fast" alone is an unexpected argument because
    // compression and chunk size come as a pair.
    std::vector<Case> cases = {
        {{"image", disk_->path(), output_, "9", other_identity},
         request,
         error_line("sourceChanged",
                    "The source device changed during imaging. No verified "
                    "container was published.")},
        {{"image", "/dev/nosuchdisk9", output_, "9", identity_},
         request,
         error_line("io", not_finished)},
        {{"image", "/dev/../dev/" + disk_->name(), output_, "9", identity_},
         request,
         error_line("io", not_finished)},
        {{"image", disk_->name(), output_, "9", identity_},
         request,
         error_line("io", not_finished)},
        {{"image", disk_->path(), "stick.xqm", "9", identity_},
         request,
         error_line("io", not_finished)},
        {{"image", disk_->path(), "/tmp/bv-image-not-private.xqm", "9", identity_},
         request,
         error_line("io",
                    "Device imaging was not authorized. Choose an accessible device and a "
                    "private local output folder.")},
        {{"image", disk_->path(), existing, "9", identity_},
         request,
         error_line("destinationExists",
                    "Choose a new output file. Existing files are never replaced.")},
        {{"image", disk_->path(), output_, "9", identity_},
         rekey_request("current", kPassword),
         error_line("usage", "Device imaging takes only a new password.")},
        {{"image", disk_->path(), output_, "9", "0"},
         request,
         error_line("usage", "Invalid device identity.")},
        {{"image", disk_->path(), output_, "9", "-" + identity_},
         request,
         error_line("usage", "Invalid device identity.")},
        {{"image", disk_->path(), output_, "255", identity_},
         request,
         error_line("usage", "Choose an available output algorithm.")},
        {{"image", disk_->path(), output_, "9"},
         request,
         error_line("usage", "Missing arguments.")},
        {{"image", disk_->path(), output_, "9", identity_, "fast"},
         request,
         error_line("usage", "Unexpected arguments.")},
        {{"image", disk_->path(), output_, "9", identity_, "fast", "8192"},
         request,
         error_line("usage", "Compression chunk size must be 4096, 16384 or 65536.")},
    };

    // A disk that is no imaging candidate (internal, virtual): the design's
    // text for -45 speaks of storage.
    bv_device_scope scope = bv_device_scope_system(true);
    // Looks for one such disk in this machine; where there is none, the case is left out.
    for (const auto &entry : std::filesystem::directory_iterator("/sys/class/block")) {
        std::string name = entry.path().filename().string();
        bv_block_device device;
        if (name.rfind("loop", 0) == 0 || bv_disk_is_partition(&scope, name.c_str()) ||
            bv_describe_disk(&scope, name.c_str(), &device) != -45) {
            continue;
        }
        std::ifstream seq(entry.path() / "diskseq");
        uint64_t identity = 0;
        // A disk without a readable, nonzero sequence number is passed over, since the engine
        // would refuse identity 0 before it judged the disk.
        if (!(seq >> identity) || identity == 0) {
            continue;
        }
        cases.push_back({{"image", "/dev/" + name, output_, "9", std::to_string(identity)},
                         request,
                         error_line("io",
                                    "This storage does not support the required reservation "
                                    "or durability guarantees. Choose another local disk.")});
        break;
    }

    for (const Case &c : cases) {
        ProcessResult result = engine(c.args, c.input);
        EXPECT_EQ(result.exit_code, 1) << c.args[1] << " " << c.args[2];
        EXPECT_EQ(result.out, c.line) << c.args[1] << " " << c.args[2];
    }
    EXPECT_EQ(read_file(existing), "keep me");
    EXPECT_EQ(entries(), std::vector<std::string>{"taken.xqm"});
    struct stat status;
    // lstat does not follow links, so even a dangling symbolic link under that name would count as
    // something left behind.
    EXPECT_NE(lstat("/tmp/bv-image-not-private.xqm", &status), 0);
    // Nothing kept the device.
    int fd = open(disk_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
        close(fd);
    }
}

}  // namespace
