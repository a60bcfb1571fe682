// Mounted containers beside the peers a user would choose instead: compressed,
// salted AES-256-XTS containers holding ext4, exFAT and NTFS, each mounted for
// writing by its worker, beside gocryptfs, securefs, a plain folder and the
// guest's own FUSE driver on a plain image (fuse2fs, exfat-fuse, ntfs-3g).
// Every target runs the small-file workloads (untar of a source tree, cp -a of
// it, rm -rf of both, git clone of a local repository) and the write workloads
// (1000 writes of 4 KiB into a new file and an fsync, as dd bs=4k conv=fsync;
// 200 new empty files; 64 writes of 1 MiB and an fsync), each with a sync, for
// several rounds in rotated order, and the medians are printed with their
// ratios; the ext4 container, gocryptfs, securefs and fuse2fs also get the
// large-file figures (sequential write and read, 4 KiB random reads).
// --counts instead traces one run of each workload (the untar and the write
// workloads) in each container (strace on the worker and its filesystem
// process) and prints what each entry, write or file cost: FUSE requests,
// bridge requests by kind, container writes, reads, checkpoints and flushes
// (with the time spent in the flushes, beside what one flush of the disk costs);
// each write workload also runs once untraced first, for its time per write or
// file and what the two processes spent on a CPU and waiting for one;
// with --parallel N, N untars of the tree run at once, each into a folder of
// its own, and the costs are per entry of all of them.
// --only picks one workload (or "writes", the three write workloads) for the
// rounds or the counts; --only "large files" instead writes a large file of
// random data into each container and beside them into gocryptfs, into a
// plain image of each guest under the guest's own FUSE driver and into a
// plain folder of the host, and reads it from start to end 128 KiB and 1 MiB
// at a time after a remount (containers through the mount service, for
// writing and read-only), with the host's cache warm and dropped, for
// --rounds rounds in rotated order; it prints the medians with each one's
// ratio to gocryptfs, and each read-only mount's to the writable mount of
// the same container.
// --mounts instead times `brimvale mount` (through the per-user mount service,
// which the tool starts) and `brimvale unmount` of each container beside
// gocryptfs mounting and unmounting a folder.
// --only "container sizes" instead writes 64 MiB (64 writes of 1 MiB and an
// fsync) and --size bytes (1 MiB writes and an fsync) into empty containers
// of 16 GiB, 256 GiB and 1 TiB of each guest, for --rounds rounds in rotated
// order, and prints each size's median time as a multiple of 16 GiB's, and
// what each filesystem process holds in RAM after the rounds and at its
// peak, with each size's as a multiple of 16 GiB's.
// --only "fragmented files" instead times random 4 KiB reads and writes inside
// a fragmented file of 4, 16, 64, 256 and 1024 MiB in each container, read
// after a remount, and prints the first read's time, each container's
// operations per second over the ext4 container's, and its time per read at
// 1024 MiB over 4 MiB.
// --only "large folders" instead makes 2,000, 20,000 and 100,000 empty files
// in one folder of each container and of gocryptfs, then stats 500 of them at
// random in the same mount (warm) and after a remount, and prints the time
// per create and per stat, with each size's as a multiple of the smallest
// size's.
// Meant for root (loop devices, dropping the page cache); an ordinary user
// with FUSE gets every figure but exfat-fuse's, the page cache left as it is
// but for the large files' own pages, which a user may drop. A
// reference that is not installed is left out, and said so. Whatever ends a
// run, its work folder goes with it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/executable.h"
#include "runtime/runtime.h"
#include "testsupport/credential_request.h"

namespace {

constexpr char kProgram[] = "bv-bench-mount";
constexpr char kPassword[] = "benchmark password";
constexpr size_t kChunk = 1 << 20;
constexpr size_t kRandomBlock = 4096;
constexpr int kRandomReads = 20000;
using Clock = std::chrono::steady_clock;

void take_down_what_is_mounted();

// The target (a container or a reference) that the step running now works on,
// which a failure names; empty between targets. Set by Naming only.
std::string &failing_target() {
    static std::string target;
    return target;
}

// Names `target` in any failure while it lives.
class Naming {
  public:
    explicit Naming(const std::string &target) : before_(failing_target()) {
        failing_target() = target;
    }
    ~Naming() { failing_target() = before_; }
    Naming(const Naming &) = delete;
    Naming &operator=(const Naming &) = delete;

  private:
    std::string before_;
};

// A failure part-way first takes down what the run has mounted, so that it
// leaves no mount, loop device or worker behind; it names the target it
// happened on. The work folder goes once this process has ended (supervise()).
[[noreturn]] void fail(const char *what, int code) {
    const std::string target = failing_target();
    take_down_what_is_mounted();
    bench::fail(kProgram, target.empty() ? what : (target + ": " + what).c_str(), code);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: %s [--size BYTES[M|G]] [--dir DIRECTORY] [--tree DIRECTORY]\n"
                 "          [--rounds N] [--fs ext4|exfat|ntfs]... [--counts [--parallel N]]\n"
                 "          [--mounts] [--only WORKLOAD]\n"
                 "  --size    size of the large test file, a multiple of 1 MiB (default 1G)\n"
                 "  --dir     where the containers and the references are made (default "
                 "/var/tmp)\n"
                 "  --tree    the source tree of the small-file workloads (default "
                 "/usr/include)\n"
                 "  --rounds  rounds of the small-file workloads (default 5)\n"
                 "  --fs      a guest filesystem to measure (default all three)\n"
                 "  --counts  trace one run of each workload in each container instead of\n"
                 "            timing, and print what one entry, write or file cost there\n"
                 "  --parallel  with --counts: N untars at once (default 1)\n"
                 "  --mounts  time brimvale mount and unmount (through the mount service)\n"
                 "            beside gocryptfs instead\n"
                 "  --only    one workload alone: \"untar\", \"git clone\", \"large files\"\n"
                 "            (sequential reads of a large file after remounts, writable\n"
                 "            and read-only, beside gocryptfs, the guest's own FUSE driver\n"
                 "            and a plain file), \"writes\" (the three below),\n"
                 "            \"4 KiB writes\" (1000 and an fsync), \"new files\" (200 empty\n"
                 "            ones), \"1 MiB writes\" (64 and an fsync) or \"container sizes\"\n"
                 "            (64 writes of 1 MiB and an fsync, and --size in 1 MiB writes\n"
                 "            and an fsync, in empty containers of 16 GiB, 256 GiB and 1 TiB;\n"
                 "            --dir needs 1 TiB free, as create asks) or \"fragmented files\"\n"
                 "            (random 4 KiB reads and writes in fragmented files) or\n"
                 "            \"large folders\" (2,000, 20,000 and 100,000 new files in a\n"
                 "            folder, then stat of 500 of them warm and after a remount)\n",
                 kProgram);
    std::exit(2);
}

uint64_t parse_size(const char *text) {
    char *end = nullptr;
    uint64_t value = std::strtoull(text, &end, 10);
    if (end != nullptr && (*end == 'G' || *end == 'g')) {
        value <<= 30;
        ++end;
    } else if (end != nullptr && (*end == 'M' || *end == 'm')) {
        value <<= 20;
        ++end;
    }
    if (end == nullptr || *end != '\0' || value == 0 || value % kChunk != 0) {
        return 0;
    }
    return value;
}

std::string beside_me(const char *name) {
    char self[4096];
    if (xqm_platform_executable(self, sizeof self) < 0) {
        fail("finding the benchmark's own path", errno);
    }
    std::string path = self;
    return path.substr(0, path.rfind('/') + 1) + name;
}

