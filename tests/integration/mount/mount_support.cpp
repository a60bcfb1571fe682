// Mount test helpers: scratch space, images, mount table, process runs.
#include "mount_support.h"

#include "bridge/bridge.h"
#include "fsruntime/raw_device.h"
#include "platform/spawn_fds.h"
#include "platform/unique_fd.h"
#include "runtime/activity.h"
#include "runtime/runtime.h"
#include "testsupport/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace mounttest {

namespace {

// Skips the whole binary (status 77) when FUSE mounts cannot work here.
class FuseAvailable : public ::testing::Environment {
  public:
    // Runs once before the first test, since gtest sets up global environments ahead of the tests.
    // The open of /dev/fuse is a real probe: the node can exist and still refuse to open, for
    // example in a container without that device allowed.
    void SetUp() override {
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0 || geteuid() != 0 || access("/usr/bin/fusermount3", X_OK) != 0) {
            std::fprintf(stderr, "skipped: no usable /dev/fuse, fusermount3 or superuser\n");
            // Leaving from here ends the process before a test has run, so nothing is reported as
            // passed or failed.
            std::exit(77);
        }
        close(fd);
        // Filesystem processes whose worker was killed become our children,
        // so that every test can reap what it started.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
};

::testing::Environment *const kFuseAvailable =
    ::testing::AddGlobalTestEnvironment(new FuseAvailable);

// -1 on a signal, -2 while still running after `limit`.
int wait_status(pid_t pid, std::chrono::milliseconds limit) {
    // The limit is looked at only after a waitpid, so even a limit of zero polls once and still
    // collects a child that has already ended.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // waitpid fails when `pid` is not our child or was already reaped. That gives the same -1
        // as a death by signal, so callers in device mode cannot learn a filesystem process's
        // status this way; wait_filesystem_exit reads the report pipe for it.
        if (done < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Starts the program with a bare environment and its standard error appended to the log. Returns
// the pid, or -1 when a file could not be opened or the spawn failed. The caller keeps its own
// bridge descriptors and has to close them.
pid_t spawn_filesystem(const std::vector<std::string> &arguments, const bv_bridge_ends *bridge,
                       const std::string &log_path) {
    bv_unique_fd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    bv_unique_fd output(open("/dev/null", O_WRONLY | O_CLOEXEC));
    bv_unique_fd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    static_assert(kFilesystemBridgeDescriptors.send == 3 &&
                  kFilesystemBridgeDescriptors.receive == 4);
    // The position in this array is the descriptor number in the child: 0 to 2 are the standard
    // streams, 3 and 4 the bridge's send and receive ends, which the assertion above pins. Without
    // a bridge only the first three are passed on, so the -1 entries are not used.
    const int descriptors[] = {input.get(), output.get(), log.get(),
                               bridge != nullptr ? bridge->send : -1,
                               bridge != nullptr ? bridge->receive : -1};
    std::vector<const char *> argv;
    for (const std::string &argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    const char *const envp[] = {"LANG=C", nullptr};
    pid_t pid = -1;
    if (!input || !output || !log ||
        bv_spawn_with_descriptors(argv[0], argv.data(), envp, descriptors,
                                  bridge != nullptr ? 5 : 3, &pid) != 0) {
        pid = -1;
    }
    return pid;
}

// The forked worker: raw image as the device, the filesystem process as its
// child, both serving phases, then exit with the magnitude of the final
// status. Reports the child's pid on `report_fd`. With a `user`, the worker
// and so its child run as that user.
[[noreturn]] void run_worker(const std::string &image, bool read_only,
                             const std::function<int(bv_device *)> &open_device, uid_t user,
                             std::vector<std::string> arguments, const std::string &log_path,
                             int report_fd) {
    // The order matters: groups and group id go first, because after setuid the process no longer
    // has the privilege to change them. The exit codes from 100 to 106 in this function each name
    // the stage that failed, and wait_worker_exit hands them to the test.
    if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
        _exit(106);
    }
    bv_device device{};
    bv_raw_state raw{};
    // A test's own `open_device` takes the place of the raw open altogether, and `read_only` then
    // has no effect: the function decides how the image is opened.
    if (open_device ? open_device(&device) != 0
                    : bv_raw_open(&device, &raw, image.c_str(), read_only ? 0 : 1) != 0) {
        _exit(100);
    }
    bv_bridge_ends bridge;
    bv_bridge_ends filesystem_bridge;
    if (bv_bridge_connect(&bridge, &filesystem_bridge) != 0) {
        _exit(101);
    }
    // getpid() is taken after the fork, so the last argument is the pid of the filesystem
    // process's parent, this worker, and not the pid of the test.
    arguments.push_back(std::to_string(getpid()));
    pid_t child = spawn_filesystem(arguments, &filesystem_bridge, log_path);
    // The worker must not keep its copy of the child's ends: with them open here, the child's
    // death would not show as a closed bridge and serving could wait forever.
    bv_bridge_close(&filesystem_bridge);
    (void)!write(report_fd, &child, sizeof child);
    if (child < 0) {
        _exit(102);
    }
    int status = 0;
    // The first phase has to return 1, which means the ready message arrived; `status` then tells
    // a successful mount (0) from a refusal (negative). A child that ends before it is ready comes
    // out as exit 103.
    int result = bv_device_serve(&device, bridge, &status, BV_PHASE_UNTIL_READY);
    if (result != 1) {
        _exit(103);
    }
    if (status != 0) {
        // A refusal: the bridge is closed without answering the ready, and
        // the reported status becomes this worker's exit status.
        bv_bridge_close(&bridge);
        int child_status = 0;
        int exit_code = -1;
        // The child is reaped before its status is reported, and the report stays -1 if a signal
        // ended it. This is the second message on the pipe, after the pid; wait_filesystem_exit
        // reads it.
        if (waitpid(child, &child_status, 0) == child && WIFEXITED(child_status)) {
            exit_code = WEXITSTATUS(child_status);
        }
        (void)!write(report_fd, &exit_code, sizeof exit_code);
        // The status is negative, so a refusal of -37 ends this worker with 37, the value the test
        // of a dirty volume expects.
        _exit(-status);
    }
    // A reply of zero bytes is the answer to the ready message. It goes out only on the path where
    // the status was 0, and must precede the second phase, in which the worker serves until the
    // volume ends.
    uint8_t zero[kBridgeReplySize] = {};
    if (bv_transfer(bridge.send, 1, zero, sizeof zero) != 0) {
        _exit(104);
    }
    result = bv_device_serve(&device, bridge, &status, BV_PHASE_AFTER_READY);
    // The filesystem process is this worker's child: its exit status goes
    // to the test through the report pipe.
    int child_status = 0;
    int exit_code = -1;
    if (waitpid(child, &child_status, 0) == child && WIFEXITED(child_status)) {
        exit_code = WEXITSTATUS(child_status);
    }
    (void)!write(report_fd, &exit_code, sizeof exit_code);
    _exit(result != 0 ? 105 : -status);
}

// The mount table's lines, each with its mount point.
std::vector<std::pair<std::string, std::string>> mount_table() {
    // In mountinfo the fifth field is the mount point, and the per-mount options follow it, which
    // is why tests can look for " POINT ro,nosuid,..." in the line. The kernel writes a space in a
    // path as \040 and it is kept so here; paths compared with these entries must not contain such
    // characters.
    std::vector<std::pair<std::string, std::string>> entries;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        entries.emplace_back(point, line);
    }
    return entries;
}

}  // namespace

ScratchDir::ScratchDir() {
    // /dev/shm is normally a tmpfs, so the images then live in memory; /tmp serves where it is
    // missing or not writable.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/bv-mount-XXXXXX";
    // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards. The
    // directory is created with mode 0700.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // A program that mounted where a test expected a refusal leaves its
    // mount behind when the test fails: detach whatever is still mounted
    // below the scratch space before removing it.
    std::vector<std::string> mounted;
    for (const auto &[point, line] : mount_table()) {
        // The added slash limits the match to paths below this directory; another directory whose
        // name merely begins with the same text is left alone.
        if (point.starts_with(path_ + "/")) {
            mounted.push_back(point);
        }
    }
    // Walks the table backwards so that a mount made inside another one is detached before the one
    // that holds it. MNT_DETACH works on a busy mount too, where a plain unmount would fail and
    // remove_all would then descend into the volume.
    for (auto point = mounted.rbegin(); point != mounted.rend(); ++point) {
        umount2(point->c_str(), MNT_DETACH);
    }
    // The overload with an error code does not throw on a failed removal, which would end the
    // program from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Runs a program to its end, for at most two minutes, and returns its exit code. `output` may be
// null; otherwise it receives standard output followed by standard error, not interleaved as they
// were written. Callers that parse the text ask for standard output only, so that messages do not
// mix with it.
int run_tool(const std::vector<std::string> &argv, std::string *output, bool standard_output_only) {
    testsupport::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(120000);
    testsupport::ProcessResult result = testsupport::run_process(argv, options);
    if (output != nullptr) {
        *output = standard_output_only ? result.out : result.out + result.err;
    }
    return result.exit_code;
}

// Starts a program and returns at once with its pid, or -1; the caller has to wait for it. The
// arguments are taken by value because posix_spawn wants writable strings. It does not search
// PATH, so the first argument must be a path; the PATH below is for the program itself.
pid_t spawn_program(std::vector<std::string> arguments, bool keep_errors) {
    std::vector<char *> argv;
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!keep_errors) {
        // With `keep_errors` no action is added, and the program inherits the test's standard
        // error.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char *envp[] = {path, nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and the pid is unspecified
    // after a failure, hence the explicit -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The assertions return from this function alone, so a caller that needs the image wraps the call
// in ASSERT_NO_FATAL_FAILURE. An existing file is emptied first and none of its old content
// remains.
void make_image(const std::string &path, int megabytes, const std::vector<std::string> &options) {
    { std::ofstream create(path, std::ios::binary); }
    // Shifting by 20 turns megabytes into bytes: 64 becomes 67108864. The file is sparse, so only
    // what mkfs and the mount write takes up space.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(megabytes) << 20), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::vector<std::string> argv = {"/sbin/mkfs.ext4", "-q", "-F"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    std::string output;
    ASSERT_EQ(run_tool(argv, &output), 0) << output;
}

// Reads the names straight from the image, without a mount. A failed run is not reported: it
// yields whatever lines were printed, normally an empty set. The entries "." and ".." are part of
// the result.
std::set<std::string> debugfs_names(const std::string &image, const std::string &folder) {
    std::string output;
    run_tool({"/sbin/debugfs", "-R", "ls -p " + folder, image}, &output, true);
    std::set<std::string> names;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // "/INODE/MODE/UID/GID/NAME/SIZE/"
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '/');) {
            fields.push_back(field);
        }
        // A line such as "/12/100644/0/0/file/7/" splits into seven fields: an empty one before
        // the first slash, then 12, 100644, 0, 0, file and 7; the final slash adds none. A
        // folder's empty size still counts as a field. Inode 0 marks an unused entry, which is
        // skipped.
        if (fields.size() == 7 && fields[0].empty() && fields[1] != "0") {
            names.insert(fields[5]);
        }
    }
    return names;
}

