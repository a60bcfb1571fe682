// Mount worker test helpers: engine-made containers, the mount root and
// background worker runs.
#include "worker_support.h"

#include "platform/filesystem.h"
#include "runtime/runtime.h"
#include "testsupport/credential_request.h"
#include "testsupport/made_once.h"
#include "testsupport/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace workertest {

namespace {

// Draws 32 random hexadecimal digits in upper case and puts a hyphen before digits 8, 12, 16 and
// 20, which gives the 8-4-4-4-12 grouping, 36 characters in all. Both bounds of the distribution
// are inclusive, so 0 to 15 covers the digit table exactly.
std::string uuid_text() {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string text;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            text += '-';
        }
        text += "0123456789ABCDEF"[digit(random)];
    }
    return text;
}

// Signal 0 only tests whether the process can be signalled. An exited process that nobody has
// reaped still counts as alive. The pid > 0 test matters because kill() takes 0 and -1 as groups
// of processes, and -1 is what filesystem_pid() returns when it finds nothing.
bool process_alive(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

}  // namespace

// Makes the last two levels of the path, private to the user, and returns the path, or an empty
// string when the root can't be determined. The mkdir results are ignored because the directories
// usually exist already: this runs for every new mount point and every argument of a WorkerRun.
std::string mount_root() {
    char root[1024];
    if (xqm_mount_root(root, sizeof root) != 0) {
        return "";
    }
    std::string path = root;
    std::string parent = path.substr(0, path.rfind('/'));
    mkdir(parent.c_str(), 0700);
    mkdir(path.c_str(), 0700);
    return path;
}

// Only picks an unused name; the directory itself isn't made here. Lying under mount_root() is
// what lets WorkerRun recognise the argument as a mount point and clean it up.
std::string new_mount_point() {
    return mount_root() + "/" + uuid_text();
}

int engine(const std::vector<std::string> &arguments, const std::string &input,
           std::string *output) {
    testsupport::ProcessOptions options;
    options.timeout = std::chrono::minutes(3);
    testsupport::ProcessResult result =
        testsupport::run_program("quorlin-engine", arguments, input, options);
    // Error output comes after normal output, so the last line of the combined text is the error
    // text's whenever there is any.
    if (output != nullptr) {
        *output = result.out + result.err;
    }
    return result.exit_code;
}

void create_container(const std::string &path, int megabytes, const std::string &filesystem,
                      bool compressed) {
    // The cast comes before the shift so that large sizes don't overflow an int: 32 megabytes
    // become 33554432 bytes, and 4096 would already need 33 bits.
    const std::string size = std::to_string(static_cast<uint64_t>(megabytes) << 20);
    std::string output;
    // The key names everything that changes the container's content: filesystem, size and
    // compression. A new parameter that affects the engine's arguments must go into the key too,
    // or tests would share a container made with other settings.
    const bool copied = testsupport::copy_made_once(
        filesystem + "-" + size + (compressed ? "-compressed" : "-salted"), path,
        [&](const std::string &made) {
            std::vector<std::string> arguments = {"create", made, size, filesystem, "WORKER"};
            if (compressed) {
                arguments.insert(arguments.end(), {"fast", "16384"});
            }
            return engine(arguments, testsupport::rekey_request("", kPassword, 9), &output) == 0;
        });
    // A fatal assertion only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(copied) << testsupport::last_line(output);
}

// Gives both numbers as decimal text, ready to be used as worker arguments. The structure starts
// zeroed, so a path that can't be examined yields "0" and "0". Symbolic links are followed.
std::vector<std::string> device_and_inode(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return {std::to_string(st.st_dev), std::to_string(st.st_ino)};
}

