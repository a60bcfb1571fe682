// Container creation: check everything, format a blank image privately, then
// encrypt it into a new container. The formatters are the Linux tools that
// stand in for the disk-image utility (mkfs.fat, mkfs.exfat, mkapfs) and the
// e2fsprogs and ntfs-3g formatters linked beside the engine.
#include "create.h"

#include "child_environment.h"

#include "platform/errors.h"
#include "platform/executable.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "xqm/copy.h"
#include "xqm/creation_filesystems.h"
#include "xqm/crypto.h"
#include "xqm/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr size_t kPathLimit = 1024;
// The longest container name whose journal name (NAME.quorlin-journal) still
// fits the 255 bytes of a file name.
constexpr size_t kContainerNameLimit = 255 - (sizeof XQM_JOURNAL_MARKER_SUFFIX - 1);

struct Filesystem {
    const char *name;
    const char *tool;  // absolute path, or the name of a link beside the engine
    bool beside_engine;
};

// The formatters of the filesystems of the create verb, in the order of its
// shared table, which holds their names, minimum sizes and label rules.
constexpr Filesystem kFilesystems[] = {
    {"fat32", "/usr/sbin/mkfs.fat", false}, {"exfat", "/usr/sbin/mkfs.exfat", false},
    {"apfs", "/usr/sbin/mkapfs", false},    {"ext4", "quorlin-mke2fs", true},
    {"ntfs", "quorlin-mkntfs", true},
};

constexpr bool same_filesystems() {
    if (std::size(kFilesystems) != std::size(kCreationFilesystems)) {
        return false;
    }
    for (size_t i = 0; i < std::size(kFilesystems); ++i) {
        if (std::string_view(kFilesystems[i].name) != kCreationFilesystems[i].name) {
            return false;
        }
    }
    return true;
}
static_assert(same_filesystems());

const Filesystem *find_filesystem(const char *name) {
    for (const Filesystem &fs : kFilesystems) {
        if (std::strcmp(fs.name, name) == 0) {
            return &fs;
        }
    }
    return nullptr;
}

std::vector<std::string> formatter_arguments(const Filesystem &fs, const std::string &tool,
                                             const char *label, const std::string &image) {
    if (std::strcmp(fs.name, "fat32") == 0) {
        return {tool, "-F", "32", "-n", label, image};
    }
    if (std::strcmp(fs.name, "exfat") == 0) {
        return {tool, "-L", label, image};
    }
    if (std::strcmp(fs.name, "apfs") == 0) {
        return {tool, "-L", label, image};
    }
    if (std::strcmp(fs.name, "ext4") == 0) {
        return {tool,
                "-q",
                "-F",
                "-t",
                "ext4",
                "-b",
                "4096",
                "-I",
                "256",
                "-m",
                "0",
                "-O",
                "none,has_journal,ext_attr,resize_inode,dir_index,filetype,extent,64bit,flex_bg,"
                "sparse_super,large_file,huge_file,dir_nlink,extra_isize,metadata_csum,"
                "metadata_csum_seed,orphan_file",
                "-E",
                "lazy_itable_init=0,lazy_journal_init=0",
                "-L",
                label,
                image};
    }
    return {tool, "-F", "-Q", "-s", "512", "-p", "0", "-H", "255", "-S", "63", "-L", label, image};
}

// Removes what formatting left behind; the messages go to standard error.
struct WorkFiles {
    bv_unique_fd held;  // the work folder, locked while it exists
    std::string directory;
    std::string image;
    ~WorkFiles() {
        if (!image.empty() && unlink(image.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "Could not remove the private empty creation image: %s\n",
                         image.c_str());
        }
        if (!directory.empty() && rmdir(directory.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "Could not remove the private creation directory: %s\n",
                         directory.c_str());
        }
    }
};

