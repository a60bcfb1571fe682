// The shared machinery of the mount benchmarks.
#include "bench_mount.h"

#include <fcntl.h>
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
#include <thread>

#include "bench_support.h"
#include "platform/executable.h"

namespace benchmount {

namespace {

// Unit of every sequential transfer and the granularity of the file size: parse_size accepts only
// multiples of it, so the loops in measure never meet a partial chunk at the end.
constexpr size_t kChunk = 1 << 20;
constexpr size_t kRandomBlock = 4096;
constexpr int kRandomReads = 20000;
using Clock = std::chrono::steady_clock;

[[noreturn]] void usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s [--size BYTES[M|G]] [--dir DIRECTORY]\n"
                 "  --size  size of the test file, a multiple of 1 MiB (default 1G)\n"
                 "  --dir   where the two images are made (default /var/tmp)\n",
                 program);
    std::exit(2);
}

// Returns 0 for anything unusable, which parse_arguments turns into the usage message. "3M" gives
// 3 << 20 = 3145728 bytes; "1500000" gives 0, as it is not a multiple of 1 MiB.
uint64_t parse_size(const char *text) {
    char *end = nullptr;
    // strtoull sets errno on overflow but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and wraps the value around, hence the separate test for it.
    if (errno != 0 || end == text || text[0] == '-') {
        return 0;
    }
    unsigned shift = *end == 'M' || *end == 'm' ? 20 : *end == 'G' || *end == 'g' ? 30 : 0;
    if (shift != 0) {
        ++end;
    }
    // The bound fits the largest shift, 30, and holds for every suffix, so the shift below cannot
    // overflow. Text left after the suffix, as in "1GB", is refused too.
    if (*end != '\0' || value > (UINT64_MAX >> 30)) {
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(value) << shift;
    return size % kChunk == 0 && size > 0 ? size : 0;
}

bool mounted(const std::string &mount_point) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field of a mountinfo line; the fields after it are not
        // needed.
        fields >> id >> parent >> device >> root >> point;
        if (point == mount_point) {
            return true;
        }
    }
    return false;
}

// Empties the page cache, so the reads measure the filesystem, not memory.
void drop_caches() {
    // The kernel drops only clean pages, so dirty ones must reach the disk first.
    sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// A page-aligned buffer: with direct I/O an unaligned one makes the kernel
// split every 1 MiB request in two.
struct AlignedBuffer {
    // aligned_alloc wants a size that is a multiple of the alignment; kChunk is 256 times 4096.
    AlignedBuffer(const char *program, size_t size)
        : bytes(static_cast<char *>(std::aligned_alloc(4096, size))), length(size) {
        if (bytes == nullptr) {
            bench::fail(program, "allocating the transfer buffer", ENOMEM);
        }
    }
    ~AlignedBuffer() { std::free(bytes); }
    // The destructor frees the bytes, so a copy would free them twice.
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    char *data() { return bytes; }
    size_t size() const { return length; }
    char *bytes;
    size_t length;
};

}  // namespace

Arguments parse_arguments(const char *program, int argc, char **argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            arguments.size = parse_size(argv[++i]);
            if (arguments.size == 0) {
                usage(program);
            }
        } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            arguments.directory = argv[++i];
        } else {
            usage(program);
        }
    }
    return arguments;
}