// Starts a program, its standard input from `input` when given.
pid_t start(const std::vector<std::string> &words, const std::string *input = nullptr) {
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input != nullptr) {
        if (pipe(pipe_fds) != 0) {
            fail("making a pipe", errno);
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The peers talk on standard error (securefs, ntfs-3g, git); a failure
    // shows in the exit status.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &word : words) {
        argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fail(("starting " + words[0]).c_str(), rc);
    }
    if (input != nullptr) {
        close(pipe_fds[0]);
        if (write(pipe_fds[1], input->data(), input->size()) !=
            static_cast<ssize_t>(input->size())) {
            fail("passing the credentials", errno);
        }
        close(pipe_fds[1]);
    }
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run(const std::vector<std::string> &words, const std::string *input = nullptr) {
    const int status = finish(start(words, input));
    if (status != 0) {
        fail(words[0].c_str(), status);
    }
}

// Mountinfo writes a space, tab, newline and backslash of a path as \ooo.
std::string mountinfo_path(const std::string &field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            field.find_first_not_of("01234567", i + 1) >= i + 4) {
            path += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// Every mount point of this process's view, as paths.
std::vector<std::string> mount_points() {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        points.push_back(mountinfo_path(point));
    }
    return points;
}

bool mounted(const std::string &mount_point) {
    const std::vector<std::string> points = mount_points();
    return std::find(points.begin(), points.end(), mount_point) != points.end();
}

void wait_mounted(const std::string &mount_point) {
    for (int i = 0; i < 600; ++i) {
        if (mounted(mount_point)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fail(("mounting " + mount_point).c_str(), ETIMEDOUT);
}

void drop_caches() {
    sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

struct Figures {
    double write_mbps = 0;
    double read_mbps = 0;
    double random_iops = 0;
};

struct AlignedBuffer {
    explicit AlignedBuffer(size_t size)
        : bytes(static_cast<char *>(std::aligned_alloc(4096, size))) {
        if (bytes == nullptr) {
            fail("allocating the transfer buffer", ENOMEM);
        }
    }
    ~AlignedBuffer() { std::free(bytes); }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    char *bytes;
};

double since(Clock::time_point begin) {
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Sequential write (with fsync) and read of `size` bytes, then 4 KiB random
// reads, in `directory`.
Figures measure(const std::string &directory, uint64_t size) {
    Figures figures;
    AlignedBuffer chunk(kChunk);
    std::mt19937_64 random(42);
    for (size_t i = 0; i < kChunk; ++i) {
        chunk.bytes[i] = static_cast<char>(random());
    }
    const std::string file = directory + "/large";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("creating the test file", errno);
    }
    auto begin = Clock::now();
    for (uint64_t done = 0; done < size; done += kChunk) {
        if (write(fd, chunk.bytes, kChunk) != static_cast<ssize_t>(kChunk)) {
            fail("writing", errno);
        }
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        fail("syncing", errno);
    }
    figures.write_mbps = static_cast<double>(size) / 1e6 / since(begin);
    drop_caches();
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("opening the test file", errno);
    }
    begin = Clock::now();
    for (uint64_t done = 0; done < size; done += kChunk) {
        if (read(fd, chunk.bytes, kChunk) != static_cast<ssize_t>(kChunk)) {
            fail("reading", errno);
        }
    }
    figures.read_mbps = static_cast<double>(size) / 1e6 / since(begin);
    drop_caches();
    std::uniform_int_distribution<uint64_t> pick(0, size / kRandomBlock - 1);
    begin = Clock::now();
    for (int i = 0; i < kRandomReads; ++i) {
        const auto offset = static_cast<off_t>(pick(random) * kRandomBlock);
        if (pread(fd, chunk.bytes, kRandomBlock, offset) != static_cast<ssize_t>(kRandomBlock)) {
            fail("random reading", errno);
        }
    }
    figures.random_iops = kRandomReads / since(begin);
    close(fd);
    unlink(file.c_str());
    return figures;
}

// A program's standard output (a failure ends the benchmark), its standard
// input from `input` when given.
std::string capture(const std::vector<std::string> &words, const std::string *input = nullptr) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fail("making a pipe", errno);
    }
    int in[2] = {-1, -1};
    if (input != nullptr && pipe2(in, O_CLOEXEC) != 0) {
        fail("making a pipe", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (input != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    std::vector<char *> argv;
    for (const std::string &word : words) {
        argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        fail(("starting " + words[0]).c_str(), rc);
    }
    if (input != nullptr) {
        close(in[0]);
        if (write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size())) {
            fail("passing the password", errno);
        }
        close(in[1]);
    }
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    if (finish(pid) != 0) {
        fail(words[0].c_str(), 1);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// One mounted place the workloads run in, and how it is taken down.
struct Target {
    std::string name;
    std::string label;              // what a failure names ("fuse2fs", "brimvale ext4 container")
    std::string root;               // where the workloads run
    std::vector<std::string> undo;  // fusermount3 -u / umount these, in order
    std::vector<pid_t> processes;   // reaped after the unmounts
    std::string loop;               // a loop device to detach, or ""
    pid_t worker = -1;              // our worker (its exit status must be 0)
};

// The targets mounted and not yet taken down, most recent last.
std::vector<Target> &mounted_now() {
    static std::vector<Target> targets;
    return targets;
}

const char *const kGuests[] = {"ext4", "exfat", "ntfs"};

std::string mount_root_path() {
    char root[1024];
    if (xqm_mount_root(root, sizeof root) != 0) {
        fail("finding the mount root", errno);
    }
    mkdir(root, 0700);
    return root;
}

// A new compressed AES-256-XTS container (Argon2id) holding `guest`.
void create_container(const std::string &container, const std::string &guest,
                      uint64_t volume_size) {
    const std::string create = testsupport::rekey_request("", kPassword, 9);
    run({beside_me("quorlin-engine"), "create", container, std::to_string(volume_size), guest,
         "BENCH", "fast", "16384"},
        &create);
}

// The container of `guest` made by create_container, mounted for writing by
// its worker.
Target mount_created_container(const std::string &work, const std::string &guest) {
    const std::string container = work + "/box-" + guest + ".xqm";
    struct stat file {};
    if (stat(container.c_str(), &file) != 0) {
        fail("finding the container", errno);
    }
    // The worker mounts only at a fresh name under the mount root.
    static int serial = 0;
    const std::string mount_point = mount_root_path() + "/00000000-BE0C-4000-8000-" +
                                    std::to_string(100000000000 + getpid() * 10 + serial++);
    const std::string unlock = testsupport::password_request(kPassword, 9);
    std::vector<std::string> words = {beside_me(("quorlin-" + guest + "-worker").c_str()),
                                      "mount",
                                      container,
                                      mount_point,
                                      std::to_string(file.st_dev),
                                      std::to_string(file.st_ino),
                                      work + "/activity-" + guest + ".sock",
                                      "Bench"};
    // The ext4 worker mounts read-only unless asked to write; the others always write.
    if (guest == "ext4") {
        words.push_back("write");
    }
    Target target;
    target.name = "container";
    target.label = "brimvale " + guest + " container";
    const Naming naming(target.label);
    target.worker = start(words, &unlock);
    wait_mounted(mount_point);
    target.root = mount_point;
    target.undo = {mount_point};
    mounted_now().push_back(target);
    return target;
}

// A new container holding `guest`, mounted for writing by its worker.
Target mount_container(const std::string &work, const std::string &guest, uint64_t volume_size) {
    {
        const Naming naming("brimvale " + guest + " container");
        create_container(work + "/box-" + guest + ".xqm", guest, volume_size);
    }
    return mount_created_container(work, guest);
}

// The program behind the guest's own FUSE driver.
const char *native_program(const std::string &guest) {
    return guest == "ext4"    ? "/usr/bin/fuse2fs"
           : guest == "exfat" ? "/sbin/mount.exfat-fuse"
                              : "/bin/ntfs-3g";
}

const char *native_name(const std::string &guest) {
    return guest == "ext4" ? "fuse2fs" : guest == "exfat" ? "exfat-fuse" : "ntfs-3g";
}

// Whether the reference `name` can run here; when it cannot, it is left out
// of the run and that is said.
bool reference_available(const std::string &name, const char *program) {
    if (access(program, X_OK) != 0) {
        std::fprintf(stderr, "%s: %s is not installed (%s): left out\n", kProgram, name.c_str(),
                     program);
        return false;
    }
    if (name == "exfat-fuse" && geteuid() != 0) {
        std::fprintf(stderr,
                     "%s: exfat-fuse mounts block devices only, and only root attaches a loop "
                     "device: left out\n",
                     kProgram);
        return false;
    }
    return true;
}

// A plain image of `volume_size` bytes holding an empty `guest` volume, and
// its mount point, both named after `name` in `work`.
std::string make_native_image(const std::string &work, const std::string &name,
                              const std::string &guest, uint64_t volume_size) {
    const Naming naming(native_name(guest));
    const std::string image = work + "/" + name + ".img";
    { std::ofstream created(image, std::ios::binary); }
    if (truncate(image.c_str(), static_cast<off_t>(volume_size)) != 0 ||
        mkdir((work + "/" + name).c_str(), 0700) != 0) {
        fail("sizing the plain image", errno);
    }
    if (guest == "ext4") {
        // fuse2fs serves the image's own owners: a root folder of root's would
        // refuse an ordinary user's files.
        run({"/sbin/mkfs.ext4", "-q", "-F", "-E",
             "root_owner=" + std::to_string(getuid()) + ":" + std::to_string(getgid()), image});
    } else if (guest == "exfat") {
        run({"/sbin/mkfs.exfat", image});
    } else {
        run({"/sbin/mkntfs", "-F", "-Q", "-q", image});
    }
    return image;
}

// The guest's own FUSE driver on `image` (made by make_native_image), at
// `mount_point`.
Target mount_native_image(const std::string &guest, const std::string &image,
                          const std::string &mount_point) {
    const Naming naming(native_name(guest));
    Target target;
    target.root = mount_point;
    target.undo = {mount_point};
    target.name = native_name(guest);
    target.label = target.name;
    if (guest == "ext4") {
        target.processes.push_back(start({"/usr/bin/fuse2fs", "-f", image, mount_point}));
    } else if (guest == "exfat") {
        // exfat-fuse mounts block devices only; it goes to the background once mounted.
        target.loop = capture({"/sbin/losetup", "--find", "--show", image});
        target.processes.push_back(
            start({"/sbin/mount.exfat-fuse", "-o", "noatime", target.loop, mount_point}));
    } else {
        target.processes.push_back(start({"/bin/ntfs-3g", "-o", "no_detach", image, mount_point}));
    }
    wait_mounted(mount_point);
    mounted_now().push_back(target);
    return target;
}

// The guest's own FUSE driver on a plain image of the same size.
Target mount_native(const std::string &work, const std::string &guest, uint64_t volume_size) {
    const std::string name = "native-" + guest;
    return mount_native_image(guest, make_native_image(work, name, guest, volume_size),
                              work + "/" + name);
}

// The gocryptfs folder made by mount_gocryptfs, mounted.
Target mount_made_gocryptfs(const std::string &work) {
    const Naming naming("gocryptfs");
    const std::string cipher = work + "/gocryptfs.cipher";
    const std::string plain = work + "/gocryptfs";
    const std::string password_file = work + "/gocryptfs.pass";
    run({"/usr/bin/gocryptfs", "-quiet", "-nosyslog", "-passfile", password_file, cipher, plain});
    Target target;
    target.name = "gocryptfs";
    target.label = target.name;
    target.root = plain;
    target.undo = {plain};
    mounted_now().push_back(target);
    return target;
}

Target mount_gocryptfs(const std::string &work) {
    const Naming naming("gocryptfs");
    const std::string cipher = work + "/gocryptfs.cipher";
    const std::string password_file = work + "/gocryptfs.pass";
    std::ofstream(password_file) << kPassword << "\n";
    if (mkdir(cipher.c_str(), 0700) != 0 || mkdir((work + "/gocryptfs").c_str(), 0700) != 0) {
        fail("making the gocryptfs folders", errno);
    }
    run({"/usr/bin/gocryptfs", "-init", "-quiet", "-passfile", password_file, cipher});
    return mount_made_gocryptfs(work);
}

Target mount_securefs(const std::string &work) {
    const Naming naming("securefs");
    const std::string data = work + "/securefs.data";
    const std::string plain = work + "/securefs";
    if (mkdir(data.c_str(), 0700) != 0 || mkdir(plain.c_str(), 0700) != 0) {
        fail("making the securefs folders", errno);
    }
    run({"/usr/bin/securefs", "create", "--pass", kPassword, data});
    Target target;
    target.name = "securefs";
    target.label = target.name;
    target.processes.push_back(
        start({"/usr/bin/securefs", "mount", "--pass", kPassword, data, plain}));
    wait_mounted(plain);
    target.root = plain;
    target.undo = {plain};
    mounted_now().push_back(target);
    return target;
}

Target plain_folder(const std::string &work) {
    Target target;
    target.name = "plain folder";
    target.label = target.name;
    target.root = work + "/plain";
    if (mkdir(target.root.c_str(), 0700) != 0) {
        fail("making the plain folder", errno);
    }
    return target;
}

// Unmounts and reaps; our worker must end cleanly.
void take_down(const Target &target) {
    const Naming naming(target.label);
    auto &mounted = mounted_now();
    mounted.erase(std::remove_if(mounted.begin(), mounted.end(),
                                 [&](const Target &t) { return t.root == target.root; }),
                  mounted.end());
    for (const std::string &point : target.undo) {
        if (target.loop.empty()) {
            run({"/usr/bin/fusermount3", "-u", point});
        } else {
            run({"/bin/umount", point});
        }
    }
    for (pid_t pid : target.processes) {
        finish(pid);
    }
    if (!target.loop.empty()) {
        run({"/sbin/losetup", "--detach", target.loop});
    }
    if (target.worker > 0) {
        const int status = finish(target.worker);
        rmdir(target.root.c_str());
        if (status != 0) {
            fail("the worker's exit", status);
        }
    }
}

// After a failure: every step tried, whatever the one before it answered.
void take_down_what_is_mounted() {
    static bool taking_down = false;
    if (taking_down) {
        return;
    }
    taking_down = true;
    auto &mounted = mounted_now();
    for (auto target = mounted.rbegin(); target != mounted.rend(); ++target) {
        for (const std::string &point : target->undo) {
            // Lazily: a failed step may have left a process inside.
            finish(start(target->loop.empty()
                             ? std::vector<std::string>{"/usr/bin/fusermount3", "-u", "-z", point}
                             : std::vector<std::string>{"/bin/umount", "-l", point}));
        }
        for (pid_t pid : target->processes) {
            finish(pid);
        }
        if (!target->loop.empty()) {
            finish(start({"/sbin/losetup", "--detach", target->loop}));
        }
        if (target->worker > 0) {
            finish(target->worker);
            // The worker's mount point, which it removes only when it ends cleanly.
            rmdir(target->root.c_str());
        }
    }
    mounted.clear();
}

// The workloads, each ending with a sync, in the order a round runs them.
struct Workload {
    const char *name;
    std::function<void(const std::string &root)> run;
    std::function<void(const std::string &root)> after;  // untimed clean-up
    // What --counts divides by: the operations one run makes, and their name.
    double operations = 0;
    const char *unit = "";
};

std::vector<Workload> workloads(const std::string &tarball, const std::string &repository) {
    return {
        {"untar",
         [tarball](const std::string &root) {
             if (mkdir((root + "/tree").c_str(), 0700) != 0) {
                 fail("making the untar folder", errno);
             }
             run({"/bin/tar", "-xf", tarball, "-C", root + "/tree"});
         },
         nullptr},
        {"cp -a",
         [](const std::string &root) {
             run({"/bin/cp", "-a", root + "/tree", root + "/copy"});
         },
         nullptr},
        {"rm -rf",
         [](const std::string &root) {
             run({"/bin/rm", "-rf", root + "/tree", root + "/copy"});
         },
         nullptr},
        {"git clone",
         [repository](const std::string &root) {
             run({"/usr/bin/git", "clone", "-q", "--no-hardlinks", repository, root + "/clone"});
         },
         [](const std::string &root) {
             run({"/bin/rm", "-rf", root + "/clone"});
         }},
    };
}

// ---- writes -------------------------------------------------------------------

constexpr int kSmallWrites = 1000;  // as dd bs=4k count=1000 conv=fsync
constexpr size_t kSmallBlock = 4096;
constexpr int kNewFiles = 200;
constexpr int kLargeWrites = 64;  // of 1 MiB each

// `count` writes of `block` bytes in sequence into a new file, then one fsync
// and the close: what `dd bs=BLOCK count=COUNT conv=fsync` does. The bytes do
// not compress and every block differs (a store may keep neither zeros nor
// repeats as written).
void write_in_pieces(const std::string &path, size_t block, int count) {
    AlignedBuffer buffer(block);
    std::mt19937_64 random(7);
    for (size_t i = 0; i < block; ++i) {
        buffer.bytes[i] = static_cast<char>(random());
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("creating the written file", errno);
    }
    for (int i = 0; i < count; ++i) {
        std::memcpy(buffer.bytes, &i, sizeof i);
        if (write(fd, buffer.bytes, block) != static_cast<ssize_t>(block)) {
            // Closed first: a file left open keeps the mount, and with it the
            // worker that fail() waits for, alive.
            const int error = errno;
            close(fd);
            fail("writing", error);
        }
    }
    const bool synced = fsync(fd) == 0;
    const int error = errno;
    if (close(fd) != 0 || !synced) {
        fail("syncing the written file", synced ? errno : error);
    }
}

// `count` new empty files in a new folder, each created and closed.
void make_empty_files(const std::string &folder, int count) {
    if (mkdir(folder.c_str(), 0700) != 0) {
        fail("making the folder of new files", errno);
    }
    for (int i = 0; i < count; ++i) {
        const std::string path = folder + "/file" + std::to_string(i);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || close(fd) != 0) {
            fail("creating an empty file", errno);
        }
    }
}

// Small writes, and large ones in the pieces a program writes them.
std::vector<Workload> write_workloads() {
    auto remove = [](const char *name) {
        return [name](const std::string &root) { run({"/bin/rm", "-rf", root + "/" + name}); };
    };
    return {
        {"4 KiB writes",
         [](const std::string &root) {
             write_in_pieces(root + "/small", kSmallBlock, kSmallWrites);
         },
         remove("small"), kSmallWrites, "write"},
        {"new files", [](const std::string &root) { make_empty_files(root + "/files", kNewFiles); },
         remove("files"), kNewFiles, "file"},
        {"1 MiB writes",
         [](const std::string &root) { write_in_pieces(root + "/large", kChunk, kLargeWrites); },
         remove("large"), kLargeWrites, "write"},
    };
}

// What each write workload does, as its heading says it.
std::string describe(const Workload &workload) {
    const std::string name = workload.name;
    if (name == "4 KiB writes") {
        return std::to_string(kSmallWrites) + " writes of 4 KiB into a new file, then fsync";
    }
    if (name == "new files") {
        return std::to_string(kNewFiles) + " empty files created";
    }
    if (name == "1 MiB writes") {
        return std::to_string(kLargeWrites) + " writes of 1 MiB into a new file, then fsync";
    }
    return name;
}

// Rounds of every workload on every target, the order of the targets
// rotated from round to round; seconds per workload and target.
std::vector<std::vector<std::vector<double>>> time_rounds(const std::vector<Target> &targets,
                                                          const std::vector<Workload> &work,
                                                          int rounds) {
    std::vector<std::vector<std::vector<double>>> seconds(
        work.size(), std::vector<std::vector<double>>(targets.size()));
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < targets.size(); ++k) {
            const size_t t = (k + static_cast<size_t>(round)) % targets.size();
            const Naming naming(targets[t].label);
            for (size_t w = 0; w < work.size(); ++w) {
                drop_caches();
                const auto begin = Clock::now();
                work[w].run(targets[t].root);
                sync();
                seconds[w][t].push_back(since(begin));
                if (work[w].after) {
                    work[w].after(targets[t].root);
                    sync();
                }
            }
        }
    }
    return seconds;
}

double median_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n == 0 ? 0 : n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// The filesystem process: the worker's only child.
pid_t child_of(pid_t worker) {
    std::ifstream children("/proc/" + std::to_string(worker) + "/task/" + std::to_string(worker) +
                           "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

// What a process holds in RAM now (VmRSS) and has held at most (VmHWM), in
// MiB; 0 where its status cannot be read.
struct Resident {
    double now = 0;
    double peak = 0;
};

Resident resident_of(pid_t pid) {
    Resident resident;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        double *field = line.rfind("VmRSS:", 0) == 0   ? &resident.now
                        : line.rfind("VmHWM:", 0) == 0 ? &resident.peak
                                                       : nullptr;
        if (field != nullptr) {
            *field = std::atof(line.c_str() + 6) / 1024;  // the kernel counts in kB
        }
    }
    return resident;
}

// ---- writes by container size ------------------------------------------------

// The same writes into empty containers of 16 GiB, 256 GiB and 1 TiB (sparse
// files, as create makes them): what a write costs should not follow the
// size of the volume it lands in.
constexpr uint64_t kContainerSizes[] = {16ull << 30, 256ull << 30, 1ull << 40};

std::string size_name(uint64_t bytes) {
    return bytes >= 1ull << 40 ? std::to_string(bytes >> 40) + " TiB"
                               : std::to_string(bytes >> 30) + " GiB";
}

// Rounds of 64 writes of 1 MiB and an fsync, and of `size` bytes written in
// 1 MiB writes and an fsync, in a container of each size for each guest
// (the three of a guest mounted together, their order rotated from round to
// round); the medians, and each size's time as a multiple of 16 GiB's; then
// what each container's filesystem process holds in RAM after the rounds and
// at its peak, and each size's as a multiple of 16 GiB's.
void time_sizes(const std::string &work, const std::vector<std::string> &guests, uint64_t size,
                int rounds) {
    std::vector<Workload> writes;
    for (const Workload &workload : write_workloads()) {
        if (std::string(workload.name) == "1 MiB writes") {
            writes.push_back(workload);
        }
    }
    const int large_writes = static_cast<int>(size / kChunk);
    writes.push_back({"large writes",
                      [large_writes](const std::string &root) {
                          write_in_pieces(root + "/written", kChunk, large_writes);
                      },
                      [](const std::string &root) {
                          run({"/bin/rm", "-f", root + "/written"});
                      },
                      static_cast<double>(large_writes), "write"});
    double load_before[3] = {};
    getloadavg(load_before, 3);
    // [guest][workload][size]: the medians.
    std::vector<std::vector<std::vector<double>>> medians;
    // [guest][size]
    std::vector<std::vector<Resident>> resident;
    for (const std::string &guest : guests) {
        std::vector<Target> targets;
        std::vector<std::string> folders;
        for (const uint64_t volume : kContainerSizes) {
            folders.push_back(work + "/" + guest + "-" + std::to_string(volume >> 30) + "G");
            if (mkdir(folders.back().c_str(), 0700) != 0) {
                fail("making a container's folder", errno);
            }
            targets.push_back(mount_container(folders.back(), guest, volume));
        }
        const auto seconds = time_rounds(targets, writes, rounds);
        resident.emplace_back();
        for (const Target &target : targets) {
            resident.back().push_back(resident_of(child_of(target.worker)));
        }
        for (const Target &target : targets) {
            take_down(target);
        }
        for (const std::string &folder : folders) {
            run({"/bin/rm", "-rf", folder});
        }
        medians.emplace_back();
        for (const auto &per_size : seconds) {
            medians.back().emplace_back();
            for (const auto &samples : per_size) {
                medians.back().back().push_back(median_of(samples));
            }
        }
    }
    double load_after[3] = {};
    getloadavg(load_after, 3);
    std::printf(
        "writes by container size: empty containers (sparse) of each size, medians of %d "
        "rounds in seconds (with sync), each size's time as a multiple of %s's (goal: %s "
        "within 1.3x)\n",
        rounds, size_name(kContainerSizes[0]).c_str(),
        size_name(kContainerSizes[std::size(kContainerSizes) - 1]).c_str());
    std::printf("load %.2f %.2f %.2f before, %.2f %.2f %.2f after (%ld cores)\n", load_before[0],
                load_before[1], load_before[2], load_after[0], load_after[1], load_after[2],
                sysconf(_SC_NPROCESSORS_ONLN));
    for (size_t w = 0; w < writes.size(); ++w) {
        const std::string heading =
            std::string(writes[w].name) == "large writes"
                ? std::to_string(large_writes) + " writes of 1 MiB into a new file, then fsync"
                : describe(writes[w]);
        std::printf("\n%s\n", heading.c_str());
        for (size_t g = 0; g < guests.size(); ++g) {
            const std::vector<double> &times = medians[g][w];
            std::printf("  %-6s container", guests[g].c_str());
            for (size_t v = 0; v < times.size(); ++v) {
                std::printf("  %s %8.2f s", size_name(kContainerSizes[v]).c_str(), times[v]);
                if (v > 0) {
                    std::printf(" (%.2fx)", times[0] > 0 ? times[v] / times[0] : 0.0);
                }
            }
            std::printf("\n");
        }
    }
    std::printf(
        "\nresident memory of the filesystem process after the rounds (VmRSS) and at "
        "its peak (VmHWM), MiB, each size's as a multiple of %s's (goal: %s within "
        "1.5x)\n",
        size_name(kContainerSizes[0]).c_str(),
        size_name(kContainerSizes[std::size(kContainerSizes) - 1]).c_str());
    for (size_t g = 0; g < guests.size(); ++g) {
        const std::vector<Resident> &sizes = resident[g];
        std::printf("  %-6s container", guests[g].c_str());
        for (size_t v = 0; v < sizes.size(); ++v) {
            std::printf("  %s %6.1f / %6.1f", size_name(kContainerSizes[v]).c_str(), sizes[v].now,
                        sizes[v].peak);
            if (v > 0) {
                std::printf(" (%.2fx / %.2fx)",
                            sizes[0].now > 0 ? sizes[v].now / sizes[0].now : 0.0,
                            sizes[0].peak > 0 ? sizes[v].peak / sizes[0].peak : 0.0);
            }
        }
        std::printf("\n");
    }
}

// ---- large files only ---------------------------------------------------------

// A large file of random data read from start to end as users read it: cat
// and cp read 128 KiB at a time, other programs 1 MiB. Every read follows a
// remount (each container unmounted and mounted again through the mount
// service, gocryptfs likewise), with the host's cache holding the files
// behind the mount whole (warm) or emptied (dropped).
constexpr size_t kLargeReadSizes[] = {128 << 10, 1 << 20};

// Where a large file is read, and how it is mounted again.
struct LargeTarget {
    std::string name;
    std::vector<std::string> backing;  // the host files behind the mount
    std::function<void(LargeTarget &)> mount, unmount;
    bool writes = false;   // writes the file that it and the row after it read
    bool writable = true;  // a container mounted for writing
    std::string root;      // where it is mounted now
    std::string session;   // a container's session in the mount service
};

// The top-level objects of a JSON array, as text (braces inside strings are
// skipped).
std::vector<std::string> json_objects(const std::string &array) {
    std::vector<std::string> objects;
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < array.size(); ++i) {
        const char c = array[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{' && depth++ == 0) {
            start = i;
        } else if (c == '}' && --depth == 0) {
            objects.push_back(array.substr(start, i + 1 - start));
        }
    }
    return objects;
}

// The first text field `key` in an object, its escaped slashes restored (the
// bench's own paths and ids need no other escape), else "".
std::string json_text(const std::string &object, const std::string &key) {
    const std::string start = "\"" + key + "\":\"";
    const size_t at = object.find(start);
    const size_t end = at == std::string::npos ? at : object.find('"', at + start.size());
    std::string text =
        end == std::string::npos ? "" : object.substr(at + start.size(), end - at - start.size());
    for (size_t slash = text.find("\\/"); slash != std::string::npos; slash = text.find("\\/")) {
        text.erase(slash, 1);
    }
    return text;
}

// Mounts a container through the mount service that `brimvale` starts: its
// session is the one with the container's path among every session of the
// user in the answer.
void mount_through_service(LargeTarget &target) {
    const std::string password = std::string(kPassword) + "\n";
    const std::string &container = target.backing.front();
    std::vector<std::string> words = {beside_me("brimvale"), "mount", container, "--password-stdin",
                                      "--json"};
    if (target.writable) {
        words.push_back("--experimental-write");
    }
    const std::string answer = capture(words, &password);
    target.root.clear();
    for (const std::string &object : json_objects(answer)) {
        if (json_text(object, "path") == container) {
            target.root = json_text(object, "guestPath");
            target.session = json_text(object, "id");
        }
    }
    if (target.root.empty() || target.session.empty()) {
        fail("finding the mounted session", EPROTO);
    }
    wait_mounted(target.root);
    // A failed run takes it down lazily, as any other FUSE mount.
    Target mounted;
    mounted.root = target.root;
    mounted.undo = {target.root};
    mounted_now().push_back(mounted);
}

void unmount_through_service(LargeTarget &target) {
    auto &mounted = mounted_now();
    mounted.erase(std::remove_if(mounted.begin(), mounted.end(),
                                 [&](const Target &t) { return t.root == target.root; }),
                  mounted.end());
    run({beside_me("brimvale"), "unmount", target.session});
}

// A new container of `guest`: mounted for writing (the file is written
// there), and the same container mounted as a user mounts to read, without
// asking for writing (ext4's worker then serves it read-only, exFAT and NTFS
// are served by the disk-image worker and the guest's process over its image).
std::vector<LargeTarget> large_container(const std::string &work, const std::string &guest,
                                         uint64_t volume_size) {
    LargeTarget target;
    target.name = guest + " container";
    target.backing = {work + "/large-" + guest + ".xqm"};
    {
        const Naming naming("brimvale " + target.name);
        create_container(target.backing.front(), guest, volume_size);
    }
    target.mount = mount_through_service;
    target.unmount = unmount_through_service;
    target.writes = true;
    LargeTarget read_only = target;
    read_only.name = guest + " read-only";
    read_only.writes = false;
    read_only.writable = false;
    return {target, read_only};
}

LargeTarget large_gocryptfs(const std::string &work) {
    const Naming naming("gocryptfs");
    LargeTarget target;
    target.name = "gocryptfs";
    const std::string cipher = work + "/large-gocryptfs.cipher";
    const std::string plain = work + "/large-gocryptfs";
    const std::string password_file = work + "/large-gocryptfs.pass";
    std::ofstream(password_file) << kPassword << "\n";
    if (mkdir(cipher.c_str(), 0700) != 0 || mkdir(plain.c_str(), 0700) != 0) {
        fail("making the gocryptfs folders", errno);
    }
    run({"/usr/bin/gocryptfs", "-init", "-quiet", "-passfile", password_file, cipher});
    target.backing = {cipher};
    target.writes = true;
    target.mount = [=](LargeTarget &self) {
        run({"/usr/bin/gocryptfs", "-quiet", "-nosyslog", "-passfile", password_file, cipher,
             plain});
        self.root = plain;
        Target mounted;
        mounted.root = plain;
        mounted.undo = {plain};
        mounted_now().push_back(mounted);
    };
    target.unmount = [](LargeTarget &self) {
        Target mounted;
        mounted.root = self.root;
        mounted.undo = {self.root};
        take_down(mounted);
    };
    return target;
}

// The guest's plain image, with the file written into it, served by the
// guest's own FUSE driver: what the same volume reads at without encryption
// or our processes.
LargeTarget large_native(const std::string &work, const std::string &guest, uint64_t volume_size) {
    LargeTarget target;
    target.name = std::string(native_name(guest)) + " plain";
    const std::string name = "large-native-" + guest;
    const std::string image = make_native_image(work, name, guest, volume_size);
    const std::string mount_point = work + "/" + name;
    target.backing = {image};
    target.writes = true;
    // The driver's processes and loop device, for its unmount.
    auto mounted = std::make_shared<Target>();
    target.mount = [=](LargeTarget &self) {
        *mounted = mount_native_image(guest, image, mount_point);
        self.root = mounted->root;
    };
    target.unmount = [=](LargeTarget &) { take_down(*mounted); };
    return target;
}

// The file in a folder of the host's own filesystem, read by the kernel
// alone: the most any mount above it could read at.
LargeTarget large_plain_file(const std::string &work) {
    LargeTarget target;
    target.name = "plain file";
    target.root = work + "/large-plain";
    if (mkdir(target.root.c_str(), 0700) != 0) {
        fail("making the plain folder", errno);
    }
    target.backing = {target.root};
    target.writes = true;
    target.mount = [](LargeTarget &) {};
    target.unmount = [](LargeTarget &) {};
    return target;
}

// The bits of `state` stirred so that neighbouring states give unrelated
// words (splitmix64's finaliser).
uint64_t mixed(uint64_t state) {
    state = (state ^ (state >> 30)) * 0xbf58476d1ce4e5b9ull;
    state = (state ^ (state >> 27)) * 0x94d049bb133111ebull;
    return state ^ (state >> 31);
}

// Random bytes that differ from MiB to MiB: what a download or a video holds.
void fill_random(char *bytes, size_t length, uint64_t seed) {
    uint64_t state = seed * 0x9e3779b97f4a7c15ull;
    for (size_t at = 0; at + sizeof(uint64_t) <= length; at += sizeof(uint64_t)) {
        state += 0x9e3779b97f4a7c15ull;
        const uint64_t word = mixed(state);
        std::memcpy(bytes + at, &word, sizeof word);
    }
}

// Writes `size` bytes of random data to `file` in 1 MiB writes and an fsync:
// MB/s.
double write_large(const std::string &file, uint64_t size) {
    AlignedBuffer chunk(kChunk);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("creating the large file", errno);
    }
    const auto begin = Clock::now();
    for (uint64_t done = 0; done < size; done += kChunk) {
        fill_random(chunk.bytes, kChunk, done / kChunk + 1);
        if (write(fd, chunk.bytes, kChunk) != static_cast<ssize_t>(kChunk)) {
            fail("writing the large file", errno);
        }
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        fail("syncing the large file", errno);
    }
    return static_cast<double>(size) / 1e6 / since(begin);
}

// Every file under `path`, or `path` itself.
std::vector<std::string> files_under(const std::string &path) {
    std::vector<std::string> files;
    if (std::filesystem::is_directory(path)) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    } else {
        files.push_back(path);
    }
    return files;
}

// Reads every file under `path` (or `path` itself) into the host's cache.
void warm(const std::string &path) {
    AlignedBuffer chunk(kChunk);
    for (const std::string &file : files_under(path)) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail("warming the host's cache", errno);
        }
        while (read(fd, chunk.bytes, kChunk) > 0) {
        }
        close(fd);
    }
}