// Collects the outside traces of a write session: an extended attribute on the container and a
// file beside it, named after the container with ".quorlin-write-session" added. Either can be
// present without the other, so they are reported separately.
Marks marks_of(const std::string &container) {
    Marks marks;
    char value[1024];
    ssize_t length =
        getxattr(container.c_str(), "user.org.brimvale.write-session", value, sizeof value);
    // An attribute with an empty value has length 0 and still counts as present. A negative length
    // means it couldn't be read, which includes a value longer than the buffer.
    if (length >= 0) {
        marks.attribute = true;
        marks.attribute_value.assign(value, static_cast<size_t>(length));
    }
    struct stat st;
    if (lstat((container + ".quorlin-write-session").c_str(), &st) == 0) {
        marks.file = true;
        // The mask drops the file type bits and keeps the permissions, so a regular file with mode
        // 0100600 is reported as 0600.
        marks.file_mode = st.st_mode & 07777;
    }
    return marks;
}

// Empty lines are dropped, so the line counts that tests assert are counts of lines with content.
// A last line without a newline is kept.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// Finds one value in a line of compact JSON by text search, without parsing: the colon must follow
// the key directly, and the first match wins at whatever depth it stands. A missing key and an
// empty string value both give "". Escapes in a string are returned as written.
std::string member(const std::string &line, const std::string &key) {
    std::string quoted = "\"" + key + "\":";
    size_t at = line.find(quoted);
    if (at == std::string::npos) {
        return "";
    }
    at += quoted.size();
    if (line[at] == '"') {
        size_t end = at + 1;
        while (end < line.size() && line[end] != '"') {
            // A backslash takes the next character with it, so an escaped quote doesn't end the
            // value. For {"event":"error"} and the key event, at is 9, the scan runs from 10 to
            // the closing quote at 15, and substr(10, 5) gives error.
            end += line[end] == '\\' ? 2 : 1;
        }
        return line.substr(at + 1, end - at - 1);
    }
    // Numbers, true and false end at the next comma or brace. If neither follows, the length
    // becomes huge and substr cuts it at the end of the line.
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

// Lists the keys in the order they appear, nested ones included, by walking the line once and
// tracking whether it is inside a string. A string counts as a key when a colon follows its
// closing quote directly; {"a":"b","c":1} gives a and c, while b is dropped because a comma
// follows.
std::vector<std::string> keys(const std::string &line) {
    std::vector<std::string> out;
    bool in_string = false;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" neither ends the string nor flips the
                // in_string state for the rest of the line.
                ++i;
            } else if (c == '"') {
                in_string = false;
                if (i + 1 < line.size() && line[i + 1] == ':') {
                    out.push_back(line.substr(start, i - start));
                }
            }
        } else if (c == '"') {
            in_string = true;
            start = i + 1;
        }
    }
    return out;
}

namespace {

// The directory holds writable containers and keeps their write-session
// attribute.
bool holds_writable_containers(const std::string &directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool suitable = bv_filesystem_holds_writable_containers(fd) == 1;
    close(fd);
    std::string probe = directory + "/probe";
    int file = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The attribute is really written, because a filesystem can accept files and still reject user
    // attributes. The && order skips this when an earlier check failed, but the probe file is
    // removed below in either case.
    suitable = suitable && file >= 0 && fsetxattr(file, "user.org.brimvale.probe", "1", 1, 0) == 0;
    if (file >= 0) {
        close(file);
        unlink(probe.c_str());
    }
    return suitable;
}

}  // namespace

// Tries the bases in order and stops at the first whose filesystem suits writable containers. When
// none does, the last directory that could be made is kept without setting writable_, so tests
// that don't write can still use it. With /dev/shm unsuitable and /tmp suitable, the first
// directory is removed and path_ ends up under /tmp.
ContainerDir::ContainerDir() {
    for (const char *base : {"/dev/shm", "/tmp", "/var/tmp"}) {
        std::string pattern = std::string(base) + "/bv-worker-XXXXXX";
        // mkdtemp replaces the X characters inside pattern itself, so afterwards pattern holds the
        // real directory name.
        if (access(base, W_OK) != 0 || mkdtemp(pattern.data()) == nullptr) {
            continue;
        }
        // The earlier, unsuitable directory is removed only once a replacement exists, so a
        // failure at a later base leaves the earlier one usable.
        if (!path_.empty()) {
            std::filesystem::remove_all(path_);
        }
        path_ = pattern;
        if (holds_writable_containers(path_)) {
            writable_ = true;
            return;
        }
    }
    if (path_.empty()) {
        throw std::runtime_error("no scratch directory can be made");
    }
}

