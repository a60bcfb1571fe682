// Helpers of the mount worker tests: containers made by the real engine, the
// mount root the service would prepare, and one run of a worker program fed
// its credentials on standard input as the service does, always unmounted and
// reaped, also when a test fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "mount_support.h"

namespace workertest {

inline constexpr const char *kPassword = "worker test password";

// The workers' refusal texts.
inline constexpr const char *kUsage = "Expected a mount request from the session service.";
inline constexpr const char *kBadIdentity = "Invalid network container identity.";
inline constexpr const char *kBadRequest = "Invalid credential request.";
inline constexpr const char *kIdentity =
    "The container changed or is on an unsupported backing filesystem.";

// The mount root ("<per-user temporary directory>/Brimvale"), created 0700
// when missing.
std::string mount_root();

// A fresh mount point name under the mount root: the root, "/" and a new
// upper-case UUID. Nothing exists there.
std::string new_mount_point();

// Runs quorlin-engine with `arguments` and `input`: exit status and output.
int engine(const std::vector<std::string> &arguments, const std::string &input,
           std::string *output = nullptr);

// Makes a container of `megabytes` MiB holding a fresh guest filesystem
// ("ext4", "exfat", "ntfs") with kPassword through `quorlin-engine create`; with
// `compressed` the compressed format ("fast", 16384-byte chunks), else the
// salted one. The engine makes each kind once per test program; the callers
// get copies, which share its salt and volume identity. Fails the test on
// error.
void create_container(const std::string &path, int megabytes, const std::string &filesystem,
                      bool compressed);

// "<st_dev> <st_ino>" of the file, as the service passes them.
std::vector<std::string> device_and_inode(const std::string &path);

// The marks of an open write session beside a container: the attribute on
// the container and the marker file "NAME.quorlin-write-session".
struct Marks {
    bool attribute = false;
    std::string attribute_value;
    bool file = false;
    mode_t file_mode = 0;
};
Marks marks_of(const std::string &container);

// The JSON lines of a worker's standard output.
std::vector<std::string> lines(const std::string &text);

// A member's raw value in a one-line JSON object ("" when absent).
std::string member(const std::string &line, const std::string &key);

// The keys of a one-line JSON object, in order.
std::vector<std::string> keys(const std::string &line);

// A private scratch directory (0700) where containers can be mounted for
// writing: on a filesystem that holds writable containers (ext4, xfs, btrfs,
// tmpfs) and keeps user attributes, tried in /dev/shm, /tmp and /var/tmp.
// writable() is false when none of them qualifies; the directory is then
// still usable for everything else. Removed with its contents.
class ContainerDir {
  public:
    ContainerDir();
    ~ContainerDir();
    ContainerDir(const ContainerDir &) = delete;
    ContainerDir &operator=(const ContainerDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    bool writable() const { return writable_; }

  private:
    std::string path_;
    bool writable_ = false;
};

// Skips the calling test when no directory here can hold a writable mount.
#define SKIP_UNLESS_WRITABLE(dir)                                                         \
    do {                                                                                  \
        if (!(dir).writable()) {                                                          \
            GTEST_SKIP() << "no scratch filesystem here keeps user attributes and holds " \
                            "writable containers";                                        \
        }                                                                                 \
    } while (0)

// One worker run in the background, its standard output and error in files.
class WorkerRun {
  public:
    // Starts `program` (a name in the build's folder, or a path) with `arguments`, writes
    // `input` to its standard input and closes it.
    WorkerRun(const ContainerDir &dir, const std::string &program,
              const std::vector<std::string> &arguments, const std::string &input);
    ~WorkerRun();
    WorkerRun(const WorkerRun &) = delete;
    WorkerRun &operator=(const WorkerRun &) = delete;

    pid_t pid() const { return pid_; }
    // True once `mount_point` shows in the mount table (up to 30 s); false
    // as soon as the worker has ended.
    bool wait_mounted(const std::string &mount_point);
    // The exit status once the worker ends within `limit` (-1 for a signal,
    // -2 while still running).
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::string output() const;
    std::string errors() const;
    // The filesystem process's pid from the result line, or -1.
    pid_t filesystem_pid() const;