// Drops what the host's cache holds of every file under `path` (or `path`
// itself): what an ordinary user can drop, where only root drops the whole
// cache. The files' pages are written first, as only clean pages go.
void forget_cached(const std::string &path) {
    for (const std::string &file : files_under(path)) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail("dropping the host's cache", errno);
        }
        const int advised =
            fdatasync(fd) == 0 ? posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) : errno;
        close(fd);
        if (advised != 0) {
            fail("dropping the host's cache", advised);
        }
    }
}

// Reads `file` from start to end, `block` bytes a read: MB/s.
double read_large(const std::string &file, uint64_t size, size_t block) {
    AlignedBuffer buffer(block);
    const auto begin = Clock::now();
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("opening the large file", errno);
    }
    uint64_t total = 0;
    ssize_t got = 0;
    while ((got = read(fd, buffer.bytes, block)) > 0) {
        total += static_cast<uint64_t>(got);
    }
    if (got < 0 || total != size) {
        fail("reading the large file", got < 0 ? errno : EIO);
    }
    close(fd);
    return static_cast<double>(size) / 1e6 / since(begin);
}

// The containers of `guests` beside gocryptfs, each guest's plain image under
// its own FUSE driver and a plain file of the host's: the file written once
// into each, then for `rounds` rounds, the targets in rotated order, each
// read (128 KiB and 1 MiB at a time, warm and dropped) after a remount,
// through a writable mount and a read-only one. Medians, and each figure as
// a multiple of gocryptfs's (1 or more: as fast or faster); then each
// read-only mount's as a multiple of the writable mount's of its container.
void time_large(const std::string &work, const std::vector<std::string> &guests,
                uint64_t volume_size, uint64_t size, int rounds) {
    // A service already running may be another build's.
    run({beside_me("brimvale"), "stop-service"});
    std::vector<LargeTarget> targets;
    for (const std::string &guest : guests) {
        for (LargeTarget &target : large_container(work, guest, volume_size)) {
            targets.push_back(target);
        }
    }
    const size_t reference = targets.size();
    targets.push_back(large_gocryptfs(work));
    for (const std::string &guest : guests) {
        if (reference_available(native_name(guest), native_program(guest))) {
            targets.push_back(large_native(work, guest, volume_size));
        }
    }
    targets.push_back(large_plain_file(work));
    std::vector<double> write_mbps;
    for (LargeTarget &target : targets) {
        const Naming naming(target.name);
        write_mbps.push_back(0);
        if (target.writes) {
            target.mount(target);
            write_mbps.back() = write_large(target.root + "/large", size);
            target.unmount(target);
        }
    }
    // [read size][warm 0, dropped 1][target]: one sample a round.
    constexpr size_t kSizes = std::size(kLargeReadSizes);
    std::vector<std::vector<std::vector<std::vector<double>>>> samples(
        kSizes, std::vector<std::vector<std::vector<double>>>(
                    2, std::vector<std::vector<double>>(targets.size())));
    double load_before[3] = {};
    double load_after[3] = {};
    getloadavg(load_before, 3);
    for (int round = 0; round < rounds; ++round) {
        // The service takes so many mounts in ten minutes: each round has a
        // fresh one (the next mount starts it).
        run({beside_me("brimvale"), "stop-service"});
        for (size_t k = 0; k < targets.size(); ++k) {
            const size_t t = (k + static_cast<size_t>(round)) % targets.size();
            LargeTarget &target = targets[t];
            const Naming naming(target.name);
            for (size_t s = 0; s < kSizes; ++s) {
                for (int dropped = 0; dropped < 2; ++dropped) {
                    target.mount(target);
                    for (const std::string &file : target.backing) {
                        if (dropped == 1) {
                            forget_cached(file);
                        } else {
                            warm(file);
                        }
                    }
                    if (dropped == 1) {
                        drop_caches();
                    }
                    samples[s][static_cast<size_t>(dropped)][t].push_back(
                        read_large(target.root + "/large", size, kLargeReadSizes[s]));
                    target.unmount(target);
                }
            }
        }
    }
    getloadavg(load_after, 3);
    run({beside_me("brimvale"), "stop-service"});
    std::printf(
        "%llu MiB file of random data read from start to end after a remount, the host's cache "
        "holding the files behind the mount (warm) or not (dropped%s); medians of %d rounds in "
        "MB/s, and each figure as a multiple of gocryptfs's (1 or more: as fast or faster)\n",
        static_cast<unsigned long long>(size >> 20),
        geteuid() == 0 ? "" : ": those files' pages alone, as an ordinary user", rounds);
    std::printf("load %.2f %.2f %.2f before the rounds, %.2f %.2f %.2f after (%ld cores)\n",
                load_before[0], load_before[1], load_before[2], load_after[0], load_after[1],
                load_after[2], sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-16s", "");
    for (size_t s = 0; s < kSizes; ++s) {
        for (const char *cache : {"warm", "dropped"}) {
            std::printf("  %4zu KiB reads, %-7s", kLargeReadSizes[s] >> 10, cache);
        }
    }
    std::printf("  written (1 MiB, fsync)\n");
    for (size_t t = 0; t < targets.size(); ++t) {
        std::printf("%-16s", targets[t].name.c_str());
        for (size_t s = 0; s < kSizes; ++s) {
            for (size_t dropped = 0; dropped < 2; ++dropped) {
                const double mine = median_of(samples[s][dropped][t]);
                const double theirs = median_of(samples[s][dropped][reference]);
                if (t == reference) {
                    std::printf("  %8.1f %15s", mine, "");
                } else {
                    std::printf("  %8.1f (%5.2fx)       ", mine, theirs > 0 ? mine / theirs : 0.0);
                }
            }
        }
        if (write_mbps[t] > 0) {
            std::printf("  %8.1f", write_mbps[t]);
        }
        std::printf("\n");
    }
    // The read-only mount reads the same container as the writable row
    // before it.
    std::printf("read-only over writable, same container (1 or more: as fast or faster)\n");
    for (size_t t = 1; t < reference; ++t) {
        if (targets[t].writable || !targets[t - 1].writable) {
            continue;
        }
        std::printf("%-16s", targets[t].name.c_str());
        for (size_t s = 0; s < kSizes; ++s) {
            for (size_t dropped = 0; dropped < 2; ++dropped) {
                const double mine = median_of(samples[s][dropped][t]);
                const double theirs = median_of(samples[s][dropped][t - 1]);
                std::printf("  %8.2fx %14s", theirs > 0 ? mine / theirs : 0.0, "");
            }
        }
        std::printf("\n");
    }
}

// ---- fragmented files ---------------------------------------------------------

// Random 4 KiB reads and writes inside a fragmented file: two files grown in
// turns, 32 KiB at a time, so that no two pieces of either lie side by side
// (what two downloads side by side leave, or a database beside its journal).
constexpr uint64_t kTurn = 32 << 10;
const uint64_t kFragmentedSizes[] = {4ull << 20, 16ull << 20, 64ull << 20, 256ull << 20,
                                     1ull << 30};
// Each figure runs this many operations, or for this long when it is slower.
constexpr size_t kFragmentedReads = 1000;
constexpr size_t kFragmentedWrites = 2000;
// What the check after the writes reads at a time, as cat and cp read.
constexpr uint64_t kCheckPiece = 128 << 10;
constexpr double kFragmentedSeconds = 5;

// Block `block` of file `file` as written the `version`th time: pseudo-random
// words that do not compress and differ from block to block and version to
// version, so that every read can be checked.
void fill_block(char *bytes, uint64_t file, uint64_t block, uint32_t version) {
    uint64_t state = (file << 56) ^ (block << 20) ^ version;
    for (size_t at = 0; at < kRandomBlock; at += sizeof(uint64_t)) {
        state += 0x9e3779b97f4a7c15ull;
        const uint64_t word = mixed(state);
        std::memcpy(bytes + at, &word, sizeof word);
    }
}

struct RandomFigures {
    double first_read = 0;  // milliseconds of the first read after the mount
    double reads = 0;       // 4 KiB reads per second
    double writes = 0;      // 4 KiB writes per second, with one fsync at the end
};

// Grows two files of `size` bytes in turns in the container of `guest`,
// mounted at `target`, and mounts it again, so that the reads start as a
// user's do on a file made earlier: nothing of it kept by the filesystem
// process. The host's cache stays as the writes left it, so that the figures
// are the filesystem's own rather than the disk's (with the cache dropped, a
// random read in a large file waits for the disk on every guest alike). Then
// times 4 KiB reads of distinct random blocks of the first (every block
// checked; the first read alone too) and random 4 KiB writes into it ending
// with an fsync; what the writes left is read back and checked.
RandomFigures measure_fragmented(const std::string &work, const std::string &guest, Target *target,
                                 uint64_t size) {
    const Naming naming(target->label);
    std::string paths[2] = {target->root + "/fragmented-a", target->root + "/fragmented-b"};
    int fds[2];
    for (int f = 0; f < 2; ++f) {
        fds[f] = open(paths[f].c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fds[f] < 0) {
            fail("creating a fragmented file", errno);
        }
    }
    AlignedBuffer turn(kTurn);
    for (uint64_t offset = 0; offset < size; offset += kTurn) {
        for (int f = 0; f < 2; ++f) {
            for (uint64_t at = 0; at < kTurn; at += kRandomBlock) {
                fill_block(turn.bytes + at, static_cast<uint64_t>(f), (offset + at) / kRandomBlock,
                           0);
            }
            if (pwrite(fds[f], turn.bytes, kTurn, static_cast<off_t>(offset)) !=
                static_cast<ssize_t>(kTurn)) {
                fail("growing a fragmented file", errno);
            }
        }
    }
    if (fsync(fds[0]) != 0 || fsync(fds[1]) != 0 || close(fds[0]) != 0 || close(fds[1]) != 0) {
        fail("syncing the fragmented files", errno);
    }
    take_down(*target);
    *target = mount_created_container(work, guest);
    for (int f = 0; f < 2; ++f) {
        paths[f] = target->root + paths[f].substr(paths[f].rfind('/'));
    }
    const int fd = open(paths[0].c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fail("opening the fragmented file", errno);
    }

    const uint64_t blocks = size / kRandomBlock;
    std::vector<uint32_t> versions(blocks, 0);
    std::mt19937_64 random(size);
    std::uniform_int_distribution<uint64_t> pick(0, blocks - 1);
    // Each block read once at most: a block read again may come from the
    // guest's page cache, which some guests keep and others do not.
    std::vector<uint64_t> order(blocks);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    const size_t reads = std::min<size_t>(kFragmentedReads, blocks);
    AlignedBuffer got(kRandomBlock);
    AlignedBuffer expected(kRandomBlock);
    RandomFigures figures;

    size_t done = 0;
    auto begin = Clock::now();
    for (; done < reads && since(begin) < kFragmentedSeconds; ++done) {
        const uint64_t block = order[done];
        if (pread(fd, got.bytes, kRandomBlock, static_cast<off_t>(block * kRandomBlock)) !=
            static_cast<ssize_t>(kRandomBlock)) {
            fail("reading the fragmented file", errno);
        }
        if (done == 0) {
            figures.first_read = since(begin) * 1e3;
        }
        fill_block(expected.bytes, 0, block, 0);
        if (std::memcmp(got.bytes, expected.bytes, kRandomBlock) != 0) {
            fail("reading the fragmented file back", EIO);
        }
    }
    figures.reads = static_cast<double>(done) / since(begin);

    done = 0;
    begin = Clock::now();
    for (; done < kFragmentedWrites && since(begin) < kFragmentedSeconds; ++done) {
        const uint64_t block = pick(random);
        fill_block(expected.bytes, 0, block, ++versions[block]);
        if (pwrite(fd, expected.bytes, kRandomBlock, static_cast<off_t>(block * kRandomBlock)) !=
            static_cast<ssize_t>(kRandomBlock)) {
            fail("writing into the fragmented file", errno);
        }
    }
    if (fsync(fd) != 0) {
        fail("syncing the fragmented file", errno);
    }
    figures.writes = static_cast<double>(done) / since(begin);

    // Every block reads back as last written (untimed), 128 KiB at a time.
    drop_caches();
    AlignedBuffer piece(kCheckPiece);
    for (uint64_t offset = 0; offset < size; offset += kCheckPiece) {
        if (pread(fd, piece.bytes, kCheckPiece, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(kCheckPiece)) {
            fail("reading the fragmented file", errno);
        }
        for (uint64_t at = 0; at < kCheckPiece; at += kRandomBlock) {
            const uint64_t block = (offset + at) / kRandomBlock;
            fill_block(expected.bytes, 0, block, versions[block]);
            if (std::memcmp(piece.bytes + at, expected.bytes, kRandomBlock) != 0) {
                fail("reading the written file back", EIO);
            }
        }
    }
    close(fd);
    unlink(paths[0].c_str());
    unlink(paths[1].c_str());
    sync();
    return figures;
}

// Rounds of the fragmented-file figures in each guest's container, the order
// of the containers rotated from round to round; the medians, and each
// container's operations per second as a fraction of the ext4 container's,
// and its time per read at the largest size as a multiple of the smallest.
void time_fragmented(const std::string &work, const std::vector<std::string> &guests,
                     uint64_t volume_size, int rounds) {
    constexpr size_t kSizes = std::size(kFragmentedSizes);
    // Room for the two largest files, and for what the guest keeps beside them.
    volume_size = std::max<uint64_t>(volume_size, 2 * kFragmentedSizes[kSizes - 1] + (1ull << 30));
    std::vector<Target> targets;
    for (const std::string &guest : guests) {
        targets.push_back(mount_container(work, guest, volume_size));
    }
    // [size][target]: one sample a round.
    std::vector<std::vector<std::vector<RandomFigures>>> samples(
        kSizes, std::vector<std::vector<RandomFigures>>(targets.size()));
    for (int round = 0; round < rounds; ++round) {
        for (size_t s = 0; s < kSizes; ++s) {
            for (size_t k = 0; k < targets.size(); ++k) {
                const size_t t = (k + static_cast<size_t>(round)) % targets.size();
                samples[s][t].push_back(
                    measure_fragmented(work, guests[t], &targets[t], kFragmentedSizes[s]));
            }
        }
    }
    for (const Target &target : targets) {
        take_down(target);
    }
    auto median = [&](size_t s, size_t t, double RandomFigures::*field) {
        std::vector<double> values;
        for (const RandomFigures &f : samples[s][t]) {
            values.push_back(f.*field);
        }
        return median_of(values);
    };
    const auto ext4 = std::find(guests.begin(), guests.end(), "ext4");
    std::printf(
        "fragmented files (two grown in turns of 32 KiB, read after a remount, the host's cache "
        "warm), medians of %d rounds: the first read after the mount, 4 KiB reads/s of %zu "
        "distinct random blocks, random 4 KiB writes/s (%zu and one fsync; %.0f s at most "
        "each)%s\n",
        rounds, kFragmentedReads, kFragmentedWrites, kFragmentedSeconds,
        ext4 != guests.end() ? "; each container's reads/s and writes/s over the ext4 "
                               "container's"
                             : "");
    for (size_t s = 0; s < kSizes; ++s) {
        for (size_t t = 0; t < targets.size(); ++t) {
            const double reads = median(s, t, &RandomFigures::reads);
            const double writes = median(s, t, &RandomFigures::writes);
            std::printf(
                "  %4llu MiB  %-6s container  first %6.2f ms  %9.0f reads/s  %9.0f writes/s",
                static_cast<unsigned long long>(kFragmentedSizes[s] >> 20), guests[t].c_str(),
                median(s, t, &RandomFigures::first_read), reads, writes);
            if (ext4 != guests.end() && guests[t] != "ext4") {
                const auto e = static_cast<size_t>(ext4 - guests.begin());
                std::printf("   (%.2f  %.2f)", reads / median(s, e, &RandomFigures::reads),
                            writes / median(s, e, &RandomFigures::writes));
            }
            std::printf("\n");
        }
    }
    std::printf("time per read at %llu MiB over %llu MiB:",
                static_cast<unsigned long long>(kFragmentedSizes[kSizes - 1] >> 20),
                static_cast<unsigned long long>(kFragmentedSizes[0] >> 20));
    for (size_t t = 0; t < targets.size(); ++t) {
        std::printf(
            "  %s %.2f", guests[t].c_str(),
            median(0, t, &RandomFigures::reads) / median(kSizes - 1, t, &RandomFigures::reads));
    }
    std::printf("\n");
}

// ---- large folders ------------------------------------------------------------

// Empty files made in one new folder, each created and closed (the time per
// create); then 500 of their names picked at random and stat'ed (the time per
// stat) in the same mount once the kernel's own answers have expired, so that
// each stat reaches the filesystem (warm), and again after a remount with the
// page cache dropped.
const int kFolderSizes[] = {2000, 20000, 100000};
constexpr int kFolderStats = 500;
// Inodes for every file of a round in the ext4 container.
constexpr uint64_t kFolderVolume = 4ull << 30;

struct FolderFigures {
    double create_ms = 0;
    double warm_stat_ms = 0;
    double stat_ms = 0;  // after a remount
};

// The target mounted again with the page cache dropped: a container through
// its worker, gocryptfs over the same folder (`guest` empty).
Target remount(const std::string &work, const Target &target, const std::string &guest) {
    take_down(target);
    Target again =
        guest.empty() ? mount_made_gocryptfs(work) : mount_created_container(work, guest);
    drop_caches();
    return again;
}

// The time per stat of the picked files of `folder` ("file" + number), in ms.
double time_stats(const std::string &folder, const std::vector<int> &picked) {
    const auto begin = Clock::now();
    for (int i : picked) {
        struct stat status {};
        if (stat((folder + "/file" + std::to_string(i)).c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode) || status.st_size != 0) {
            fail("finding a file of the large folder", errno != 0 ? errno : EIO);
        }
    }
    return since(begin) * 1000 / static_cast<double>(picked.size());
}

// `count` empty files made in the new folder `name` of the target, then
// `kFolderStats` of the names stat'ed in random order, warm and after a
// remount.
FolderFigures measure_folder(const std::string &work, Target &target, const std::string &guest,
                             const std::string &name, int count) {
    const Naming naming(target.label);
    FolderFigures figures;
    const auto begin = Clock::now();
    make_empty_files(target.root + "/" + name, count);
    figures.create_ms = since(begin) * 1000 / count;
    std::vector<int> picked(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        picked[static_cast<size_t>(i)] = i;
    }
    std::shuffle(picked.begin(), picked.end(), std::mt19937_64(static_cast<uint64_t>(count)));
    picked.resize(kFolderStats);
    sync();
    // The kernel answers from what it was just told of a name for a second
    // (the entry and attribute timeouts of libfuse, go-fuse and ntfs-3g):
    // once that has passed, each stat asks the filesystem again. Dropping the
    // kernel's names instead would time the filesystem forgetting them all.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    figures.warm_stat_ms = time_stats(target.root + "/" + name, picked);
    target = remount(work, target, guest);
    figures.stat_ms = time_stats(target.root + "/" + name, picked);
    return figures;
}

// Rounds of the large-folder figures in a new container of each guest and a
// new gocryptfs folder, the order of the targets rotated from size to size
// and round to round; the medians, and each size's time per operation as a
// multiple of the smallest size's.
void time_folders(const std::string &work, const std::vector<std::string> &guests,
                  uint64_t volume_size, int rounds) {
    std::vector<std::string> names;  // of the targets: guests, then "" for gocryptfs
    names.assign(guests.begin(), guests.end());
    names.emplace_back();
    constexpr size_t kSizes = std::size(kFolderSizes);
    // [size][target]: one sample a round.
    std::vector<std::vector<std::vector<FolderFigures>>> samples(
        kSizes, std::vector<std::vector<FolderFigures>>(names.size()));
    for (int round = 0; round < rounds; ++round) {
        // Every round starts from new volumes: the files of one fill most
        // of the ext4 container's inodes.
        const std::string round_work = work + "/folders-" + std::to_string(round);
        if (mkdir(round_work.c_str(), 0700) != 0) {
            fail("making the round's folder", errno);
        }
        std::vector<Target> targets;
        for (const std::string &guest : guests) {
            targets.push_back(
                mount_container(round_work, guest, std::max(volume_size, kFolderVolume)));
        }
        targets.push_back(mount_gocryptfs(round_work));
        for (size_t s = 0; s < kSizes; ++s) {
            for (size_t k = 0; k < targets.size(); ++k) {
                const size_t t = (k + s + static_cast<size_t>(round)) % targets.size();
                samples[s][t].push_back(measure_folder(round_work, targets[t], names[t],
                                                       "folder-" + std::to_string(kFolderSizes[s]),
                                                       kFolderSizes[s]));
            }
        }
        for (const Target &target : targets) {
            take_down(target);
        }
        run({"/bin/rm", "-rf", round_work});
    }
    auto median = [&](size_t s, size_t t, double FolderFigures::*field) {
        std::vector<double> values;
        for (const FolderFigures &f : samples[s][t]) {
            values.push_back(f.*field);
        }
        return median_of(values);
    };
    std::printf(
        "large folders (empty files made in one folder, then %d of them stat'ed at random in "
        "the same mount, warm, and after a remount), medians of %d rounds: ms per create, "
        "ms per stat; each size's time as a multiple of %d files' time\n",
        kFolderStats, rounds, kFolderSizes[0]);
    for (size_t t = 0; t < names.size(); ++t) {
        const std::string name = names[t].empty() ? "gocryptfs" : names[t] + " container";
        for (size_t s = 0; s < kSizes; ++s) {
            const double create = median(s, t, &FolderFigures::create_ms);
            const double warm = median(s, t, &FolderFigures::warm_stat_ms);
            const double stat_time = median(s, t, &FolderFigures::stat_ms);
            std::printf(
                "  %-16s %7d files  create %7.3f ms  stat warm %7.3f ms  after remount %7.3f ms",
                name.c_str(), kFolderSizes[s], create, warm, stat_time);
            if (s > 0) {
                std::printf("   (%.2fx  %.2fx  %.2fx)",
                            create / median(0, t, &FolderFigures::create_ms),
                            warm / median(0, t, &FolderFigures::warm_stat_ms),
                            stat_time / median(0, t, &FolderFigures::stat_ms));
            }
            std::printf("\n");
        }
    }
}

// ---- mount time -------------------------------------------------------------

// Seconds of `brimvale mount` (through the mount service, for writing) and
// `brimvale unmount` of a container, or of gocryptfs mounting a folder and
// fusermount3 unmounting it.
struct MountTimes {
    std::vector<double> mount, unmount;
};

// The session UUID in `brimvale mount --json`'s answer (the only session).
std::string session_id(const std::string &answer) {
    const std::string key = "\"id\":\"";
    const size_t at = answer.find(key);
    const size_t end = at == std::string::npos ? at : answer.find('"', at + key.size());
    if (end == std::string::npos) {
        fail("reading the mounted session", EPROTO);
    }
    return answer.substr(at + key.size(), end - at - key.size());
}

void time_container_mount(const std::string &container, MountTimes &times) {
    const std::string password = std::string(kPassword) + "\n";
    const std::string tool = beside_me("brimvale");
    auto begin = Clock::now();
    const std::string answer =
        capture({tool, "mount", container, "--password-stdin", "--experimental-write", "--json"},
                &password);
    times.mount.push_back(since(begin));
    const std::string id = session_id(answer);
    begin = Clock::now();
    run({tool, "unmount", id});
    times.unmount.push_back(since(begin));
}

void time_gocryptfs_mount(const std::string &work, MountTimes &times) {
    const std::string cipher = work + "/gocryptfs-mount.cipher";
    const std::string plain = work + "/gocryptfs-mount";
    const std::string password_file = work + "/gocryptfs.pass";
    if (access(cipher.c_str(), F_OK) != 0) {
        std::ofstream(password_file) << kPassword << "\n";
        if (mkdir(cipher.c_str(), 0700) != 0 || mkdir(plain.c_str(), 0700) != 0) {
            fail("making the gocryptfs folders", errno);
        }
        run({"/usr/bin/gocryptfs", "-init", "-quiet", "-passfile", password_file, cipher});
    }
    auto begin = Clock::now();
    run({"/usr/bin/gocryptfs", "-quiet", "-nosyslog", "-passfile", password_file, cipher, plain});
    times.mount.push_back(since(begin));
    begin = Clock::now();
    run({"/usr/bin/fusermount3", "-u", plain});
    times.unmount.push_back(since(begin));
}

// Rounds of mounting and unmounting each container through the mount service
// and a gocryptfs folder, in rotated order; one untimed round first starts
// the service (a user's first mount also pays for that).
void time_mounts(const std::string &work, const std::vector<std::string> &guests,
                 uint64_t volume_size, int rounds) {
    std::vector<std::string> containers;
    for (const std::string &guest : guests) {
        const Naming naming("brimvale " + guest + " container");
        containers.push_back(work + "/mount-" + guest + ".xqm");
        create_container(containers.back(), guest, volume_size);
    }
    // A service already running may be another build's.
    run({beside_me("brimvale"), "stop-service"});
    const size_t targets = containers.size() + 1;
    std::vector<MountTimes> times(targets);
    for (int round = -1; round < rounds; ++round) {
        for (size_t k = 0; k < targets; ++k) {
            const size_t t = (k + static_cast<size_t>(std::max(round, 0))) % targets;
            MountTimes scratch;
            MountTimes &into = round < 0 ? scratch : times[t];
            const Naming naming(t < containers.size() ? "brimvale " + guests[t] + " container"
                                                      : std::string("gocryptfs"));
            if (t < containers.size()) {
                time_container_mount(containers[t], into);
            } else {
                time_gocryptfs_mount(work, into);
            }
        }
    }
    run({beside_me("brimvale"), "stop-service"});
    const double their_mount = median_of(times.back().mount);
    const double their_unmount = median_of(times.back().unmount);
    std::printf(
        "mount and unmount, medians of %d rounds in seconds, and the container's time as "
        "a multiple of gocryptfs's\n",
        rounds);
    for (size_t t = 0; t < containers.size(); ++t) {
        const double mount = median_of(times[t].mount);
        const double unmount = median_of(times[t].unmount);
        std::printf("  %-6s container  brimvale mount %6.2f s (%.1fx)  unmount %6.2f s (%.1fx)\n",
                    guests[t].c_str(), mount, their_mount > 0 ? mount / their_mount : 0.0, unmount,
                    their_unmount > 0 ? unmount / their_unmount : 0.0);
    }
    std::printf("  gocryptfs         mount %6.2f s  unmount %6.2f s\n", their_mount, their_unmount);
}

// ---- counts of one traced untar ---------------------------------------------

// What one flush costs the disk under `work`: the median time of writing a
// 4 KiB block over itself and fdatasync, the least a change made durable
// pays (a mounted container's commit flushes its file twice).
double flush_milliseconds(const std::string &work) {
    const std::string path = work + "/flush-probe";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("making the flush probe", errno);
    }
    std::vector<uint8_t> block(4096, 1);
    if (pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
        fsync(fd) != 0) {
        fail("writing the flush probe", errno);
    }
    std::vector<double> samples;
    for (int i = 0; i < 100; ++i) {
        block[0] = static_cast<uint8_t>(i);
        const auto begin = Clock::now();
        if (pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
            fdatasync(fd) != 0) {
            fail("flushing the flush probe", errno);
        }
        samples.push_back(since(begin) * 1000);
    }
    close(fd);
    unlink(path.c_str());
    return median_of(samples);
}

struct Counts {
    double fuse_requests = 0;
    std::map<char, double> bridge;  // requests by operation byte
    double writes = 0, written = 0, reads = 0, read_bytes = 0;
    double checkpoints = 0, fsyncs = 0, fdatasyncs = 0;
    double flush_seconds = 0;  // spent in the container file's fsync and fdatasync
};

// The time strace -T gives a finished call ("... = 0 <0.000123>"), else 0.
double call_seconds(const std::string &call, size_t equals) {
    const size_t open = call.rfind('<');
    if (open == std::string::npos || open < equals) {
        return 0;
    }
    return std::atof(call.c_str() + open + 1);
}

// Reads an strace -f -y log of the worker (and its threads) and the
// filesystem process.
Counts parse_trace(const std::string &path, pid_t filesystem) {
    Counts counts;
    std::ifstream in(path);
    std::string line;
    std::map<std::string, std::string> unfinished;  // by pid
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        const std::string pid = line.substr(0, space);
        std::string call = line.substr(line.find_first_not_of(' ', space));
        if (const size_t cut = call.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[pid] = call.substr(0, cut);
            continue;
        }
        if (call.rfind("<... ", 0) == 0) {
            const size_t resumed = call.find(" resumed>");
            if (resumed == std::string::npos) {
                continue;
            }
            call = unfinished[pid] + call.substr(resumed + 9);
        }
        const size_t equals = call.rfind(" = ");
        const size_t close = equals == std::string::npos ? equals : call.rfind(')', equals);
        if (close == std::string::npos || close < 4) {
            continue;
        }
        const long long result = std::atoll(call.c_str() + equals + 3);
        const std::string name = call.substr(0, call.find('('));
        const bool container = call.find(".xqm>") != std::string::npos;
        if (std::atoi(pid.c_str()) == filesystem) {
            if ((name == "read" || name == "readv" || name == "splice") &&
                call.find("/dev/fuse>") != std::string::npos && result > 0) {
                ++counts.fuse_requests;
            }
            continue;
        }
        // The worker takes each 13-byte request with read or with recvfrom
        // (waiting for all of it).
        const bool request_read =
            (name == "read" && call.compare(close - 4, 4, ", 13") == 0) ||
            (name == "recvfrom" && call.find(", 13, MSG_WAITALL") != std::string::npos);
        if (request_read && call.find("socket:[") != std::string::npos && result == 13) {
            const size_t quote = call.find('"');
            if (quote != std::string::npos && quote + 1 < call.size()) {
                counts.bridge[call[quote + 1]] += 1;
            }
        } else if (!container) {
            continue;
        } else if (name == "pwrite64" || name == "pwritev") {
            ++counts.writes;
            counts.written += static_cast<double>(result);
            const size_t last = call.rfind(", ", close);
            const long long offset = std::atoll(call.c_str() + last + 2);
            if (name == "pwrite64" && result == 4096 && (offset == 0 || offset == 4096)) {
                ++counts.checkpoints;
            }
        } else if (name == "pread64" || name == "preadv") {
            ++counts.reads;
            counts.read_bytes += static_cast<double>(result);
        } else if (name == "fsync") {
            ++counts.fsyncs;
            counts.flush_seconds += call_seconds(call, equals);
        } else if (name == "fdatasync") {
            ++counts.fdatasyncs;
            counts.flush_seconds += call_seconds(call, equals);
        }
    }
    return counts;
}