// Builds the path of a program in the benchmark's own folder. The cut keeps the last slash:
// "/opt/b/bench" yields "/opt/b/" plus the name.
std::string beside_me(const char *program, const char *name) {
    char self[4096];
    if (xqm_platform_executable(self, sizeof self) < 0) {
        bench::fail(program, "finding the benchmark's own path", errno);
    }
    std::string path(self);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// Starts a program without waiting for it; the caller hands the pid to finish, which reaps it.
// posix_spawn does not search PATH, so the first word must be a path.
pid_t start(const char *program, const std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (const std::string &word : words) {
        // The pointers lead into the caller's strings, which need to live only until posix_spawn
        // returns.
        argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    char path_entry[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char lang_entry[] = "LANG=C";
    char *env[] = {path_entry, lang_entry, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and output go to /dev/null, while stderr stays the benchmark's own, so error messages
    // of the child still show.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        bench::fail(program, words[0].c_str(), rc);
    }
    return pid;
}

// Waits for the child to end, again after an interrupting signal. A child killed by a signal gives
// -1, so it cannot pass for a clean exit with 0.
int finish(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run(const char *program, const std::vector<std::string> &words) {
    if (finish(start(program, words)) != 0) {
        bench::fail(program, words[0].c_str(), 1);
    }
}

// The mounting program runs on its own, so the mount table is polled every 10 ms, 2000 times at
// most, or about 20 s.
void wait_mounted(const char *program, const std::string &mount_point) {
    for (int i = 0; i < 2000 && !mounted(mount_point); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!mounted(mount_point)) {
        bench::fail(program, ("mounting " + mount_point).c_str(), 0);
    }
}

Figures measure(const char *program, const std::string &file, uint64_t size) {
    AlignedBuffer chunk(program, kChunk);
    // The fixed seed gives both filesystems the same file contents and, as the generator runs on,
    // the same random offsets for the same size.
    std::mt19937_64 random(42);
    for (size_t i = 0; i < chunk.size(); ++i) {
        chunk.data()[i] = static_cast<char>(random());
    }
    Figures figures{};
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        bench::fail(program, "creating the test file", errno);
    }
    auto begin = Clock::now();
    for (uint64_t done = 0; done < size; done += kChunk) {
        if (write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) {
            bench::fail(program, "writing", errno);
        }
    }
    // Flushing and closing count towards the write time; otherwise data still in memory would look
    // written.
    if (fsync(fd) != 0 || close(fd) != 0) {
        bench::fail(program, "closing the written file", errno);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // A MB is 10^6 bytes here: 1 GiB in 2 s is 536.9 MB/s.
    figures.write_mbps = static_cast<double>(size) / 1e6 / seconds;

    // Runs outside the timed spans, between the write and the reads.
    drop_caches();
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        bench::fail(program, "opening the file for reading", errno);
    }
    begin = Clock::now();
    for (uint64_t done = 0; done < size; done += kChunk) {
        if (read(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) {
            bench::fail(program, "reading", errno);
        }
    }
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    figures.read_mbps = static_cast<double>(size) / 1e6 / seconds;

    // Random 4 KiB reads, counted on the second pass over the same offsets
    // (the page cache may serve what the first pass read).
    std::vector<off_t> offsets(kRandomReads);
    // Both ends are inclusive. For 1 MiB the pick is 0 to 255, and the last block starts at
    // 1044480 and ends exactly at the end of the file.
    std::uniform_int_distribution<uint64_t> pick(0, size / kRandomBlock - 1);
    for (off_t &offset : offsets) {
        offset = static_cast<off_t>(pick(random) * kRandomBlock);
    }
    for (int pass = 0; pass < 2; ++pass) {
        begin = Clock::now();
        for (off_t offset : offsets) {
            if (pread(fd, chunk.data(), kRandomBlock, offset) !=
                static_cast<ssize_t>(kRandomBlock)) {
                bench::fail(program, "random reading", errno);
            }
        }
        // The second pass overwrites the first one's time, so only the second is reported.
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    figures.random_iops = kRandomReads / seconds;
    close(fd);
    return figures;
}

SideBySide prepare_images(const char *program, const std::string &directory, const char *tag,
                          const char *reference, uint64_t size, std::vector<std::string> format) {
    SideBySide images;
    images.work = directory + "/bv-bench-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so the paths below can be built only after it.
    if (mkdtemp(images.work.data()) == nullptr) {
        bench::fail(program, "making the work directory", errno);
    }
    images.ours_image = images.work + "/ours.img";
    images.reference_image = images.work + "/" + reference + ".img";
    images.ours_mount = images.work + "/ours";
    images.reference_mount = images.work + "/" + reference;
    // Leaves room for the filesystem's own structures: a 1 GiB file gets 1024 + 256 + 256 = 1536
    // MiB. truncate makes the image sparse, so that space is not taken up front.
    const uint64_t image_size = size + size / 4 + (256ull << 20);
    { std::ofstream create(images.ours_image, std::ios::binary); }
    if (truncate(images.ours_image.c_str(), static_cast<off_t>(image_size)) != 0 ||
        chmod(images.ours_image.c_str(), 0600) != 0) {
        bench::fail(program, "sizing the image", errno);
    }
    // The image is the last argument of the format command. Copying after formatting gives both
    // sides the identical empty filesystem.
    format.push_back(images.ours_image);
    benchmount::run(program, format);
    benchmount::run(program,
                    {"/bin/cp", "--sparse=always", images.ours_image, images.reference_image});
    return images;
}

// Returns once the mount is visible, so the caller can measure at once. The pid is for finish,
// after the unmount.
pid_t start_ours(const char *program, const char *filesystem, const SideBySide &images) {
    pid_t ours = start(program, {beside_me(program, filesystem), "raw", images.ours_image,
                                 images.ours_mount, images.work + "/activity.sock", "Benchmark"});
    wait_mounted(program, images.ours_mount);
    return ours;
}

void make_reference_mount_point(const char *program, const char *reference,
                                const SideBySide &images) {
    if (mkdir(images.reference_mount.c_str(), 0700) != 0) {
        bench::fail(program, (std::string("making the ") + reference + " mount point").c_str(),
                    errno);
    }
}

// Call it after both unmounts and the end of both processes. rmdir removes only empty folders, so
// the work folder comes last.
void remove_images(const SideBySide &images) {
    rmdir(images.reference_mount.c_str());
    unlink(images.ours_image.c_str());
    unlink(images.reference_image.c_str());
    rmdir(images.work.c_str());
}

// Ratios are ours divided by theirs, so above 1 means ours is faster. The goals are only printed
// beside them, not checked.
void print_comparison(const char *volume, const char *reference, uint64_t size, const Figures &ours,
                      const Figures &theirs, const Goals &goals) {
    const std::string title =
        std::string(volume) + " mount, " + std::to_string(size >> 20) + " MiB file";
    std::printf("%-26s  %10s  %10s  %7s   goal\n", title.c_str(), "ours", reference, "ratio");
    std::printf("sequential write (MB/s)     %10.1f  %10.1f  %7.2fx  %s\n", ours.write_mbps,
                theirs.write_mbps, ours.write_mbps / theirs.write_mbps, goals.write);
    std::printf("sequential read (MB/s)      %10.1f  %10.1f  %7.2fx  %s\n", ours.read_mbps,
                theirs.read_mbps, ours.read_mbps / theirs.read_mbps, goals.read);
    std::printf("random 4 KiB reads (IOPS)   %10.0f  %10.0f  %7.2fx  %s\n", ours.random_iops,
                theirs.random_iops, ours.random_iops / theirs.random_iops, goals.random);
}

}  // namespace benchmount
