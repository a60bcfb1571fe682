// Helpers of the mount tests: a skip when FUSE is unusable, ext images made
// by mkfs.ext4, and the filesystem process started in raw or device mode and
// always unmounted and reaped, also when a test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct bv_device;

namespace mounttest {

// What a writable mount of an NTFS volume that its filesystem process
// refused says, with the Linux road that clears the volume's marks.
inline constexpr const char *kNtfsWriteRefused =
    "This NTFS volume could not be opened safely for writing: it is marked in use (dirty) or "
    "hibernated, or it is damaged. If Windows used it last, shut Windows down fully. Otherwise "
    "export its image (brimvale export), run /usr/bin/ntfsfix -d IMAGE on that image (not plain "
    "ntfsfix, which leaves the volume marked for a check by Windows) and convert the checked "
    "image into a new container (brimvale convert IMAGE NEW_FILE); the container stays unchanged.";

// What verify says of a container whose writable session did not finish.
inline constexpr const char *kUnfinishedState =
    "\nState: unfinished write session; an earlier writable mount ended without closing it. Mount "
    "it read-only to copy files off (brimvale mount), and repair it into a verified encrypted copy "
    "before writing to it again (brimvale repair). Should the repair find damaged data, export its "
    "image with the damaged ranges as zeros (brimvale export --zero-damaged), check that image "
    "with the filesystem's own checker and convert the checked image into a new container "
    "(brimvale convert IMAGE NEW_FILE).\n";

// A scratch directory on tmpfs when there is one (the volume's commits
// flush the image file), removed with its contents.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Runs a tool with the test environment; its exit status (-1 on a signal)
// and both output streams joined (or its standard output alone).
int run_tool(const std::vector<std::string> &argv, std::string *output = nullptr,
             bool standard_output_only = false);

// Starts a program (a peer's own driver, say) as a child of the test with the
// tools' PATH, standard input and output on /dev/null and standard error too
// unless `keep_errors`; its pid, or -1. The caller reaps it.
pid_t spawn_program(std::vector<std::string> arguments, bool keep_errors);

// Makes an ext4 image of `megabytes` with extra mkfs.ext4 arguments, mode
// 0600. Fails the test on error.
void make_image(const std::string &path, int megabytes,
                const std::vector<std::string> &options = {});

// The names in a folder of an ext4 image (".." and "." among them) as
// debugfs, e2fsprogs' own reader, lists them. A name removed from the start
// of a folder block stays there with inode 0 (libext2fs blanks it rather
// than merging it into an entry before it): such a name is not listed.
std::set<std::string> debugfs_names(const std::string &image, const std::string &folder);

// The SHA-256 of a file's contents as hex (to prove that nothing changed).
std::string file_digest(const std::string &path);

bool is_mounted(const std::string &mount_point);

// The mount table's line for the mount point (empty when not mounted).
std::string mount_entry(const std::string &mount_point);

bool wait_for(const std::function<bool()> &condition, std::chrono::milliseconds limit);

// The process serving a read-only disk image's guest volume at `folder`, or
// 0: one of Brimvale's guest drivers ("guest", the image, the folder and its
// activity socket) or the system's APFS driver (the folder last).
pid_t guest_driver(const std::string &folder);

// Runs `body` in a child process with the user's ids and no supplementary
// groups: its exit status, or -1 for a signal or after a minute. The group is
// the user's number unless given.
int as_user(uid_t user, const std::function<int()> &body);
int as_user(uid_t user, gid_t group, const std::function<int()> &body);
// Runs `steps` as the user and group (as as_user): what they report, cut to
// 4 KiB, "" when everything went as expected.
std::string steps_as_user(uid_t user, gid_t group, const std::function<std::string()> &steps);

// A file's whole content read through plain system calls, or
// "<open failed: ERRNO>".
std::string read_all(const std::string &path);

// Writes `data` to the file, created with `mode` when missing and opened with
// O_TRUNC or O_APPEND in `flags`. Fails the test on error.
void write_file(const std::string &path, const std::string &data, int flags, mode_t mode);

// Content of a large test file: every 8-byte word holds its own offset.
void fill_pattern(std::vector<char> &chunk, uint64_t offset);

// 0 for a call that returned 0, else errno.
int errno_of(int result);

// One system call's result with the errno it left, taken at once, so that a
// table of calls checks each call's own error rather than the last one's.
struct Attempt {
    int result;
    int error;
};
Attempt attempt(int result);

// Every kind of change to a read-only volume at `m` that holds the file
// "file" and the folder "dir" (opening for writing, creating, removing,
// renaming, linking, changing modes, owners, sizes, times and attributes)
// is refused with EROFS. Failures are the test's.
void expect_every_write_refused(const std::string &m);

// Steps that every writable filesystem's own scripted workload shares, on
// the volume mounted at `m`. `rename_steps` needs the file "notes.txt" and
// leaves it as "a/notes.txt", with "c/deeper.txt" holding "deep", "x2"
// holding "first" and the empty folder "c/inner"; `unlink_and_rmdir_steps`
// needs "c" and removes "c/inner". Failures are the test's: call them under
// ASSERT_NO_FATAL_FAILURE.
void rename_steps(const std::string &m);
void unlink_and_rmdir_steps(const std::string &m);

// A file of `bytes` in the pattern of `fill_pattern`, written in 1 MiB
// transfers and fsynced; and the check that a file holds exactly that.
void write_pattern_file(const std::string &path, uint64_t bytes);
void expect_pattern_file(const std::string &path, uint64_t bytes);
// The same for steps that report rather than fail the test (a made user's,
// in a child process): a file of `bytes` in the pattern from `base` on,
// created (never replaced), written a MiB at a time and fsynced; and the
// check that a file holds exactly that. Each gives "" or what failed.
std::string pattern_file_written(const std::string &path, uint64_t base, uint64_t bytes);
std::string pattern_file_read(const std::string &path, uint64_t base, uint64_t bytes);
// Reads the open file from its position to its end `block` bytes at a time,
// as cat reads, each read whole and in the pattern: the bytes read (the read
// that differs, failing the test, ends it).
uint64_t read_pattern_in_order(int fd, size_t block);

// The guest-mode contract of a filesystem program, on an image holding the
// file "file" with `content` and the folder "dir": the program returns once
// the volume is mounted at the caller's directory `guest` (made here, 0700)
// read-only, private and of `subtype`, its activity record answering on the
// socket it was given from the process that serves (a free-space question
// leaves its last use alone, a read moves it); the folder can be entered,
// nothing can be written, writers of the image are kept out while it is
// served; the unmount ends the serving process, which lets go of the image
// and removes its socket; not a byte of the image changed and the directory
// stays. Failures are the test's.
void expect_guest_mode_contract(const std::string &program, const std::string &image,
                                const std::string &guest, const std::string &subtype,
                                const std::string &content);

// The guest-mode refusals of a filesystem program, given a good `image` of
// its volume in `dir`: a missing image, an image of zeros, a missing
// directory, a missing argument and a relative activity socket each end the
// program with its status and message, and nothing is mounted.
void expect_guest_mode_refusals(const std::string &program, const ScratchDir &dir,
                                const std::string &image);

// The reads that a forked worker's device serves (FilesystemRun in device
// mode), counted in memory shared with the test: how many, and their bytes;
// and the bytes written to it.
class CountedReads {
  public:
    CountedReads();
    ~CountedReads();
    CountedReads(const CountedReads &) = delete;
    CountedReads &operator=(const CountedReads &) = delete;