// Seconds the threads of a process spent on a CPU and waiting in a run
// queue for one (/proc/PID/task/*/schedstat), summed.
struct Scheduled {
    double running = 0;
    double waiting = 0;
};

Scheduled scheduled(pid_t pid) {
    Scheduled total;
    std::error_code error;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        double running = 0;
        double waiting = 0;
        if (in >> running >> waiting) {
            total.running += running / 1e9;
            total.waiting += waiting / 1e9;
        }
    }
    return total;
}

// Runs `action` in the mounted container `target` without a tracer and
// returns, per operation, what it took and what the worker and the
// filesystem process spent on a CPU and waiting for one.
std::string untraced(const Target &target, double operations, const char *unit,
                     const std::function<void()> &action) {
    const pid_t filesystem = child_of(target.worker);
    const Scheduled worker_before = scheduled(target.worker);
    const Scheduled filesystem_before = scheduled(filesystem);
    const auto begin = Clock::now();
    action();
    sync();
    const double seconds = since(begin);
    const Scheduled worker = scheduled(target.worker);
    const Scheduled process = scheduled(filesystem);
    double load[3] = {};
    getloadavg(load, 3);
    auto per = [&](double value) { return value / operations * 1000; };
    char text[512];
    std::snprintf(
        text, sizeof text,
        "  untraced             %8.2f ms per %s  (on a CPU: worker %.3f ms, filesystem "
        "process %.3f ms; waiting for a CPU %.3f ms; load %.2f)\n",
        per(seconds), unit, per(worker.running - worker_before.running),
        per(process.running - filesystem_before.running),
        per(worker.waiting - worker_before.waiting + process.waiting - filesystem_before.waiting),
        load[0]);
    return text;
}