ContainerDir::~ContainerDir() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing a filesystem error, which
    // would end the program from a destructor.
    std::filesystem::remove_all(path_, ignored);
}

// Starts the worker in the background with its input on a pipe and its output in files named after
// the program, so "/x/worker" writes worker.out and worker.err. The files are truncated at each
// start: two runs of one program in the same directory share them, so read a run's output before
// starting the next.
WorkerRun::WorkerRun(const ContainerDir &dir, const std::string &program,
                     const std::vector<std::string> &arguments, const std::string &input)
    : out_path_(dir.file(program.substr(program.rfind('/') + 1) + ".out")),
      err_path_(dir.file(program.substr(program.rfind('/') + 1) + ".err")) {
    for (const std::string &argument : arguments) {
        // Searching backwards from position 0 can match only there, which makes this a prefix
        // test. The arguments kept here are the mount points that the destructor unmounts and
        // removes.
        if (argument.rfind(mount_root() + "/", 0) == 0) {
            mount_points_.push_back(argument);
        }
    }
    int in[2];
    // Close-on-exec keeps the pipe's own descriptors out of the worker; the copy made on
    // descriptor 0 stays open. If the worker inherited the writing end, it would never see the end
    // of its input.
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    std::string path =
        program.find('/') != std::string::npos ? program : testsupport::program(program);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char *> argv{path.data()};
    // The argument vector needs writable character pointers, so it points into these copies. They
    // must stay alive and unchanged until posix_spawn returns.
    std::vector<std::string> copies = arguments;
    for (std::string &argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The service's child environment.
    char path_entry[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char language[] = "LANG=C.UTF-8";
    char *envp[] = {path_entry, language, nullptr};
    // A failed start is recorded as pid -1, which makes wait_exit() return at once and keeps the
    // destructor from signalling anything.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (!input.empty()) {
        (void)!write(in[1], input.data(), input.size());
    }
    // Closing the last writing end is what tells the worker that its input is complete.
    close(in[1]);
}

// Ends whatever the test left behind, in an order that matters. Unmounting comes first so that the
// worker can finish by itself, SIGKILL follows only if it hasn't exited within ten seconds, then
// the filesystem process is dealt with, and the mount points are looked at last.
WorkerRun::~WorkerRun() {
    for (const std::string &mount_point : mount_points_) {
        if (mounttest::is_mounted(mount_point)) {
            force_unmount(mount_point);
        }
    }
    pid_t filesystem = filesystem_pid();
    if (pid_ > 0 && wait_exit(std::chrono::seconds(10)) == -2) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    // A filesystem process whose worker was killed is the test's to reap.
    if (filesystem > 0 && process_alive(filesystem)) {
        // waitpid returns 0 while a child is still running, so the wait ends both when the process
        // is reaped and when it isn't a child of this one.
        mounttest::wait_for([&] { return waitpid(filesystem, nullptr, WNOHANG) != 0; },
                            std::chrono::seconds(5));
        if (process_alive(filesystem)) {
            kill(filesystem, SIGKILL);
            waitpid(filesystem, nullptr, 0);
        }
    }
    // Checked a second time because a process killed above can leave its mount in place, and rmdir
    // can't remove a directory that is still mounted on.
    for (const std::string &mount_point : mount_points_) {
        if (mounttest::is_mounted(mount_point)) {
            force_unmount(mount_point);
        }
        rmdir(mount_point.c_str());
    }
}

// Waits up to 30 seconds for the mount but stops early when the worker exits, so a refused mount
// fails quickly. The result comes from a fresh look at the mount, not from the reason the wait
// ended.
bool WorkerRun::wait_mounted(const std::string &mount_point) {
    mounttest::wait_for(
        [&] {
            if (mounttest::is_mounted(mount_point)) {
                return true;
            }
            siginfo_t info{};
            // WNOWAIT leaves the exit status in place for wait_exit(); without it the worker would
            // be reaped here and its status lost. With WNOHANG the call also succeeds when nothing
            // has exited, and then si_pid keeps its initial 0.
            return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) ==
                       0 &&
                   info.si_pid != 0;
        },
        std::chrono::seconds(30));
    return mounttest::is_mounted(mount_point);
}

