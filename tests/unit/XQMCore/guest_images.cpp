// Guest disk images made by mkfs.fat, mkfs.exfat, mkntfs, mke2fs, mkapfs,
// genisoimage and sfdisk at test time, and readers over image files.
#include "guest_images.h"

#include "platform/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <stdexcept>

namespace guestimages {

namespace {

// Searched in this order, and the first match wins. The trailing slashes let a tool name be
// appended directly.
constexpr const char *kToolDirs[] = {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"};

// An empty result means that no directory holds an executable of that name. The PATH of the test
// process is not consulted.
std::string find_tool(const std::string &name) {
    for (const char *dir : kToolDirs) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// Maps each image name to its path, or to an empty string when building it failed, so that a
// failed build is remembered too.
struct Store {
    testsupport::TempDir dir;
    std::map<std::string, std::string> built;
};

// Created on first use and then shared by the whole test binary, so the directory and the results
// carry over from one test to the next.
Store &store() {
    static Store s;
    return s;
}

// Built images, copies and blank files share this one namespace. Reusing a name overwrites the
// earlier file, even if its path is already recorded as built.
std::string path_of(const std::string &name) {
    return store().dir.file(name + ".img");
}

// Creates the file at its full size first, because the tools take the volume size from it, and
// passes its path as the last argument. A missing tool and a failing one both give false.
bool format(const std::string &name, uint64_t size, std::vector<std::string> args) {
    const std::string path = blank(name, size);
    args.push_back(path);
    return run_tool(args) == 0;
}

bool partitioned(const std::string &name, const std::string &script, const std::string &volume,
                 uint64_t start_sector) {
    // Goes through the cache, so the volume is built on demand and shared with tests that use it
    // alone. If it cannot be built, the disk is not attempted.
    const std::string source = image(volume);
    return !source.empty() && !partitioned_disk(name, script, {{source, start_sector}}).empty();
}

// Each builder gets its own key as the file name and reports success; image() turns that into a
// path. The partition sizes in the scripts match the volumes: 40 MiB is 81920 sectors, 16 MiB is
// 32768 and 8 MiB is 16384. Change a volume's size and its script together.
const std::map<std::string, std::function<bool(const std::string &)>> &builders() {
    static const std::map<std::string, std::function<bool(const std::string &)>> table = {
        {"fat12",
         [](const std::string &n) {
             return format(n, 2 << 20, {"mkfs.fat", "-F", "12"});
         }},
        {"fat16",
         [](const std::string &n) {
             return format(n, 16 << 20, {"mkfs.fat", "-F", "16"});
         }},
        {"fat32",
         [](const std::string &n) {
             // One-sector clusters keep a volume this small above the 65525 clusters that FAT32
             // needs: 81920 sectors, less the reserved area and the tables, still leave about
             // 80000. Two-sector clusters would halve that and fall short.
             return format(n, 40 << 20, {"mkfs.fat", "-F", "32", "-s", "1"});
         }},
        {"exfat", [](const std::string &n) { return format(n, 8 << 20, {"mkfs.exfat"}); }},
        {"ntfs",
         [](const std::string &n) {
             return format(n, 16 << 20, {"mkntfs", "-q", "-F", "-Q", "-c", "4096"});
         }},
        {"ext2",
         [](const std::string &n) {
             return format(n, 8 << 20, {"mke2fs", "-q", "-F", "-t", "ext2"});
         }},
        {"ext3",
         [](const std::string &n) {
             return format(n, 8 << 20, {"mke2fs", "-q", "-F", "-t", "ext3"});
         }},
        {"ext4",
         [](const std::string &n) {
             return format(n, 8 << 20, {"mke2fs", "-q", "-F", "-t", "ext4"});
         }},
        {"ext4-nocsum",
         [](const std::string &n) {
             // Without metadata checksums the volume is still made as ext4, yet the probe tests
             // expect the type "ext" for it and no write backend.
             return format(n, 8 << 20,
                           {"mke2fs", "-q", "-F", "-t", "ext4", "-O", "^metadata_csum"});
         }},
        // mkapfs refuses containers much below 128 MiB; the file stays sparse.
        {"apfs", [](const std::string &n) { return format(n, 128 << 20, {"mkapfs"}); }},
        {"iso",
         [](const std::string &n) {
             // The tool creates the output file itself, so there is no blank() here. It needs a
             // directory with content to pack instead.
             const std::string dir = store().dir.file("iso-content");
             mkdir(dir.c_str(), 0700);
             write_bytes(dir + "/README.TXT", 0, {'h', 'i', '\n'});
             return run_tool({"genisoimage", "-quiet", "-o", path_of(n), dir}) == 0;
         }},
        {"zero", [](const std::string &n) { return !blank(n, 1 << 20).empty(); }},
        {"mbr-fat32",
         [](const std::string &n) {
             return partitioned(n, "label: dos\nstart=2048, size=81920, type=c\n", "fat32", 2048);
         }},
        {"mbr-extended-ntfs",
         [](const std::string &n) {
             // An empty first partition, then an extended one whose first
             // logical partition (behind its boot record at 4096) holds NTFS.
             return partitioned(n,
                                "label: dos\n"
                                "start=2048, size=2048, type=83\n"
                                "start=4096, type=5\n"
                                "start=6144, size=32768, type=7\n",
                                "ntfs", 6144);
         }},
        {"gpt-fat32",
         [](const std::string &n) {
             return partitioned(
                 n,
                 "label: gpt\nstart=2048, size=81920, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
                 "fat32", 2048);
         }},
        {"gpt-ext4",
         [](const std::string &n) {
             return partitioned(n, "label: gpt\nstart=4096, size=16384, type=L\n", "ext4", 4096);
         }},
    };
    return table;
}

}  // namespace

int run_tool(const std::vector<std::string> &args, const std::string &input) {
    // The lookup and the argument array are finished before fork, so the child only opens,
    // redirects and executes.
    const std::string tool = find_tool(args.at(0));
    if (tool.empty()) {
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &a : args) {
        // execve takes pointers to non-const characters. They point into the strings of args,
        // which stay alive for the whole call.
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // A fixed environment keeps the caller's locale and variables from changing what the tools do.
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang_env[] = "LANG=C.UTF-8";
    char *envp[] = {path_env, lang_env, nullptr};
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // With no input the tool reads end of file at once, so a question cannot hang the test.
        // Close-on-exec drops these descriptors, while the dup2 copies on 0, 1 and 2 stay open.
        const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
            // _exit leaves without running the exit handlers or flushing the stdio buffers that
            // the child copied from the test process. The parent sees 127 as an ordinary failing
            // status.
            _exit(127);
        }
        execve(tool.c_str(), argv.data(), envp);
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, so only errors other than EINTR give
    // up.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A tool killed by a signal has no exit status and is reported as -1, like one that never ran.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tools(const std::vector<std::string> &tools) {
    for (const std::string &t : tools) {
        if (find_tool(t).empty()) {
            return false;
        }
    }
    return true;
}

std::string image(const std::string &name) {
    auto it = store().built.find(name);
    if (it != store().built.end()) {
        return it->second;
    }
    const auto &table = builders();
    auto builder = table.find(name);
    if (builder == table.end()) {
        // An unknown name throws instead of returning an empty path, since callers would take that
        // for a missing tool and skip the test.
        throw std::invalid_argument("no such image: " + name);
    }
    const std::string path = builder->second(name) ? path_of(name) : "";
    // An empty path is stored as well, so a build that failed is not tried again for every test
    // that asks.
    store().built[name] = path;
    return path;
}

std::string partitioned_disk(const std::string &name, const std::string &script,
                             const std::vector<std::pair<std::string, uint64_t>> &volumes) {
    // 64 MiB is 131072 sectors; partitions and volumes must end within that.
    const std::string path = blank(name, 64ull << 20);
    const std::string script_path = store().dir.file(name + ".sfdisk");
    write_bytes(script_path, 0, std::vector<uint8_t>(script.begin(), script.end()));
    // The table has to be in place before the volumes are copied in, and the script reaches sfdisk
    // through its standard input.
    if (run_tool({"sfdisk", "-q", path}, script_path) != 0) {
        return "";
    }
    for (const auto &[volume, start] : volumes) {
        // Start sectors count 512 bytes, so 2048 puts a volume at byte 1048576.
        splice(path, start * 512, volume);
    }
    return path;
}

std::string copy_of(const std::string &name, const std::string &copy_name) {
    const std::string source = image(name);
    if (source.empty()) {
        return "";
    }
    // The full size is set first because splice() skips zero chunks, and a source ending in zeros
    // would otherwise give a shorter copy. The cached original stays unchanged.
    const std::string path = blank(copy_name, file_size(source));
    splice(path, 0, source);
    return path;
}

std::string blank(const std::string &name, uint64_t size) {
    const std::string path = path_of(name);
    // Truncating to nothing and then extending makes every byte read as zero, even when the name
    // was used before. splice() depends on that when it skips zero chunks.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("cannot create " + path);
    }
    close(fd);
    return path;
}

// Skipped chunks are not written, so the target range must already be zero or old bytes would show
// through. Both files must exist, which means an empty path throws.
void splice(const std::string &disk, uint64_t offset, const std::string &source) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(disk.c_str(), O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) {
        throw std::runtime_error("cannot splice " + source);
    }
    std::vector<uint8_t> chunk(65536);
    uint64_t at = 0;
    for (;;) {
        const ssize_t got = pread(in, chunk.data(), chunk.size(), static_cast<off_t>(at));
        if (got <= 0) {
            break;
        }
        // One non-zero byte is enough to have the whole chunk of up to 64 KiB written.
        bool zero = true;
        for (ssize_t i = 0; i < got && zero; ++i) {
            zero = chunk[i] == 0;
        }
        if (!zero && pwrite(out, chunk.data(), static_cast<size_t>(got),
                            static_cast<off_t>(offset + at)) != got) {
            throw std::runtime_error("cannot splice " + source);
        }
        at += static_cast<uint64_t>(got);
    }
    close(in);
    close(out);
}

std::vector<uint8_t> read_bytes(const std::string &path, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    if (fd >= 0) {
        // Closed before the length check, so the exception below does not leak the descriptor.
        close(fd);
    }
    // A range that runs past the end of the file throws and never returns a partly filled buffer.
    if (got != static_cast<ssize_t>(length)) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

void write_bytes(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes) {
    // There is no O_TRUNC, so an existing file is patched in place and keeps its other bytes. A
    // missing file is created.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const ssize_t put =
        fd < 0 ? -1 : pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (fd >= 0) {
        close(fd);
    }
    if (put != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("cannot write " + path);
    }
}

uint64_t file_size(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return static_cast<uint64_t>(st.st_size);
}

ImageFile::ImageFile(const std::string &path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        throw std::runtime_error("cannot open " + path);
    }
    // The size is taken once at opening; later changes to the file's length do not show in size().
    size_ = static_cast<uint64_t>(st.st_size);
}

ImageFile::~ImageFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool ImageFile::fails(uint64_t offset, uint64_t length) const {
    for (uint64_t sector : failing_sectors) {
        // Tests whether two half-open ranges overlap. Sector 2 covers bytes 1024 to 1535: a read
        // of 512 bytes at 512 ends just before it and passes, while one byte more fails.
        if (sector * 512 < offset + length && offset < sector * 512 + 512) {
            return true;
        }
    }
    return false;
}

int ImageFile::probe_read(void *user, void *buffer, size_t length, uint64_t offset) {
    auto *self = static_cast<ImageFile *>(user);
    // Counted before the failure check, so failed reads are included in the total.
    ++self->reads;
    if (self->fails(offset, length)) {
        return -XQM_EIO;
    }
    const ssize_t got = pread(self->fd_, buffer, length, static_cast<off_t>(offset));
    // Anything less than the full length is an error here, whereas guest_read() hands back the
    // shorter count.
    return got == static_cast<ssize_t>(length) ? 0 : -XQM_EIO;
}

int64_t ImageFile::guest_read(void *handle, void *buffer, uint64_t length, uint64_t offset) {
    auto *self = static_cast<ImageFile *>(handle);
    ++self->reads;
    if (self->fails(offset, length)) {
        return -XQM_EIO;
    }
    const ssize_t got = pread(self->fd_, buffer, length, static_cast<off_t>(offset));
    // A read crossing the end returns only the bytes present, and one starting at or past it
    // returns 0, so the caller must compare the count with what it asked for.
    return got < 0 ? -XQM_EIO : got;
}

}  // namespace guestimages