// Prints the counts of one traced run of `operations` operations, each
// divided by their number, under `heading` and the untraced figures.
void print_counts(const std::string &heading, const std::string &figures, const char *unit,
                  const Counts &c, double operations, double seconds) {
    const double bridge_total = [&] {
        double total = 0;
        for (const auto &[op, n] : c.bridge) {
            total += n;
        }
        return total;
    }();
    auto bridge = [&](char op) {
        const auto it = c.bridge.find(op);
        return it == c.bridge.end() ? 0.0 : it->second / operations;
    };
    std::printf("%s (%.1f s under strace), per %s:\n%s", heading.c_str(), seconds, unit,
                figures.c_str());
    std::printf("  FUSE requests        %8.2f\n", c.fuse_requests / operations);
    std::printf(
        "  bridge requests      %8.2f  (read %.2f, write %.2f, flush %.2f, runs %.2f, "
        "runs with a flush %.2f)\n",
        bridge_total / operations, bridge('r'), bridge('w'), bridge('f'), bridge('v'), bridge('c'));
    std::printf("  checkpoints          %8.2f\n", c.checkpoints / operations);
    std::printf("  fsync / fdatasync    %8.2f / %.2f  (%.2f ms of %.2f ms)\n",
                c.fsyncs / operations, c.fdatasyncs / operations,
                c.flush_seconds / operations * 1000, seconds / operations * 1000);
    std::printf("  container writes     %8.2f  (%.1f KB)\n", c.writes / operations,
                c.written / operations / 1000);
    std::printf("  container reads      %8.2f  (%.1f KB)\n", c.reads / operations,
                c.read_bytes / operations / 1000);
}