// Returns the exit code, -1 if a signal ended the worker, or -2 if no exit has been seen within
// the limit. The outcome is kept in status_ because a process can be reaped only once, so later
// calls return the same value without waiting.
int WorkerRun::wait_exit(std::chrono::milliseconds limit) {
    if (status_ != -2 || pid_ <= 0) {
        return status_;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // The deadline is tested after the poll, so even a limit of zero looks at the process
        // once.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string WorkerRun::output() const {
    return read_text(out_path_);
}

std::string WorkerRun::errors() const {
    return read_text(err_path_);
}

// Reads the output file anew on each call and takes the first line that carries a filesystemPID.
// It therefore works after the worker has exited, and gives -1 before that line has been written.
pid_t WorkerRun::filesystem_pid() const {
    std::vector<std::string> all = lines(output());
    for (const std::string &line : all) {
        std::string pid = member(line, "filesystemPID");
        if (!pid.empty()) {
            return static_cast<pid_t>(std::stol(pid));
        }
    }
    return -1;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closing before the test flushes the buffer, so an error that shows up only when the data
    // reaches the mount is still reported.
    out.close();
    return static_cast<bool>(out);
}

std::vector<std::string> always_writable_mount_arguments(const ContainerDir &dir,
                                                         const std::string &container,
                                                         const std::string &mount_point,
                                                         int session) {
    std::vector<std::string> identity = device_and_inode(container);
    // The session number keeps the socket paths of successive runs in one directory apart: session
    // 2 uses activity2.sock.
    std::string socket = dir.file("activity" + std::to_string(session) + ".sock");
    return {"mount", container, mount_point, identity[0], identity[1], socket, "Box"};
}

std::string exported_image(const ContainerDir &dir, const std::string &container,
                           const std::string &request) {
    std::string image = dir.file("box.img");
    // The image name is fixed, so each export into the same directory replaces the previous one.
    unlink(image.c_str());
    std::string output;
    EXPECT_EQ(engine({"export", container, image}, request, &output), 0) << output;
    return image;
}

// Builds the expected key order from the engine's own verify output instead of a fixed list, so
// keys added to the engine's result are expected from the worker as well.
std::vector<std::string> expected_result_keys(const std::string &container,
                                              const std::string &request) {
    std::string verified;
    EXPECT_EQ(engine({"verify", container}, request, &verified), 0) << verified;
    std::vector<std::string> expected = keys(testsupport::last_line(verified));
    auto limit = std::find(expected.begin(), expected.end(), "newPasswordLimit");
    EXPECT_NE(limit, expected.end()) << verified;
    // The expectation above doesn't stop the function, so this guard is needed: limit + 1 is
    // invalid when the key wasn't found.
    if (limit != expected.end()) {
        expected.insert(limit + 1, {"filesystemPID", "filesystemStart"});
    }
    return expected;
}

// Tries a normal unmount first and falls back to a lazy one, which detaches the mount even when it
// is busy or its filesystem process is gone. The directory is removed afterwards, so the path is
// normally free again.
void force_unmount(const std::string &mount_point) {
    if (mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}) != 0) {
        mounttest::run_tool({"/bin/umount", "-l", mount_point});
    }
    rmdir(mount_point.c_str());
}