  private:
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    int status_ = -2;
    std::vector<std::string> mount_points_;
};

// The last line of every run that ended cleanly.
inline constexpr const char *kUnmountedCleanly =
    "{\"version\":1,\"event\":\"unmounted\",\"error\":0}";

// A file's whole content ("" when unreadable), and a file written whole:
// false when any step failed.
std::string read_text(const std::string &path);
bool write_text(const std::string &path, const std::string &text);

// The service's "mount" command line for a worker that always writes and
// takes no "write" word: the container's identity, the mount point, a fresh
// activity socket in `dir` named after `session`, and the volume name "Box".
std::vector<std::string> always_writable_mount_arguments(const ContainerDir &dir,
                                                         const std::string &container,
                                                         const std::string &mount_point,
                                                         int session);

// The container's guest exported by the engine to "box.img" in `dir`
// (replaced when present); fails the test on error.
std::string exported_image(const ContainerDir &dir, const std::string &container,
                           const std::string &request);

// The keys a worker's result line must carry, in order: the engine's verify
// keys with the filesystem process's identity right after
// "newPasswordLimit". Fails the test on error.
std::vector<std::string> expected_result_keys(const std::string &container,
                                              const std::string &request);

// fusermount3 -u, else a lazy umount; then the mount point is removed.
void force_unmount(const std::string &mount_point);

// How one worker run ended: its exit status and its output lines and errors.
struct Outcome {
    int status = -3;
    std::vector<std::string> out;
    std::string errors;
};

// Runs `program` to its end (up to 60 s).
Outcome run_worker(const ContainerDir &dir, const std::string &program,
                   const std::vector<std::string> &arguments, const std::string &input);

// A copy of `base` from `bases` into `dir` under `name`, mode 0600.
std::string private_copy(const ContainerDir &bases, const std::string &base,
                         const ContainerDir &dir, const std::string &name);

// A refused mount: one error line with the code and the message (unless
// empty), then with `unmounted_line` the "unmounted" line with error 0; the
// exit status, nothing mounted at `mount_point` and nothing left there, and
// the container (unless empty) unchanged from `digest`.
void expect_refused(const Outcome &outcome, const std::string &mount_point,
                    const std::string &container, const std::string &digest,
                    const std::string &code, const std::string &message, int status,
                    bool unmounted_line);

// SIGKILLs a mounted worker once `before_kill` of up to `files` 64 KiB files
// are written under `mount_point`; expects the worker gone by the signal and
// its filesystem process to notice and end by itself.
void kill_worker_during_writes(WorkerRun &run, const std::string &mount_point, int files,
                               int before_kill);

// SIGKILLs the filesystem process of a mounted worker: the worker exits 1
// with an "unmounted" line carrying an error; the mount point is then cleared.
void kill_filesystem_process(WorkerRun &run, const std::string &mount_point);

// The fixture of a worker that always writes (exFAT, NTFS) on one container
// "box.xqm" holding `filesystem`, with the sessions its tests share.
class AlwaysWritableWorker : public testing::Test {
  protected:
    AlwaysWritableWorker(const char *program, const char *filesystem)
        : program_(program), filesystem_(filesystem) {}

    void SetUp() override;
    void create(bool compressed);
    // The service's "mount" command line: the worker takes no "write" word.
    std::vector<std::string> mount_arguments(const std::string &mount_point);
    // The container's guest exported to a plain image.
    std::string exported_image();

    // A mount that must be refused before anything is served: the refusal
    // line, then the clean end.
    void expect_refused(const char *code, const char *message);

    // Two sessions: the first writes files and an attribute with the marks
    // in place and reports its result then "unmounted"; the second finds them
    // all. The container then verifies (whole when `compressed`).
    void expect_sessions_keep_files(bool compressed, const char *backend);

    // SIGTERM to the worker of a session that wrote a file: it unmounts and
    // ends cleanly, and the attribute mark is gone.
    void expect_stop_signal_ends_cleanly();

    // A session whose filesystem process is killed after a write: the worker
    // reports the error and both marks stay.
    void kill_filesystem_process_of_a_session();

    // A session whose worker is killed during writes: both marks stay.
    void kill_worker_of_a_writing_session();

    const char *program_;
    const char *filesystem_;
    ContainerDir dir_;
    std::string container_;
    std::string request_;
    int sessions_ = 0;
};

}  // namespace workertest