// Traces `action` in the mounted container `target` (strace on the worker
// and its filesystem process) and prints the counts per operation.
void trace(const std::string &work, const Target &target, const std::string &heading,
           const char *unit, double operations, const std::function<void()> &action,
           const std::string &figures = "") {
    const pid_t filesystem = child_of(target.worker);
    const std::string log = work + "/trace.txt";
    const pid_t tracer =
        start({"/usr/bin/strace", "-f", "-qq", "-y", "-T", "-s", "1", "-o", log, "-e",
               "trace=read,readv,recvfrom,splice,pread64,preadv,pwrite64,pwritev,fsync,"
               "fdatasync",
               "-p", std::to_string(target.worker), "-p", std::to_string(filesystem)});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto begin = Clock::now();
    action();
    sync();
    const double seconds = since(begin);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(tracer, SIGINT);
    finish(tracer);
    print_counts(heading, figures, unit, parse_trace(log, filesystem), operations, seconds);
    unlink(log.c_str());
}

void trace_untar(const std::string &work, const Target &target, const std::string &guest,
                 const std::string &tarball, double entries, int parallel) {
    std::string heading = guest + " container, ";
    if (parallel > 1) {
        heading = std::to_string(parallel) + " untars at once: " + heading;
    }
    char count[32];
    std::snprintf(count, sizeof count, "%.0f", entries);
    trace(work, target, heading + "untar of " + count + " entries", "entry", entries * parallel,
          [&] {
              std::vector<pid_t> untars;
              for (int i = 0; i < parallel; ++i) {
                  const std::string folder = target.root + "/tree" + std::to_string(i);
                  if (mkdir(folder.c_str(), 0700) != 0) {
                      fail("making the untar folder", errno);
                  }
                  untars.push_back(start({"/bin/tar", "-xf", tarball, "-C", folder}));
              }
              for (const pid_t untar : untars) {
                  if (finish(untar) != 0) {
                      fail("/bin/tar", EIO);
                  }
              }
          });
    std::printf("  a flush of this disk %8.2f ms  (median of 100 after the untar)\n",
                flush_milliseconds(work));
}