// Runs a worker that is expected to finish by itself and collects its results. After 60 seconds
// the status is -2, and the destructor of worker then stops it before the caller gets the outcome.
Outcome run_worker(const ContainerDir &dir, const std::string &program,
                   const std::vector<std::string> &arguments, const std::string &input) {
    WorkerRun worker(dir, program, arguments, input);
    Outcome outcome;
    outcome.status = worker.wait_exit(std::chrono::seconds(60));
    outcome.out = lines(worker.output());
    outcome.errors = worker.errors();
    return outcome;
}

std::string private_copy(const ContainerDir &bases, const std::string &base,
                         const ContainerDir &dir, const std::string &name) {
    std::string path = dir.file(name);
    std::filesystem::copy_file(bases.file(base), path,
                               std::filesystem::copy_options::overwrite_existing);
    // copy_file also copies the permissions, so a read-only base would otherwise give a copy that
    // can't be opened for writing.
    chmod(path.c_str(), 0600);
    return path;
}

// Checks the output, the mount and, if a container is named, that its digest is unchanged. An
// empty message or container skips that check. unmounted_line says whether a closing line follows
// the error, making two lines instead of one.
void expect_refused(const Outcome &outcome, const std::string &mount_point,
                    const std::string &container, const std::string &digest,
                    const std::string &code, const std::string &message, int status,
                    bool unmounted_line) {
    EXPECT_EQ(outcome.status, status) << outcome.errors;
    ASSERT_EQ(outcome.out.size(), unmounted_line ? 2u : 1u) << outcome.errors;
    EXPECT_EQ(member(outcome.out[0], "event"), "error");
    EXPECT_EQ(member(outcome.out[0], "code"), code) << outcome.out[0];
    if (!message.empty()) {
        EXPECT_EQ(member(outcome.out[0], "message"), message) << outcome.out[0];
    }
    if (unmounted_line) {
        EXPECT_EQ(outcome.out[1], kUnmountedCleanly);
    }
    EXPECT_FALSE(mounttest::is_mounted(mount_point));
    struct stat st;
    EXPECT_NE(lstat(mount_point.c_str(), &st), 0) << "a mount point was left";
    if (!container.empty()) {
        EXPECT_EQ(mounttest::file_digest(container), digest) << "the container changed";
    }
}

// Kills the worker while another thread is writing 64 KiB files. The kill comes once before_kill
// files are complete, or after 20 seconds, so files should be well above before_kill: with 200 and
// 10, up to 190 files are still to be written.
void kill_worker_during_writes(WorkerRun &run, const std::string &mount_point, int files,
                               int before_kill) {
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        std::string block(64 * 1024, 'w');
        for (int i = 0; i < files && !stop; ++i) {
            if (!write_text(mount_point + "/f" + std::to_string(i), block)) {
                break;
            }
            ++written;
        }
    });
    mounttest::wait_for([&] { return written >= before_kill; }, std::chrono::seconds(20));
    int killed = kill(run.pid(), SIGKILL);
    stop = true;
    // The thread must be joined before the first ASSERT. A failing one returns at once, and
    // destroying a thread that is still joinable terminates the whole test program. That is why
    // the result of kill is kept in a variable and checked later.
    writer.join();
    ASSERT_EQ(killed, 0);
    EXPECT_EQ(run.wait_exit(), -1);
    // The filesystem process notices the lost worker and ends by itself.
    pid_t filesystem = run.filesystem_pid();
    EXPECT_TRUE(mounttest::wait_for(
        [&] {
            // The process counts as ended when it no longer exists or when this call reaps it.
            // Both are needed, since an exited child that hasn't been reaped still answers signal
            // 0.
            return kill(filesystem, 0) != 0 || waitpid(filesystem, nullptr, WNOHANG) == filesystem;
        },
        std::chrono::seconds(20)));
}