    // For FilesystemRun::Options::open_device: the image served writable,
    // every read and write counted here.
    std::function<int(bv_device *)> open_device(const std::string &image);
    uint64_t reads() const;
    uint64_t bytes() const;
    uint64_t written() const;

    struct Counts;

  private:
    Counts *counts_;
};

// The filesystem program under test: the ext program unless named.
std::string filesystem_program(const char *name = "quorlin-ext4-worker-filesystem");

// One run of the filesystem process. In device mode a forked worker process
// opens the image through the raw backend (read-only or writable), serves it
// over a socket pair and starts the filesystem process as its child; in raw
// mode the test starts the process itself. The destructor unmounts
// (fusermount3 -u, else a lazy umount), kills what still runs and reaps it.
class FilesystemRun {
  public:
    struct Options {
        bool device_mode = false;
        bool read_only = false;  // device mode only: a read-only device
        // Device mode only: opens the device in the forked worker instead of
        // the raw image (0 or a negative code); the device's finish closes it.
        std::function<int(bv_device *)> open_device;
        std::string volume_name = "Test";
        const char *program = "quorlin-ext4-worker-filesystem";
        // The user the process runs as (0: the test's own), in device mode
        // with the forked worker. The image and the scratch directory must
        // be that user's.
        uid_t user = 0;
    };
    FilesystemRun(const ScratchDir &dir, const std::string &image, Options options);
    ~FilesystemRun();
    FilesystemRun(const FilesystemRun &) = delete;
    FilesystemRun &operator=(const FilesystemRun &) = delete;

    const std::string &mount_point() const { return mount_point_; }
    const std::string &activity_socket() const { return activity_socket_; }
    pid_t filesystem_pid() const { return filesystem_pid_; }
    pid_t worker_pid() const { return worker_pid_; }

    // True once the volume shows in the mount table (up to 20 s).
    bool wait_mounted();
    // Waits for the filesystem process to end: its exit status, -1 when a
    // signal ended it, -2 on time-out.
    int wait_filesystem_exit(std::chrono::milliseconds limit);
    // The worker's exit status in device mode (the final status it got).
    int wait_worker_exit(std::chrono::milliseconds limit);
    // fusermount3 -u of the mount point.
    int unmount();
    // The filesystem process's standard error so far.
    std::string log() const;

  private:
    std::string mount_point_;
    std::string activity_socket_;
    std::string log_path_;
    pid_t filesystem_pid_ = -1;
    pid_t worker_pid_ = -1;
    int filesystem_status_ = -3;
    int worker_status_ = -3;
    int report_fd_ = -1;  // device mode: the worker reports pids and statuses
};

}  // namespace mounttest