// Traces each of `chosen` (the untar when `tarball` is not empty, then the
// write workloads) in a container of each guest.
void trace_workloads(const std::string &work, const std::vector<std::string> &guests,
                     uint64_t volume_size, const std::string &tarball, double entries, int parallel,
                     const std::vector<Workload> &chosen) {
    for (const std::string &guest : guests) {
        Target target = mount_container(work, guest, volume_size);
        const Naming naming(target.label);
        if (!tarball.empty()) {
            trace_untar(work, target, guest, tarball, entries, parallel);
        }
        for (const Workload &workload : chosen) {
            // Once as it runs, once under the tracer for the counts.
            const std::string figures = untraced(target, workload.operations, workload.unit,
                                                 [&] { workload.run(target.root); });
            workload.after(target.root);
            sync();
            trace(
                work, target, guest + " container, " + describe(workload), workload.unit,
                workload.operations, [&] { workload.run(target.root); }, figures);
            workload.after(target.root);
        }
        if (!chosen.empty()) {
            std::printf("  a flush of this disk %8.2f ms  (median of 100 after the writes)\n",
                        flush_milliseconds(work));
        }
        take_down(target);
    }
}

// ---- the work folder, whatever ends the run ------------------------------------

// The supervisor's signal record, all that its signal handler touches: the
// benchmark's process group, to which a signal that ends the run is passed
// on, and the signal the supervisor received, with which it ends in turn.
struct SupervisorSignals {
    volatile sig_atomic_t group = 0;
    volatile sig_atomic_t received = 0;
};
SupervisorSignals supervisor_signals;