void kill_filesystem_process(WorkerRun &run, const std::string &mount_point) {
    pid_t filesystem = run.filesystem_pid();
    // This has to be fatal: with the -1 of an unknown process, the next line would send SIGKILL to
    // every process the user may signal.
    ASSERT_GT(filesystem, 0);
    ASSERT_EQ(kill(filesystem, SIGKILL), 0);
    EXPECT_EQ(run.wait_exit(), 1) << run.errors();
    std::vector<std::string> out = lines(run.output());
    ASSERT_EQ(out.size(), 2u) << run.output();
    EXPECT_EQ(member(out[1], "event"), "unmounted");
    EXPECT_NE(member(out[1], "error"), "0") << out[1];
    // With its process killed, the mount may remain as a dead entry, so it is cleared here before
    // the test goes on.
    force_unmount(mount_point);
}

void AlwaysWritableWorker::SetUp() {
    request_ = testsupport::password_request(kPassword);
    SKIP_UNLESS_WRITABLE(dir_);
    container_ = dir_.file("box.xqm");
}

void AlwaysWritableWorker::create(bool compressed) {
    ASSERT_NO_FATAL_FAILURE(create_container(container_, 32, filesystem_, compressed));
}

// Raises the session counter on each call to get a new socket path, so call it once for each run.
std::vector<std::string> AlwaysWritableWorker::mount_arguments(const std::string &mount_point) {
    return always_writable_mount_arguments(dir_, container_, mount_point, ++sessions_);
}

std::string AlwaysWritableWorker::exported_image() {
    return workertest::exported_image(dir_, container_, request_);
}

// Expects a worker that reports the error, then the clean unmount line, and exits with 1. It uses
// its own mount point, so the fixture's container can be in whatever state the test has prepared.
void AlwaysWritableWorker::expect_refused(const char *code, const char *message) {
    std::string refused_point = new_mount_point();
    WorkerRun run(dir_, program_, mount_arguments(refused_point), request_);
    EXPECT_EQ(run.wait_exit(), 1) << run.errors();
    std::vector<std::string> out = lines(run.output());
    ASSERT_EQ(out.size(), 2u) << run.output();
    EXPECT_EQ(member(out[0], "code"), code);
    EXPECT_EQ(member(out[0], "message"), message);
    EXPECT_EQ(out[1], kUnmountedCleanly);
    EXPECT_FALSE(mounttest::is_mounted(refused_point));
}