// 0 when the formatter exited with 0, 1 when it failed or could not start,
// else a negative code. What the formatter writes to standard error reaches
// the engine's standard error only when it fails: mke2fs warns about its
// empty configuration on every run, and a warning in the engine's diagnostics
// would turn a later cancellation into a failure for the client.
int run_formatter(const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    int errors[2] = {-1, -1};
    int rc = bv_pipe(errors);
    if (rc != 0) {
        return rc;
    }
    bv_spawn_request request;
    request.program = argv[0];
    request.argv = argv.data();
    request.envp = engine_child_environment();
    request.stderr_fd = errors[1];
    bv_child child;
    rc = bv_spawn(&request, &child);
    bv_fd_close(errors[1]);
    if (rc != 0) {
        bv_fd_close(errors[0]);
        return 1;
    }
    // The last 16 KiB are enough to explain a failure.
    constexpr size_t kKept = 16384;
    std::string diagnostics;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = bv_fd_read(errors[0], buffer, sizeof(buffer))) > 0) {
        diagnostics.append(buffer, static_cast<size_t>(got));
        if (diagnostics.size() > kKept) {
            diagnostics.erase(0, diagnostics.size() - kKept);
        }
    }
    bv_fd_close(errors[0]);
    bv_child_exit exit{};
    rc = bv_child_wait(&child, -1, &exit);
    bv_child_release(&child);
    if (rc != 0) {
        return rc;
    }
    if (exit.exited && exit.status == 0) {
        return 0;
    }
    if (!diagnostics.empty()) {
        bv_fd_write_all(STDERR_FILENO, diagnostics.data(), diagnostics.size());
    }
    return 1;
}

struct ProgressBridge {
    void (*progress)(const char *, uint64_t, uint64_t, int32_t *);
    int32_t *state;
};

void forward_progress(const char *phase, uint64_t done, uint64_t total, void *user) {
    auto *bridge = static_cast<ProgressBridge *>(user);
    if (bridge->progress != nullptr) {
        bridge->progress(phase, done, total, bridge->state);
    }
}

}  // namespace

int creation_formatter_command(const char *filesystem, const char *label, const std::string &image,
                               std::vector<std::string> *command) {
    const Filesystem *fs = find_filesystem(filesystem);
    if (fs == nullptr) {
        return -XQM_EINVAL;
    }
    std::string tool = fs->tool;
    if (fs->beside_engine) {
        char self[PATH_MAX];
        char resolved[PATH_MAX];
        if (xqm_platform_executable(self, sizeof self) < 0 || realpath(self, resolved) == nullptr) {
            return -XQM_ENOENT;
        }
        std::string folder(resolved);
        folder.erase(folder.rfind('/'));
        tool = folder + "/" + fs->tool;
        if (tool.size() >= kPathLimit) {
            return -XQM_ENAMETOOLONG;
        }
    }
    if (access(tool.c_str(), X_OK) != 0) {
        return -XQM_ENOENT;
    }
    *command = formatter_arguments(*fs, tool, label, image);
    return 0;
}