void pass_on(int signal_number) {
    supervisor_signals.received = signal_number;
    if (supervisor_signals.group > 0) {
        kill(-static_cast<pid_t>(supervisor_signals.group), SIGTERM);
    }
}

// Takes down what is still mounted under the work folder (lazily: a program
// may still be inside), detaches the loop devices over its files, and removes
// it. Quiet unless the folder stays.
void remove_work(const std::string &work) {
    const std::string inside = work + "/";
    std::vector<std::string> points;
    for (const std::string &point : mount_points()) {
        if (point.rfind(inside, 0) == 0) {
            points.push_back(point);
        }
    }
    // The deepest first.
    std::sort(points.begin(), points.end(), std::greater<>());
    for (const std::string &point : points) {
        if (umount2(point.c_str(), MNT_DETACH) != 0) {
            finish(start({"/usr/bin/fusermount3", "-u", "-z", point}));
        }
    }
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/block", error)) {
        std::ifstream backing(entry.path() / "loop" / "backing_file");
        std::string file;
        if (std::getline(backing, file) && file.rfind(inside, 0) == 0) {
            finish(
                start({"/sbin/losetup", "--detach", "/dev/" + entry.path().filename().string()}));
        }
    }
    std::filesystem::remove_all(work, error);
    if (error) {
        std::fprintf(stderr, "%s: removing %s failed: %s\n", kProgram, work.c_str(),
                     error.message().c_str());
    }
}

// Runs the benchmark in a child process, in a process group of its own with
// every program it starts, and stays as its supervisor: a SIGINT, SIGTERM or
// SIGHUP is passed on to that group as SIGTERM (the workers and FUSE drivers
// then unmount), and however the child ends (a result, a failure, a signal,
// even SIGKILL) the work folder goes before this process ends as the child
// did. Returns in the child only.
void supervise(const std::string &work) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        remove_work(work);
        bench::fail(kProgram, "starting the benchmark's process", error);
    }
    if (child == 0) {
        setpgid(0, 0);
        return;
    }
    setpgid(child, child);
    supervisor_signals.group = child;
    struct sigaction action {};
    action.sa_handler = pass_on;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        // What the group still runs ends on its own once told; a little
        // time for the drivers to unmount before the folder goes.
        kill(-child, SIGTERM);
        for (int i = 0; i < 100 && kill(-child, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    remove_work(work);
    if (supervisor_signals.received != 0) {
        signal(supervisor_signals.received, SIG_DFL);
        raise(supervisor_signals.received);
    }
    if (WIFSIGNALED(status)) {
        std::exit(128 + WTERMSIG(status));
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t size = 1ull << 30;
    std::string directory = "/var/tmp";
    std::string source_tree = "/usr/include";
    int rounds = 5;
    bool counts = false;
    bool mounts = false;
    int parallel = 1;
    std::string only;
    std::vector<std::string> guests;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            size = parse_size(argv[++i]);
            if (size == 0) {
                usage();
            }
        } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            directory = argv[++i];
        } else if (std::strcmp(argv[i], "--tree") == 0 && i + 1 < argc) {
            source_tree = argv[++i];
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1) {
                usage();
            }
        } else if (std::strcmp(argv[i], "--fs") == 0 && i + 1 < argc &&
                   std::find(std::begin(kGuests), std::end(kGuests), std::string(argv[i + 1])) !=
                       std::end(kGuests)) {
            guests.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--counts") == 0) {
            counts = true;
        } else if (std::strcmp(argv[i], "--mounts") == 0) {
            mounts = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--parallel") == 0 && i + 1 < argc) {
            parallel = std::atoi(argv[++i]);
            if (parallel < 1) {
                usage();
            }
        } else {
            usage();
        }
    }
    if (guests.empty()) {
        guests.assign(std::begin(kGuests), std::end(kGuests));
    }
    // The modes that compare with gocryptfs alone need it.
    if ((mounts || only == "large files" || only == "large folders") &&
        access("/usr/bin/gocryptfs", X_OK) != 0) {
        std::fprintf(stderr,
                     "%s: gocryptfs is not installed (/usr/bin/gocryptfs): this "
                     "comparison needs it\n",
                     kProgram);
        return 1;
    }
    std::string work = directory + "/bv-bench-mount-XXXXXX";
    if (mkdtemp(work.data()) == nullptr) {
        fail("making the work directory", errno);
    }
    supervise(work);
    const uint64_t volume_size = size + size / 2 + (512ull << 20);
    if (mounts) {
        time_mounts(work, guests, volume_size, rounds);
        run({"/bin/rm", "-rf", work});
        return 0;
    }
    if (only == "large files") {
        time_large(work, guests, volume_size, size, rounds);
        run({"/bin/rm", "-rf", work});
        return 0;
    }
    if (only == "fragmented files") {
        time_fragmented(work, guests, volume_size, rounds);
        run({"/bin/rm", "-rf", work});
        return 0;
    }
    if (only == "container sizes") {
        time_sizes(work, guests, size, rounds);
        run({"/bin/rm", "-rf", work});
        return 0;
    }
    if (only == "large folders") {
        time_folders(work, guests, volume_size, rounds);
        run({"/bin/rm", "-rf", work});
        return 0;
    }
    // The write workloads this run takes: all of them without --only, the
    // three with "writes", else the one named.
    std::vector<Workload> writes;
    for (Workload &workload : write_workloads()) {
        if (only.empty() || only == "writes" || only == workload.name) {
            writes.push_back(workload);
        }
    }
    // The untar and the other small-file workloads need the source tree.
    const bool tree = only.empty() || only == "untar" || only == "git clone";
    if (!tree && writes.empty()) {
        usage();
    }
    std::string tarball;
    double entries = 0;
    if (tree) {
        tarball = work + "/tree.tar";
        run({"/bin/tar", "-cf", tarball, "-C", source_tree, "."});
        const std::string entries_text =
            capture({"/bin/sh", "-c", "tar -tf \"$0\" | wc -l", tarball});
        entries = std::atof(entries_text.c_str());
    }

    if (counts) {
        // The clone is timed only; counting it means the untar.
        trace_workloads(work, guests, volume_size, only == "git clone" ? "" : tarball, entries,
                        parallel, writes);
        run({"/bin/rm", "-rf", work});
        return 0;
    }

    std::vector<Workload> work_list;
    std::string repository;
    if (tree) {
        // The repository the clone workload copies: the source tree, committed.
        repository = work + "/repository";
        if (mkdir(repository.c_str(), 0700) != 0) {
            fail("making the repository", errno);
        }
        run({"/bin/tar", "-xf", tarball, "-C", repository});
        run({"/usr/bin/git", "-C", repository, "init", "-q"});
        run({"/usr/bin/git", "-C", repository, "add", "-A"});
        run({"/usr/bin/git", "-C", repository, "-c", "user.name=bench", "-c",
             "user.email=bench@localhost", "commit", "-q", "-m", "tree"});
        work_list = workloads(tarball, repository);
    }
    if (!only.empty() && tree) {
        // Rounds of the untar or of the clone alone: each removes what it
        // made (untimed) before the next round.
        std::vector<Workload> chosen;
        for (Workload &workload : work_list) {
            if (workload.name == only) {
                chosen.push_back(workload);
            }
        }
        if (only == "untar") {
            chosen.front().after = [](const std::string &root) {
                run({"/bin/rm", "-rf", root + "/tree"});
            };
        }
        work_list = chosen;
    }
    const size_t tree_workloads = work_list.size();
    work_list.insert(work_list.end(), writes.begin(), writes.end());

    std::vector<Target> targets;
    std::vector<std::string> target_guest;  // "" for the guest-independent ones
    for (const std::string &guest : guests) {
        targets.push_back(mount_container(work, guest, volume_size));
        target_guest.push_back(guest);
        if (reference_available(native_name(guest), native_program(guest))) {
            targets.push_back(mount_native(work, guest, volume_size));
            target_guest.push_back(guest);
        }
    }
    if (reference_available("gocryptfs", "/usr/bin/gocryptfs")) {
        targets.push_back(mount_gocryptfs(work));
        target_guest.push_back("");
    }
    if (reference_available("securefs", "/usr/bin/securefs")) {
        targets.push_back(mount_securefs(work));
        target_guest.push_back("");
    }
    targets.push_back(plain_folder(work));
    target_guest.push_back("");

    // Large files: the ext4 container beside gocryptfs, securefs and fuse2fs.
    std::vector<std::pair<std::string, Figures>> large;
    for (size_t t = 0; t < targets.size() && only.empty(); ++t) {
        if ((target_guest[t] == "ext4" || target_guest[t].empty()) &&
            targets[t].name != "plain folder") {
            const Naming naming(targets[t].label);
            large.emplace_back(
                target_guest[t].empty() ? targets[t].name : target_guest[t] + " " + targets[t].name,
                measure(targets[t].root, size));
        }
    }

    double load_before[3] = {};
    double load_after[3] = {};
    getloadavg(load_before, 3);
    const double flush_first = flush_milliseconds(work);
    const auto seconds = time_rounds(targets, work_list, rounds);
    const double flush_last = flush_milliseconds(work);
    getloadavg(load_after, 3);

    for (const Target &target : targets) {
        take_down(target);
    }
    run({"/bin/rm", "-rf", work});

    if (!large.empty()) {
        std::printf("%llu MiB file            write MB/s   read MB/s   4 KiB reads/s\n",
                    static_cast<unsigned long long>(size >> 20));
        for (const auto &[name, f] : large) {
            std::printf("%-22s %10.1f  %10.1f  %14.0f\n", name.c_str(), f.write_mbps, f.read_mbps,
                        f.random_iops);
        }
        std::printf("\n");
    }
    if (tree_workloads > 0) {
        std::printf("%s, %.0f entries; ", source_tree.c_str(), entries);
    }
    std::printf(
        "medians of %d rounds in seconds (with sync), and the container's time as a multiple "
        "of each\n",
        rounds);
    std::printf(
        "a flush of this disk (4 KiB overwritten, fdatasync): median %.2f ms before the rounds, "
        "%.2f ms after\n",
        flush_first, flush_last);
    std::printf("load %.2f %.2f %.2f before the rounds, %.2f %.2f %.2f after (%ld cores)\n",
                load_before[0], load_before[1], load_before[2], load_after[0], load_after[1],
                load_after[2], sysconf(_SC_NPROCESSORS_ONLN));
    for (size_t w = 0; w < work_list.size(); ++w) {
        std::printf("\n%s\n",
                    w < tree_workloads ? work_list[w].name : describe(work_list[w]).c_str());
        for (const std::string &guest : guests) {
            size_t ours = 0;
            for (size_t t = 0; t < targets.size(); ++t) {
                if (target_guest[t] == guest && targets[t].worker > 0) {
                    ours = t;
                }
            }
            const double mine = median_of(seconds[w][ours]);
            std::printf("  %-6s container %8.2f s", guest.c_str(), mine);
            if (w >= tree_workloads) {
                std::printf(" (%.2f ms per %s)", mine * 1000 / work_list[w].operations,
                            work_list[w].unit);
            }
            for (size_t t = 0; t < targets.size(); ++t) {
                if (t != ours && (target_guest[t] == guest || target_guest[t].empty())) {
                    const double theirs = median_of(seconds[w][t]);
                    std::printf("  | %s %.2f s (%.2fx)", targets[t].name.c_str(), theirs,
                                theirs > 0 ? mine / theirs : 0.0);
                }
            }
            std::printf("\n");
        }
    }
    return 0;
}