// Writes files in one session and reads them back in a second at another mount point, then lets
// the engine verify the container. Each run has its own block, so the first worker is gone before
// the marks are read and before the second run truncates the shared output files.
void AlwaysWritableWorker::expect_sessions_keep_files(bool compressed, const char *backend) {
    ASSERT_NO_FATAL_FAILURE(create(compressed));
    std::string mount_point = new_mount_point();
    {
        WorkerRun run(dir_, program_, mount_arguments(mount_point), request_);
        // Must be fatal: without the mount, the writes below wouldn't reach the container.
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        Marks during = marks_of(container_);
        if (compressed) {
            // This revision records its write sessions inside the container.
            EXPECT_FALSE(during.attribute);
            EXPECT_FALSE(during.file);
        } else {
            EXPECT_TRUE(during.attribute);
            EXPECT_EQ(during.attribute_value, "box.xqm.quorlin-write-session");
            EXPECT_TRUE(during.file);
            EXPECT_EQ(during.file_mode, 0600u);
        }
        ASSERT_EQ(mkdir((mount_point + "/notes").c_str(), 0700), 0);
        EXPECT_TRUE(write_text(mount_point + "/notes/first.txt", "first file\n"));
        EXPECT_TRUE(write_text(mount_point + "/second.bin", std::string(300000, 'x')));
        // The value is stored as 4 bytes without a terminator. The second session reads it into a
        // zeroed buffer, which supplies the terminator for the string comparison.
        ASSERT_EQ(setxattr((mount_point + "/second.bin").c_str(), "user.colour", "blue", 4, 0), 0);
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();

        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(member(out[0], "event"), "result");
        EXPECT_EQ(member(out[0], "experimentalWriteSupported"), "true");
        EXPECT_EQ(member(out[0], "experimentalWriteBackend"), backend);
        EXPECT_EQ(member(out[0], "plaintext"), "false");
        EXPECT_EQ(std::to_string(run.filesystem_pid()), member(out[0], "filesystemPID"));
        EXPECT_NE(member(out[0], "filesystemStart"), "0");
        EXPECT_EQ(out[1], kUnmountedCleanly);

        // The worker's keys are the engine's, with the filesystem process's
        // identity right after "newPasswordLimit".
        EXPECT_EQ(keys(out[0]), expected_result_keys(container_, request_));
    }
    Marks after = marks_of(container_);
    EXPECT_FALSE(after.attribute);
    EXPECT_FALSE(after.file);

    mount_point = new_mount_point();
    {
        WorkerRun run(dir_, program_, mount_arguments(mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        EXPECT_EQ(read_text(mount_point + "/notes/first.txt"), "first file\n");
        EXPECT_EQ(read_text(mount_point + "/second.bin"), std::string(300000, 'x'));
        char colour[16] = {};
        EXPECT_EQ(
            getxattr((mount_point + "/second.bin").c_str(), "user.colour", colour, sizeof colour),
            4);
        EXPECT_STREQ(colour, "blue");
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(out[1], kUnmountedCleanly);
    }
    EXPECT_FALSE(marks_of(container_).file);

    // A compressed container's chunks and checkpoints are checked whole.
    std::string verified;
    EXPECT_EQ(engine({compressed ? "verify-full" : "verify", container_}, request_, &verified), 0)
        << verified;
}

void AlwaysWritableWorker::expect_stop_signal_ends_cleanly() {
    ASSERT_NO_FATAL_FAILURE(create(false));
    std::string mount_point = new_mount_point();
    {
        WorkerRun run(dir_, program_, mount_arguments(mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        EXPECT_TRUE(write_text(mount_point + "/file.txt", "data\n"));
        // The signal goes to the worker alone, and nothing is unmounted by the test, so a clean
        // exit with the mount gone shows that the worker did the unmounting.
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
        EXPECT_FALSE(mounttest::is_mounted(mount_point));
        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(out[1], kUnmountedCleanly);
    }
    EXPECT_FALSE(marks_of(container_).attribute);
}

// Leaves a container whose session was cut off, with both marks still on it, for tests that go on
// from that state. It uses the uncompressed kind because that is the one with marks outside the
// container.
void AlwaysWritableWorker::kill_filesystem_process_of_a_session() {
    ASSERT_NO_FATAL_FAILURE(create(false));
    std::string mount_point = new_mount_point();
    {
        WorkerRun run(dir_, program_, mount_arguments(mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        EXPECT_TRUE(write_text(mount_point + "/kept.txt", "written before the crash\n"));
        ASSERT_NO_FATAL_FAILURE(kill_filesystem_process(run, mount_point));
    }
    Marks left = marks_of(container_);
    EXPECT_TRUE(left.attribute);
    EXPECT_TRUE(left.file);
}

void AlwaysWritableWorker::kill_worker_of_a_writing_session() {
    ASSERT_NO_FATAL_FAILURE(create(false));
    std::string mount_point = new_mount_point();
    {
        WorkerRun run(dir_, program_, mount_arguments(mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        // At most 200 files of 64 KiB are written, 12.5 MiB in total, which leaves room in the 32
        // MiB container, so the writer shouldn't stop for lack of space before the kill.
        ASSERT_NO_FATAL_FAILURE(kill_worker_during_writes(run, mount_point, 200, 10));
    }
    // Read after the block, when the destructor of run has dealt with any process that was left,
    // so the marks can't change any more.
    Marks left = marks_of(container_);
    EXPECT_TRUE(left.attribute);
    EXPECT_TRUE(left.file);
}

}  // namespace workertest