// SHA-256 of the file as hex, used to show that an image stayed the same byte for byte. A file
// that cannot be opened gives the digest of empty input, not an error.
std::string file_digest(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> chunk(1 << 20);
    while (in) {
        // The last read usually comes up short and sets the stream's failure state, but gcount()
        // still tells how many bytes arrived. They must be hashed before the loop condition ends
        // the loop.
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        EVP_DigestUpdate(context, chunk.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Returns the whole mountinfo line of the first mount at exactly this path, or an empty string.
// is_mounted builds on that, since a line that names a mount point cannot be empty.
std::string mount_entry(const std::string &mount_point) {
    for (const auto &[point, line] : mount_table()) {
        if (point == mount_point) {
            return line;
        }
    }
    return "";
}

bool is_mounted(const std::string &mount_point) {
    return !mount_entry(mount_point).empty();
}

// The condition is tried before the clock, so one that already holds returns without a sleep, and
// it gets another try after each sleep even if the limit has passed meanwhile. It is not called
// again once true, which matters for conditions with an effect, such as a waitpid or a flock.
bool wait_for(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Finds the process that serves `folder` by its command line and returns 0 if there is none.
// Needed because the guest program returns after mounting and a different process goes on serving,
// whose pid the caller never received.
pid_t guest_driver(const std::string &folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The process may end between the listing and this open; the file then gives no arguments
        // and matches nothing. In cmdline each argument ends with a zero byte, which is the
        // separator used below.
        std::ifstream file(entry->path() / "cmdline", std::ios::binary);
        std::vector<std::string> arguments;
        for (std::string argument; std::getline(file, argument, '\0');) {
            arguments.push_back(argument);
        }
        // The form is PROGRAM guest IMAGE FOLDER, with an optional socket after it, so the folder
        // is at index 3 and not necessarily last. The second condition accepts other command lines
        // that end with the folder.
        const bool ours =
            arguments.size() >= 4 && arguments[1] == "guest" && arguments[3] == folder;
        if (ours || (arguments.size() > 1 && arguments.back() == folder)) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

int as_user(uid_t user, const std::function<int()> &body) {
    return as_user(user, static_cast<gid_t>(user), body);
}

// Runs `body` in a forked child under the given identity and returns its result as an exit status,
// so only values from 0 to 255 survive. 100 also stands for a failed change of identity, and -1
// for a failed fork, a signal or the time limit. What the body changes in memory, including gtest
// failures, is lost with the child.
int as_user(uid_t user, gid_t group, const std::function<int()> &body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0) {
            _exit(100);
        }
        // _exit, not exit: the child must not run the test program's exit handlers or flush output
        // buffers it copied from the parent.
        _exit(body());
    }
    int status = 0;
    // Only a hung child meets this limit: a loaded machine takes minutes for
    // the larger steps (a whole file read back at every size and place).
    if (child < 0 || !wait_for([&] { return waitpid(child, &status, WNOHANG) == child; },
                               std::chrono::minutes(10))) {
        // After the limit the child is killed and reaped, so no process is left behind to hold
        // files or a mount open.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An empty result means the steps succeeded; otherwise it is their description of what failed. The
// text travels through a pipe because the steps run in another process, where they cannot set
// variables of the test.
std::string steps_as_user(uid_t user, gid_t group, const std::function<std::string()> &steps) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return "cannot make a pipe";
    }
    const int status = as_user(user, group, [&] {
        // Kept within the pipe's buffer: it is read once the steps have ended.
        const std::string text = steps().substr(0, 4096);
        return write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                               : 3;
    });
    // This copy of the write end has to go before the reading starts: while it is open the pipe
    // has no end of file, and the loop below would block.
    close(report[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    // Covers a child that ended without a word, for example 100 when the identity could not be
    // changed or -1 after a signal. Without this its silence would look like success.
    if (text.empty() && status != 0) {
        text = "the user's steps ended with status " + std::to_string(status);
    }
    return text;
}

// Mounts the image in guest mode and checks the mount from start to end. The image must hold /file
// with `content` and a folder /dir, and `guest` must not exist yet. No wait is needed after the
// program returns: it does so only once the volume is mounted.
void expect_guest_mode_contract(const std::string &program, const std::string &image,
                                const std::string &guest, const std::string &subtype,
                                const std::string &content) {
    const std::string before = file_digest(image);
    ASSERT_EQ(mkdir(guest.c_str(), 0700), 0);
    const std::string socket = guest + ".sock";
    std::string output;
    ASSERT_EQ(
        run_tool({filesystem_program(program.c_str()), "guest", image, guest, socket}, &output), 0)
        << output;

    const std::string entry = mount_entry(guest);
    EXPECT_NE(entry.find(" " + guest + " ro,nosuid,nodev,noexec"), std::string::npos) << entry;
    EXPECT_NE(entry.find(" fuse." + subtype + " "), std::string::npos) << entry;
    // Without allow_other the kernel lets only the user who mounted the volume into it.
    EXPECT_EQ(entry.find("allow_other"), std::string::npos) << entry;

    const pid_t server = guest_driver(guest);
    EXPECT_GT(server, 0);
    xqm_activity_status mounted{};
    ASSERT_EQ(xqm_activity_get(socket.c_str(), &mounted), 0);
    EXPECT_EQ(mounted.pid, server);
    // The start time is compared as well as the pid, because a pid alone may be given to a new
    // process after the old one has ended.
    EXPECT_EQ(mounted.start, xqm_process_start(server));
    struct statvfs space {};
    EXPECT_EQ(statvfs(guest.c_str(), &space), 0);
    xqm_activity_status asked{};
    ASSERT_EQ(xqm_activity_get(socket.c_str(), &asked), 0);
    // Comparing with the first answer shows that neither the statvfs nor the status query itself
    // moved the time of last use; the real read below must move it.
    EXPECT_EQ(asked.last_read, mounted.last_read) << "a free-space question counted as use";
    EXPECT_EQ(read_all(guest + "/file"), content);
    xqm_activity_status used{};
    ASSERT_EQ(xqm_activity_get(socket.c_str(), &used), 0);
    EXPECT_GT(used.last_read, mounted.last_read) << "a read did not count as use";
    // Entering a folder works (a chdir is an access check of the folder).
    const int folder = open((guest + "/dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(folder, 0);
    if (folder >= 0) {
        EXPECT_EQ(fchdir(folder), 0) << strerror(errno);
        // Stepping out again is necessary: a process whose working directory is inside the volume
        // keeps it busy, and the fusermount3 call further down would fail.
        EXPECT_EQ(chdir("/"), 0);
        close(folder);
    }
    const Attempt create =
        attempt(open((guest + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(create.result, -1);
    EXPECT_EQ(create.error, EROFS);

    const int file = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(file, 0);
    // The lock belongs to this separate open of the image, so it conflicts with the one the
    // serving process holds. LOCK_NB turns the wait into EWOULDBLOCK.
    const Attempt locked = attempt(flock(file, LOCK_EX | LOCK_NB));
    EXPECT_EQ(locked.result, -1);
    EXPECT_EQ(locked.error, EWOULDBLOCK);

    EXPECT_EQ(run_tool({"/usr/bin/fusermount3", "-u", guest}, &output), 0) << output;
    // The serving process ended with its volume and let go of the image.
    EXPECT_TRUE(wait_for([&] { return flock(file, LOCK_EX | LOCK_NB) == 0; },
                         std::chrono::milliseconds(10000)));
    close(file);
    EXPECT_FALSE(is_mounted(guest));
    EXPECT_TRUE(wait_for([&] { return access(socket.c_str(), F_OK) != 0; },
                         std::chrono::milliseconds(10000)));
    EXPECT_EQ(file_digest(image), before);
    // The directory is the caller's: it stays.
    struct stat status {};
    EXPECT_EQ(stat(guest.c_str(), &status), 0);
}

// Status 1 is expected when the request was well formed but could not be carried out, 2 when the
// arguments themselves were wrong. Each case also has to print its message and leave `guest`
// unmounted, so the cases can share that one directory.
void expect_guest_mode_refusals(const std::string &program, const ScratchDir &dir,
                                const std::string &image) {
    const std::string guest = dir.file("refused-guest");
    ASSERT_EQ(mkdir(guest.c_str(), 0700), 0);
    const std::string zeros = dir.file("zeros.img");
    write_file(zeros, "", O_TRUNC, 0600);
    // Extends the empty file to 1 MiB without writing; the hole reads as zeros, so the image opens
    // but holds no volume.
    ASSERT_EQ(truncate(zeros.c_str(), 1 << 20), 0);
    const struct {
        const char *what;
        std::vector<std::string> arguments;
        int status;
        const char *message;
    } cases[] = {
        {"a missing image", {"guest", dir.file("missing.img"), guest}, 1, "cannot open the image"},
        {"an image of zeros", {"guest", zeros, guest}, 1, "the volume cannot be served"},
        {"a missing directory",
         {"guest", image, dir.file("missing")},
         1,
         "cannot find the mount point"},
        {"no directory", {"guest", image}, 2, "guest IMAGE MOUNTPOINT"},
        {"a relative activity socket",
         {"guest", image, guest, "guest.sock"},
         2,
         "the activity socket must be an absolute path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{filesystem_program(program.c_str())};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string output;
        EXPECT_EQ(run_tool(argv, &output), c.status);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_FALSE(is_mounted(guest));
    }
}

std::string filesystem_program(const char *name) {
    return testsupport::program(name);
}

// In raw mode the filesystem process is a direct child that opens the image itself. In device mode
// the test forks a worker, which serves the image over the bridge and starts the filesystem
// process as its own child. The constructor does not wait for the mount; a failed start shows in
// wait_mounted.
FilesystemRun::FilesystemRun(const ScratchDir &dir, const std::string &image, Options options)
    : mount_point_(dir.file("mnt")),
      activity_socket_(dir.file("activity.sock")),
      log_path_(dir.file("filesystem.log")) {
    if (!options.device_mode) {
        std::vector<std::string> arguments = {filesystem_program(options.program),
                                              "raw",
                                              image,
                                              mount_point_,
                                              activity_socket_,
                                              options.volume_name};
        if (options.user != 0) {
            // setpriv replaces itself with the program: the pid stays.
            const std::string id = std::to_string(options.user);
            arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=" + id,
                                                 "--regid=" + id, "--clear-groups"});
        }
        filesystem_pid_ = spawn_filesystem(arguments, nullptr, log_path_);
        return;
    }
    // Close-on-exec keeps the pipe out of the filesystem process. The worker is then the sole
    // holder of the write end, and its death ends the pipe.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return;
    }
    if (options.user != 0) {
        // The worker, the user's, opens the log: an earlier run's is the
        // test's own.
        bv_unique_fd log(open(log_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!log || fchown(log.get(), options.user, options.user) != 0) {
            return;
        }
    }
    std::vector<std::string> arguments = {filesystem_program(options.program), "device",
                                          mount_point_, activity_socket_, options.volume_name};
    worker_pid_ = fork();
    if (worker_pid_ == 0) {
        close(report[0]);
        run_worker(image, options.read_only, options.open_device, options.user, arguments,
                   log_path_, report[1]);
    }
    // With the test's copy closed, the read below returns at once with nothing if the worker exits
    // before it reports a pid, instead of hanging.
    close(report[1]);
    pid_t child = -1;
    if (worker_pid_ > 0 && read(report[0], &child, sizeof child) == sizeof child) {
        filesystem_pid_ = child;
    }
    // The pipe stays open after the pid was read: the worker later sends the filesystem process's
    // exit status through it.
    report_fd_ = report[0];
}

FilesystemRun::~FilesystemRun() {
    if (is_mounted(mount_point_)) {
        if (unmount() != 0) {
            // Falls back to a lazy unmount when the volume is busy, for instance because a failed
            // assertion left a file open.
            run_tool({"/bin/umount", "-l", mount_point_});
        }
    }
    for (pid_t *pid : {&filesystem_pid_, &worker_pid_}) {
        int *status = pid == &filesystem_pid_ ? &filesystem_status_ : &worker_status_;
        // A status of -1 or above means the process was already waited for. Its pid may since
        // belong to another process, so it must be neither waited for nor killed.
        if (*pid > 0 && *status < -1) {
            // In device mode the filesystem process is the worker's child and this returns -1 at
            // once; the worker, next in the loop, is then the one waited for. Only -2, still
            // running after the limit, leads to the kill.
            if (wait_status(*pid, std::chrono::milliseconds(5000)) == -2) {
                kill(*pid, SIGKILL);
                wait_status(*pid, std::chrono::milliseconds(5000));
            }
        }
    }
    if (report_fd_ >= 0) {
        close(report_fd_);
    }
    // Removes a mount point left behind by a process that was killed. It fails without harm if the
    // directory is already gone or still in use.
    rmdir(mount_point_.c_str());
}

bool FilesystemRun::wait_mounted() {
    // A process that ends before mounting ends the wait early (in device
    // mode the filesystem process is the worker's child, not ours).
    auto ended = [&] {
        for (pid_t pid : {filesystem_pid_, worker_pid_}) {
            siginfo_t info{};
            // WNOWAIT leaves an ended process unreaped, so the later wait for its exit still gets
            // the status. With WNOHANG the call also succeeds when nothing has ended; si_pid then
            // stays 0 and tells the two apart.
            if (pid > 0 &&
                waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid != 0) {
                return true;
            }
        }
        return false;
    };
    wait_for([&] { return is_mounted(mount_point_) || ended(); }, std::chrono::milliseconds(20000));
    // Asked again because the wait also stops when a process ended or the time ran out.
    return is_mounted(mount_point_);
}

int FilesystemRun::wait_filesystem_exit(std::chrono::milliseconds limit) {
    // -3 and -2 mean the result is not known yet, so a later call tries again after a timeout.
    // Other values are final and returned from memory, since a process can be reaped only once.
    if (filesystem_status_ != -3 && filesystem_status_ != -2) {
        return filesystem_status_;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // In device mode this fails while the worker lives. If the worker is killed, the
        // filesystem process is handed to the test as its subreaper and the same call begins to
        // succeed; that is how the exit status 1 is seen after the loss of a worker.
        pid_t done = waitpid(filesystem_pid_, &status, WNOHANG);
        if (done == filesystem_pid_) {
            return filesystem_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Not our child: its worker reaps it and reports the status.
        pollfd report{report_fd_, POLLIN, 0};
        int reported = 0;
        // poll with no timeout keeps the read from blocking. A pipe whose worker died also polls
        // as ready, but the read then returns 0 bytes and is not taken for a status, so the loop
        // goes on.
        if (done < 0 && report_fd_ >= 0 && poll(&report, 1, 0) == 1 &&
            read(report_fd_, &reported, sizeof reported) == sizeof reported) {
            return filesystem_status_ = reported;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return filesystem_status_ = -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int FilesystemRun::wait_worker_exit(std::chrono::milliseconds limit) {
    if (worker_status_ == -3 || worker_status_ == -2) {
        worker_status_ = wait_status(worker_pid_, limit);
    }
    return worker_status_;
}

int FilesystemRun::unmount() {
    // The kernel sends the release of a file or directory closed just
    // before in the background and drops it when the volume goes first, so
    // libfuse would end with that handle's record still allocated (a leak
    // report in sanitizer builds). A statfs, which no cache answers, is
    // queued behind it and answered only after it by the one-threaded loop.
    struct statvfs volume {};
    (void)statvfs(mount_point_.c_str(), &volume);
    // Success means the mount is gone, not that the process has ended: it may still be flushing,
    // so tests wait for its exit before they look at the image.
    return run_tool({"/usr/bin/fusermount3", "-u", mount_point_});
}

// The log is opened for appending under one name per scratch directory, so after several runs in
// the same directory this returns the text of all of them.
std::string FilesystemRun::log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failed open comes back as text with the errno, so a comparison with the expected content fails
// and shows the reason.
std::string read_all(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "<open failed: " + std::to_string(errno) + ">";
    }
    std::string data;
    char chunk[65536];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        data.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

// Without O_TRUNC or O_APPEND in `flags` an existing file is overwritten from its start and keeps
// any longer tail. `mode` counts only when the file is created, and the umask applies to it.
void write_file(const std::string &path, const std::string &data, int flags, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
    ASSERT_GE(fd, 0) << path << ": " << errno;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(close(fd), 0);
}

// Each 8-byte word is made from its own position in the file, so data that landed at the wrong
// offset is noticed, not only damaged data. The multiplier is odd, so different positions give
// different words. Bytes past the last whole word are not touched: with 12 bytes only the first 8
// are filled. Offsets must be multiples of 8 for pieces to join into one pattern.
void fill_pattern(std::vector<char> &chunk, uint64_t offset) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        uint64_t value = (offset + i) * 0x9e3779b97f4a7c15ull;
        std::memcpy(chunk.data() + i, &value, 8);
    }
}

// For calls that return 0 on success. It has to wrap the call directly, as the tests do, because a
// library call in between could change errno. For calls such as open, whose success is a
// descriptor, use attempt, which tests for -1.
int errno_of(int result) {
    return result == 0 ? 0 : errno;
}

Attempt attempt(int result) {
    return {result, result == -1 ? errno : 0};
}

// Needs an existing /file and /dir below `m`; with a missing name several of these calls could
// fail with ENOENT and say nothing about the mount being read-only. The calls run in order while
// the table is built, and each errno is stored at once, before the next call can replace it.
void expect_every_write_refused(const std::string &m) {
    const std::string file = m + "/file";
    const struct {
        const char *name;
        Attempt attempt;
    } writes[] = {
        {"open for writing", attempt(open(file.c_str(), O_WRONLY | O_CLOEXEC))},
        {"create", attempt(open((m + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))},
        {"mkdir", attempt(mkdir((m + "/newdir").c_str(), 0700))},
        {"unlink", attempt(unlink(file.c_str()))},
        {"rmdir", attempt(rmdir((m + "/dir").c_str()))},
        {"rename", attempt(rename(file.c_str(), (m + "/moved").c_str()))},
        {"symlink", attempt(symlink("file", (m + "/link").c_str()))},
        {"chmod", attempt(chmod(file.c_str(), 0600))},
        {"chown", attempt(chown(file.c_str(), geteuid(), getegid()))},
        {"truncate", attempt(truncate(file.c_str(), 0))},
        {"utimens", attempt(utimensat(AT_FDCWD, file.c_str(), nullptr, 0))},
        {"setxattr", attempt(setxattr(file.c_str(), "user.k", "v", 1, 0))},
        {"removexattr", attempt(removexattr(file.c_str(), "user.k"))},
    };
    for (const auto &write : writes) {
        SCOPED_TRACE(write.name);
        EXPECT_EQ(write.attempt.result, -1);
        EXPECT_EQ(write.attempt.error, EROFS);
    }
}

// Expects a /notes.txt below `m`. It leaves /c with deeper.txt and an empty folder inner, which
// unlink_and_rmdir_steps relies on, so that function has to run after this one.
void rename_steps(const std::string &m) {
    ASSERT_EQ(mkdir((m + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m + "/a/b").c_str(), 0755), 0);
    write_file(m + "/a/b/deep.txt", "deep", O_TRUNC, 0644);
    ASSERT_EQ(rename((m + "/notes.txt").c_str(), (m + "/a/notes.txt").c_str()), 0);
    ASSERT_EQ(rename((m + "/a/b").c_str(), (m + "/c").c_str()), 0);
    EXPECT_EQ(read_all(m + "/c/deep.txt"), "deep");
    EXPECT_EQ(errno_of(renameat2(AT_FDCWD, (m + "/c/deep.txt").c_str(), AT_FDCWD,
                                 (m + "/a/notes.txt").c_str(), RENAME_NOREPLACE)),
              EEXIST);
    EXPECT_EQ(renameat2(AT_FDCWD, (m + "/c/deep.txt").c_str(), AT_FDCWD,
                        (m + "/c/deeper.txt").c_str(), RENAME_NOREPLACE),
              0);
    // Both names exist here, so the refusal is about the exchange itself and not about a missing
    // target.
    EXPECT_EQ(errno_of(renameat2(AT_FDCWD, (m + "/a").c_str(), AT_FDCWD, (m + "/c").c_str(),
                                 RENAME_EXCHANGE)),
              EOPNOTSUPP);
    write_file(m + "/x1", "first", O_TRUNC, 0644);
    write_file(m + "/x2", "second", O_TRUNC, 0644);
    ASSERT_EQ(rename((m + "/x1").c_str(), (m + "/x2").c_str()), 0);
    EXPECT_EQ(read_all(m + "/x2"), "first");
    ASSERT_EQ(mkdir((m + "/c/inner").c_str(), 0755), 0);
    // A folder cannot be moved below itself, which would cut it off from the tree; Linux answers
    // EINVAL.
    EXPECT_EQ(errno_of(rename((m + "/c").c_str(), (m + "/c/inner/c").c_str())), EINVAL);
}

void unlink_and_rmdir_steps(const std::string &m) {
    write_file(m + "/gone.txt", "bye", O_TRUNC, 0644);
    ASSERT_EQ(unlink((m + "/gone.txt").c_str()), 0);
    EXPECT_EQ(errno_of(access((m + "/gone.txt").c_str(), F_OK)), ENOENT);
    // /c still holds deeper.txt and inner. POSIX allows EEXIST or ENOTEMPTY for a folder that is
    // not empty, and this check accepts only the first.
    EXPECT_EQ(errno_of(rmdir((m + "/c").c_str())), EEXIST);  // not empty
    ASSERT_EQ(rmdir((m + "/c/inner").c_str()), 0);
}

namespace {

std::string error_text(int error) {
    return std::string(strerrorname_np(error) != nullptr ? strerrorname_np(error) : "errno ") +
           " (" + std::to_string(error) + ")";
}

// The buffer starts as zeros, so a tail shorter than 8 bytes stays zero: of 12 bytes the last 4
// are zero. Writer and reader agree because the writer's pieces are 1 MiB, a multiple of 8, and
// only the end of the file can have such a tail.
std::string pattern_bytes(uint64_t offset, uint64_t length) {
    std::vector<char> bytes(length);
    fill_pattern(bytes, offset);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

// Returns an empty string on success and a description otherwise, not a gtest failure, so it also
// works inside steps_as_user, where only text reaches the test. `base` shifts the pattern so that
// files can differ in content. The file must not exist yet.
std::string pattern_file_written(const std::string &path, uint64_t base, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return "cannot create " + path + ": " + error_text(errno);
    }
    std::string failure;
    // Works in pieces of 1 MiB and a shorter last one: a size of 1.5 MiB is written as 1 MiB at 0
    // and 512 KiB at 1 MiB. The first failure ends the loop.
    for (uint64_t at = 0; failure.empty() && at < size; at += 1u << 20) {
        const std::string bytes = pattern_bytes(base + at, std::min<uint64_t>(1u << 20, size - at));
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            failure = "writing " + path + " at " + std::to_string(at) + ": " + error_text(errno);
        }
    }
    if (failure.empty() && fsync(fd) != 0) {
        failure = "fsync of " + path + ": " + error_text(errno);
    }
    // The file is closed on every path, but an error here is reported only if nothing failed
    // earlier, so the first cause is the one returned.
    if (close(fd) != 0 && failure.empty()) {
        failure = "closing " + path + ": " + error_text(errno);
    }
    return failure;
}

std::string pattern_file_read(const std::string &path, uint64_t base, uint64_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + path + ": " + error_text(errno);
    }
    // One byte more than expected is asked for, so a file that is too long is noticed: for a size
    // of 100 the buffer has 101 bytes, and reading all of them makes `done` differ from `size`.
    std::string got(size + 1, '\0');
    uint64_t done = 0;
    ssize_t n = 0;
    while (done < got.size() && (n = read(fd, got.data() + done, got.size() - done)) > 0) {
        done += static_cast<uint64_t>(n);
    }
    // Saved before close, which may change errno.
    const int error = n < 0 ? errno : 0;
    close(fd);
    if (error != 0) {
        return "a read of " + path + " at " + std::to_string(done) +
               " failed: " + error_text(error);
    }
    if (done != size || got.compare(0, size, pattern_bytes(base, size)) != 0) {
        return path + " does not hold what was written";
    }
    return "";
}

// Writes whole chunks of 1 MiB, so `bytes` should be a multiple of that: 12 MiB gives 12 writes,
// while 1.5 MiB would be rounded up to 2. expect_pattern_file reads in the same steps and has the
// same condition.
void write_pattern_file(const std::string &path, uint64_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(1 << 20);
    for (uint64_t offset = 0; offset < bytes; offset += chunk.size()) {
        fill_pattern(chunk, offset);
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()))
            << "at " << offset;
    }
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
}

void expect_pattern_file(const std::string &path, uint64_t bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(1 << 20);
    std::vector<char> expected(chunk.size());
    for (uint64_t offset = 0; offset < bytes; offset += chunk.size()) {
        fill_pattern(expected, offset);
        ssize_t got = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
        EXPECT_EQ(got, static_cast<ssize_t>(chunk.size())) << "at " << offset;
        // Stops at the first difference; otherwise one shifted or lost block could produce a
        // failure for each remaining chunk.
        if (got != static_cast<ssize_t>(chunk.size()) || chunk != expected) {
            ADD_FAILURE() << "the content differs at " << offset;
            break;
        }
    }
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    // The loop does not look past `bytes`, so only this check notices a file that is too long.
    EXPECT_EQ(static_cast<uint64_t>(status.st_size), bytes);
    close(fd);
}

// Reads from the descriptor's current position, which must be the start of the file, and returns
// how many bytes matched. A short read counts as a difference even if its bytes are right, so the
// file's size has to be a multiple of `block`. A read error ends the loop silently; callers
// therefore compare the result with the expected size, as with 12 MiB read in 96 blocks of 128
// KiB.
uint64_t read_pattern_in_order(int fd, size_t block) {
    std::vector<char> got(block);
    std::vector<char> expected(block);
    uint64_t offset = 0;
    for (ssize_t length = 0; (length = read(fd, got.data(), got.size())) > 0;
         offset += static_cast<uint64_t>(length)) {
        fill_pattern(expected, offset);
        if (length != static_cast<ssize_t>(block) || got != expected) {
            ADD_FAILURE() << "the read of " << length << " bytes at " << offset << " differs";
            break;
        }
    }
    return offset;
}

// These counters sit in memory shared by the test and the forked worker, so they are atomic: the
// test may read them while the worker counts.
struct CountedReads::Counts {
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> written{0};
};

namespace {

// What the forked worker's counting device reads through (its own copy of
// the test's memory after the fork).
struct CountingDevice {
    bv_raw_state raw{};
    int64_t (*read)(void *context, void *buffer, uint64_t length, uint64_t offset) = nullptr;
    int64_t (*write)(void *context, const void *buffer, uint64_t length, uint64_t offset) = nullptr;
    CountedReads::Counts *counts = nullptr;
};
// A global, because the replaced device functions are plain function pointers and `context`
// already belongs to the raw device underneath. One process can therefore count for one device
// only.
CountingDevice g_counting;

int64_t counted_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    // Counted before the read happens and by the length asked for, so a read that fails or comes
    // up short is included in full.
    g_counting.counts->reads.fetch_add(1);
    g_counting.counts->bytes.fetch_add(length);
    return g_counting.read(context, buffer, length, offset);
}

int64_t counted_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    // Writes are counted in bytes only, not in calls.
    g_counting.counts->written.fetch_add(length);
    return g_counting.write(context, buffer, length, offset);
}

}  // namespace

CountedReads::CountedReads() {
    void *shared =
        mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        throw std::runtime_error("cannot map the device counts");
    }
    counts_ = new (shared) Counts;
}

CountedReads::~CountedReads() {
    // Removes only this process's view; a worker that is still running keeps its own mapping and
    // can go on counting.
    munmap(counts_, sizeof(Counts));
}

// The returned function is meant for FilesystemRun's `open_device` and runs in the worker after
// the fork, so the test's own g_counting is not changed. It captures the address of the counts,
// which is valid in the worker too, and its own copy of the image path. The image is opened for
// writing whatever the run's `read_only` says.
std::function<int(bv_device *)> CountedReads::open_device(const std::string &image) {
    return [image, counts = counts_](bv_device *device) {
        const int opened = bv_raw_open(device, &g_counting.raw, image.c_str(), 1);
        if (opened == 0) {
            // The original functions must be saved before they are replaced below; in the other
            // order counted_read would call itself without end.
            g_counting.read = device->read;
            g_counting.write = device->write;
            g_counting.counts = counts;
            device->read = counted_read;
            device->write = counted_write;
        }
        return opened;
    };
}

// A total since this object was made, over each run that used it. To measure a single step, take
// the difference of two calls.
uint64_t CountedReads::reads() const {
    return counts_->reads.load();
}

uint64_t CountedReads::bytes() const {
    return counts_->bytes.load();
}

uint64_t CountedReads::written() const {
    return counts_->written.load();
}

}  // namespace mounttest