int create_container(const char *output, uint64_t size, const char *filesystem, const char *label,
                     const char *new_password, const uint8_t *new_keyfile, uint32_t cipher,
                     uint32_t chunk_size, bool compression, const volatile int *cancelled,
                     void (*progress)(const char *, uint64_t, uint64_t, int32_t *),
                     int32_t *state) {
    const Filesystem *fs = find_filesystem(filesystem);
    if (size == 0 || size % kMiB != 0 || fs == nullptr) {
        return -XQM_EINVAL;
    }
    // Present whenever `fs` is: the two tables name the same filesystems.
    const bv_creation_filesystem &rules = *bv_creation_filesystem_named(filesystem);
    if (size < rules.minimum_mib * kMiB) {
        return -XQM_ERANGE;
    }
    if (size > UINT64_C(9223372036854771711)) {
        return -XQM_EFBIG;
    }
    if (xqm_cipher_supported(cipher) == 0) {
        return -XQM_EINVAL;
    }
    size_t password_length = std::strlen(new_password);
    if (password_length == 0 || password_length > xqm_rekey_password_limit(cipher)) {
        return -XQM_E2BIG;
    }
    if (!bv_creation_label_valid(rules, label)) {
        return -XQM_EINVAL;
    }

    size_t output_length = std::strlen(output);
    if (output_length >= kPathLimit) {
        return -XQM_ENAMETOOLONG;
    }
    const char *slash = std::strrchr(output, '/');
    if (slash == nullptr || slash[1] == '\0') {
        return -XQM_EINVAL;
    }
    // A replacement's journal, NAME.quorlin-journal, must fit a file name too:
    // a longer name would make a container that no later step could check.
    if (std::strlen(slash + 1) > kContainerNameLimit) {
        return -XQM_ENAMETOOLONG;
    }
    std::string directory = slash == output
                                ? std::string("/")
                                : std::string(output, static_cast<size_t>(slash - output));
    struct stat directory_stat;
    {
        bv_unique_fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) {
            // A missing folder is not a missing formatter (-XQM_ENOENT).
            return errno == ENOENT || errno == ENOTDIR ? -XQM_ENOTDIR : -bv_last_error();
        }
        if (int rc = xqm_private_directory(dir.get()); rc != 0) {
            return rc;
        }
        struct statvfs space;
        if (fstat(dir.get(), &directory_stat) != 0 || fstatvfs(dir.get(), &space) != 0) {
            return -bv_last_error();
        }
        // The tool judges the same two rules before it asks for a password.
        uint64_t file_size_limit = 0;
        if (int rc = bv_filesystem_file_size_limit(dir.get(), &file_size_limit); rc != 0) {
            return rc;
        }
        if (!bv_creation_size_fits(size, file_size_limit)) {
            return -XQM_EFBIG;
        }
        if (!bv_creation_space_enough(space.f_bavail, space.f_frsize, size, chunk_size != 0)) {
            return -XQM_ENOSPC;
        }
    }
    struct stat existing;
    if (lstat(output, &existing) == 0) {
        return -XQM_EEXIST;
    }
    if (errno != ENOENT) {
        return -bv_last_error();
    }
    if (cancelled != nullptr && *cancelled != 0) {
        return -XQM_ECANCELED;
    }

    // The work folder is named like the output's temporary, with this
    // process in its name: a later creation of the same output removes it
    // when this process was killed before it could.
    WorkFiles work;
    {
        bv_unique_fd parent(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) {
            return -bv_last_error();
        }
        char name[XQM_OUTPUT_NAME_SIZE];
        int held = -1;
        if (int rc = xqm_make_work_folder(parent.get(), slash + 1, name, sizeof name, &held);
            rc != 0) {
            return rc;
        }
        work.held.reset(held);
        work.directory = directory + (directory == "/" ? "" : "/") + name;
    }
    if (work.directory.size() >= kPathLimit) {
        return -XQM_ENAMETOOLONG;
    }
    std::string image = work.directory + "/blank.cdr";
    if (image.size() >= kPathLimit) {
        return -XQM_ENAMETOOLONG;
    }

    std::vector<std::string> formatter;
    if (int rc = creation_formatter_command(filesystem, label, image, &formatter); rc != 0) {
        return rc;
    }
    {
        bv_unique_fd created(
            open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (created.get() < 0) {
            return -bv_last_error();
        }
        work.image = image;
        if (ftruncate(created.get(), static_cast<off_t>(size)) != 0) {
            return -bv_last_error();
        }
    }
    if (progress != nullptr) {
        progress("formatting", 0, 1, state);
    }
    int formatted = run_formatter(formatter);
    if (cancelled != nullptr && *cancelled != 0) {
        return -XQM_ECANCELED;
    }
    if (formatted == 1) {
        return -XQM_ECHILD;  // the formatter failed
    }
    if (formatted != 0) {
        return formatted;
    }

    struct stat again;
    if (stat(directory.c_str(), &again) != 0 || again.st_dev != directory_stat.st_dev ||
        again.st_ino != directory_stat.st_ino) {
        return -XQM_ESTALE;
    }
    bv_unique_fd source(open(image.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0) {
        return -bv_last_error();
    }
    struct stat image_stat;
    if (fstat(source.get(), &image_stat) != 0 || !S_ISREG(image_stat.st_mode) ||
        image_stat.st_uid != geteuid() || image_stat.st_nlink != 1 ||
        static_cast<uint64_t>(image_stat.st_size) != size) {
        return -XQM_ESTALE;
    }
    if (unlink(image.c_str()) != 0) {
        return -bv_last_error();
    }
    work.image.clear();
    if (rmdir(work.directory.c_str()) != 0) {
        return -bv_last_error();
    }
    work.directory.clear();

    ProgressBridge bridge{progress, state};
    if (new_keyfile != nullptr) {
        return xqm_encrypt_keyfile(source.get(), new_password, new_keyfile, output, -1, chunk_size,
                                   compression ? 1 : 0, cancelled, forward_progress, &bridge);
    }
    if (chunk_size != 0) {
        return xqm_encrypt_compressed(source.get(), new_password, cipher, output, chunk_size,
                                      compression ? 1 : 0, forward_progress, &bridge, cancelled);
    }
    return xqm_encrypt_new(source.get(), new_password, cipher, output, forward_progress, &bridge,
                           cancelled);
}
