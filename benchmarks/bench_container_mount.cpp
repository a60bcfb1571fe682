// A mounted container beside gocryptfs and fuse2fs in one run: a compressed,
// salted AES-256-XTS ext4 container mounted for writing by the ext4 worker,
// a gocryptfs directory and fuse2fs on a plain ext4 image, each timed on a
// sequential write and read of one large file (1 GiB unless --size says
// otherwise), 4 KiB random reads and the untar of a source tree; prints the
// figures and the ratios. Needs root (FUSE mounts, dropping the page cache).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

[[noreturn]] void fail(const char *what, int code) {
    bench::fail(kProgram, what, code);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: %s [--size BYTES[M|G]] [--dir DIRECTORY] [--tree DIRECTORY]\n"
                 "  --size  size of the test file, a multiple of 1 MiB (default 1G)\n"
                 "  --dir   where the container and the references are made (default "
                 "/var/tmp)\n"
                 "  --tree  the source tree of the small-file workload (default /usr/include)\n",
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

bool mounted(const std::string &mount_point) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        if (point == mount_point) {
            return true;
        }
    }
    return false;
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
    double untar_seconds = 0;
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

Figures measure(const std::string &directory, uint64_t size, const std::string &tarball) {
    AlignedBuffer chunk(kChunk);
    std::mt19937_64 random(42);
    for (size_t i = 0; i < kChunk; ++i) {
        chunk.bytes[i] = static_cast<char>(random());
    }
    Figures figures;
    const std::string file = directory + "/file";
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
        fail("closing the written file", errno);
    }
    figures.write_mbps = static_cast<double>(size) / 1e6 / since(begin);

    drop_caches();
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("opening the file for reading", errno);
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

    const std::string tree = directory + "/tree";
    if (mkdir(tree.c_str(), 0700) != 0) {
        fail("making the untar folder", errno);
    }
    begin = Clock::now();
    run({"/bin/tar", "-xf", tarball, "-C", tree});
    sync();
    figures.untar_seconds = since(begin);
    return figures;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t size = 1ull << 30;
    std::string directory = "/var/tmp";
    std::string source_tree = "/usr/include";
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
        } else {
            usage();
        }
    }
    std::string work = directory + "/bv-bench-mount-XXXXXX";
    if (mkdtemp(work.data()) == nullptr) {
        fail("making the work directory", errno);
    }
    const std::string tarball = work + "/tree.tar";
    run({"/bin/tar", "-cf", tarball, "-C", source_tree, "."});
    const uint64_t volume_size = size + size / 2 + (512ull << 20);

    // The container: compressed (and so salted), AES-256-XTS, ext4.
    const std::string container = work + "/box.xqm";
    const std::string create = testsupport::rekey_request("", kPassword, 9);
    run({beside_me("quorlin-engine"), "create", container, std::to_string(volume_size), "ext4",
         "BENCH", "fast", "16384"},
        &create);
    struct stat file {};
    if (stat(container.c_str(), &file) != 0) {
        fail("finding the container", errno);
    }
    // The worker mounts only at a fresh name under the mount root.
    char root[1024];
    if (xqm_mount_root(root, sizeof root) != 0) {
        fail("finding the mount root", errno);
    }
    mkdir(root, 0700);
    const std::string ours_mount =
        std::string(root) + "/00000000-BE0C-4000-8000-" + std::to_string(100000000000 + getpid());
    const std::string unlock = testsupport::password_request(kPassword, 9);
    const pid_t worker = start({beside_me("quorlin-ext4-worker"), "mount", container, ours_mount,
                                std::to_string(file.st_dev), std::to_string(file.st_ino),
                                work + "/activity.sock", "Bench", "write"},
                               &unlock);
    wait_mounted(ours_mount);

    // gocryptfs: a cipher directory on the same disk.
    const std::string cipher = work + "/gocryptfs.cipher";
    const std::string plain = work + "/gocryptfs";
    const std::string password_file = work + "/gocryptfs.pass";
    std::ofstream(password_file) << kPassword << "\n";
    if (mkdir(cipher.c_str(), 0700) != 0 || mkdir(plain.c_str(), 0700) != 0) {
        fail("making the gocryptfs folders", errno);
    }
    run({"/usr/bin/gocryptfs", "-init", "-quiet", "-passfile", password_file, cipher});
    run({"/usr/bin/gocryptfs", "-quiet", "-nosyslog", "-passfile", password_file, cipher, plain});

    // fuse2fs on a plain image of the same size.
    const std::string image = work + "/fuse2fs.img";
    const std::string reference_mount = work + "/fuse2fs";
    { std::ofstream created(image, std::ios::binary); }
    if (truncate(image.c_str(), static_cast<off_t>(volume_size)) != 0 ||
        mkdir(reference_mount.c_str(), 0700) != 0) {
        fail("sizing the fuse2fs image", errno);
    }
    run({"/sbin/mkfs.ext4", "-q", "-F", image});
    const pid_t reference = start({"/usr/bin/fuse2fs", "-f", image, reference_mount});
    wait_mounted(reference_mount);

    const Figures ours = measure(ours_mount, size, tarball);
    const Figures gocryptfs = measure(plain, size, tarball);
    const Figures fuse2fs = measure(reference_mount, size, tarball);

    run({"/usr/bin/fusermount3", "-u", ours_mount});
    run({"/usr/bin/fusermount3", "-u", plain});
    run({"/usr/bin/fusermount3", "-u", reference_mount});
    const int worker_status = finish(worker);
    finish(reference);
    rmdir(ours_mount.c_str());
    run({"/bin/rm", "-rf", work});
    if (worker_status != 0) {
        fail("quorlin-ext4-worker's exit", worker_status);
    }

    std::printf(
        "%llu MiB file          container   gocryptfs     fuse2fs  vs gocryptfs  vs "
        "fuse2fs  goal\n",
        static_cast<unsigned long long>(size >> 20));
    std::printf("seq. write (MB/s)   %10.1f  %10.1f  %10.1f  %11.2fx  %9.2fx  >= 2.0x fuse2fs\n",
                ours.write_mbps, gocryptfs.write_mbps, fuse2fs.write_mbps,
                ours.write_mbps / gocryptfs.write_mbps, ours.write_mbps / fuse2fs.write_mbps);
    std::printf("seq. read (MB/s)    %10.1f  %10.1f  %10.1f  %11.2fx  %9.2fx  >= 1.3x gocryptfs\n",
                ours.read_mbps, gocryptfs.read_mbps, fuse2fs.read_mbps,
                ours.read_mbps / gocryptfs.read_mbps, ours.read_mbps / fuse2fs.read_mbps);
    std::printf("4 KiB reads (IOPS)  %10.0f  %10.0f  %10.0f  %11.2fx  %9.2fx  >= 25000 IOPS\n",
                ours.random_iops, gocryptfs.random_iops, fuse2fs.random_iops,
                ours.random_iops / gocryptfs.random_iops, ours.random_iops / fuse2fs.random_iops);
    std::printf("untar (s)           %10.2f  %10.2f  %10.2f  %11.2fx  %9.2fx\n", ours.untar_seconds,
                gocryptfs.untar_seconds, fuse2fs.untar_seconds,
                gocryptfs.untar_seconds / ours.untar_seconds,
                fuse2fs.untar_seconds / ours.untar_seconds);
    return 0;
}
