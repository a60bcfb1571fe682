// The FUSE loop's group commit, through the kernel: a small in-memory
// filesystem whose writes only mark a change, served by the runtime in a
// child process with a commit that succeeds or fails. Writers in parallel
// and a reader that sees their changes are answered together after one
// commit, and a failed commit fails every one of them.
#include "../../integration/mount/mount_support.h"
#include "fsruntime/fuse_session.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWriters = 6;

// What the test and the serving child share (an anonymous shared mapping).
struct Shared {
    int fail_commit = 0;
    // While set, each request the filesystem sees waits for the next one to
    // be queued, until every writer's write and the probe have arrived: the
    // loop then finds them all queued and takes them as one group.
    std::atomic<int> holding_group{0};
    std::atomic<int> writes_seen{0};
    std::atomic<int> probes_seen{0};
    std::atomic<int> commits{0};
};

// ---- the filesystem served by the child --------------------------------

Shared *g_shared = nullptr;
std::map<std::string, std::string> g_files;  // "/f0".. and "/probe"
bool g_pending = false;
int g_write_error = 0;
int g_fuse_fd = -1;

void wait_for_the_group() {
    Shared &shared = *g_shared;
    while (shared.holding_group.load() != 0 &&
           (shared.writes_seen.load() < kWriters || shared.probes_seen.load() < 1)) {
        pollfd next{g_fuse_fd, POLLIN, 0};
        // A stop signal or a lost test ends the wait; nothing is asserted on
        // time here.
        if (poll(&next, 1, 30000) != 1) {
            return;
        }
        if ((next.revents & POLLIN) != 0) {
            return;
        }
    }
}

void *fs_init(fuse_conn_info *, fuse_config *config) {
    // Every stat asks the filesystem.
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    g_fuse_fd = fuse_session_fd(fuse_get_session(fuse_get_context()->fuse));
    return nullptr;
}

int fs_getattr(const char *path, struct stat *out, fuse_file_info *) {
    std::memset(out, 0, sizeof *out);
    if (std::strcmp(path, "/") == 0) {
        out->st_mode = S_IFDIR | 0755;
        out->st_nlink = 2;
        return 0;
    }
    const auto file = g_files.find(path);
    if (file == g_files.end()) {
        return -ENOENT;
    }
    if (file->first == "/probe" && g_shared->holding_group.load() != 0) {
        g_shared->probes_seen.fetch_add(1);
    }
    wait_for_the_group();
    out->st_mode = S_IFREG | 0644;
    out->st_nlink = 1;
    out->st_size = static_cast<off_t>(file->second.size());
    return 0;
}

int fs_open(const char *path, fuse_file_info *info) {
    if (!g_files.contains(path)) {
        return -ENOENT;
    }
    wait_for_the_group();
    info->direct_io = 1;
    return 0;
}

int fs_read(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *) {
    const std::string &data = g_files[path];
    if (static_cast<size_t>(offset) >= data.size()) {
        return 0;
    }
    const size_t length = std::min(size, data.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, data.data() + offset, length);
    return static_cast<int>(length);
}

int fs_write(const char *path, const char *buffer, size_t size, off_t offset, fuse_file_info *) {
    if (g_write_error != 0) {
        return bv_fuse_reply(-g_write_error);
    }
    std::string &data = g_files[path];
    if (data.size() < static_cast<size_t>(offset) + size) {
        data.resize(static_cast<size_t>(offset) + size);
    }
    data.replace(static_cast<size_t>(offset), size, buffer, size);
    g_pending = true;
    if (g_shared->holding_group.load() != 0) {
        g_shared->writes_seen.fetch_add(1);
        wait_for_the_group();
    }
    return static_cast<int>(size);
}

bool fs_pending() {
    return g_pending;
}

int fs_commit() {
    g_pending = false;
    g_shared->commits.fetch_add(1);
    if (g_shared->fail_commit != 0) {
        g_write_error = XQM_EIO;
        return -XQM_EIO;
    }
    return 0;
}

[[noreturn]] void serve(const std::string &mount_point, const std::string &activity) {
    for (int i = 0; i < kWriters; ++i) {
        g_files["/f" + std::to_string(i)] = "";
    }
    g_files["/probe"] = "probe";
    fuse_operations operations{};
    operations.init = fs_init;
    operations.getattr = fs_getattr;
    operations.open = fs_open;
    operations.read = fs_read;
    operations.write = fs_write;
    const bv_fuse_volume volume{
        mount_point.c_str(), activity.c_str(), "Group", "groupfs", false, false};
    const bv_fuse_commit commit{fs_pending, fs_commit};
    _exit(bv_fuse_serve(&operations, volume, &commit) == 0 ? 0 : 1);
}

// ---- the test's side ---------------------------------------------------

// The filesystem served by a child process; stopped, unmounted and reaped
// on every path.
class GroupMount {
  public:
    GroupMount(const mounttest::ScratchDir &dir, bool fail_commit) : mount_point_(dir.file("mnt")) {
        void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            ADD_FAILURE() << "mmap: " << std::strerror(errno);
            return;
        }
        shared_ = new (memory) Shared;
        shared_->fail_commit = fail_commit ? 1 : 0;
        const std::string activity = dir.file("activity.sock");
        child_ = fork();
        if (child_ == 0) {
            // A test that dies takes its filesystem with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            g_shared = shared_;
            serve(mount_point_, activity);
        }
    }
    ~GroupMount() {
        if (child_ > 0) {
            kill(child_, SIGTERM);
            int status = 0;
            waitpid(child_, &status, 0);
        }
        if (mounttest::is_mounted(mount_point_)) {
            umount2(mount_point_.c_str(), MNT_DETACH);
        }
        if (shared_ != nullptr) {
            shared_->~Shared();
            munmap(shared_, sizeof(Shared));
        }
    }
    GroupMount(const GroupMount &) = delete;
    GroupMount &operator=(const GroupMount &) = delete;

    bool wait_mounted() const {
        return child_ > 0 &&
               mounttest::wait_for([&] { return mounttest::is_mounted(mount_point_); },
                                   std::chrono::seconds(20));
    }
    std::string path(const std::string &name) const { return mount_point_ + "/" + name; }
    Shared &shared() { return *shared_; }

  private:
    std::string mount_point_;
    Shared *shared_ = nullptr;
    pid_t child_ = -1;
};

struct Outcome {
    std::vector<mounttest::Attempt> writes;
    mounttest::Attempt probe{0, 0};
};

// Every writer writes its file once and the probe stats a file while the
// writes wait for their commit; the filesystem holds the group open until
// all of them have arrived.
Outcome write_in_parallel(GroupMount &mount) {
    std::vector<bv_unique_fd> files;
    for (int i = 0; i < kWriters; ++i) {
        files.emplace_back(open(mount.path("f" + std::to_string(i)).c_str(), O_WRONLY));
        EXPECT_GE(files.back().get(), 0) << std::strerror(errno);
    }
    bv_unique_fd probe(open(mount.path("probe").c_str(), O_RDONLY));
    EXPECT_GE(probe.get(), 0) << std::strerror(errno);

    Outcome outcome;
    outcome.writes.resize(kWriters, {0, 0});
    mount.shared().holding_group.store(1);
    auto write_one = [&](int i) {
        const std::string data = "written by " + std::to_string(i);
        outcome.writes[static_cast<size_t>(i)] = mounttest::attempt(static_cast<int>(
            pwrite(files[static_cast<size_t>(i)].get(), data.data(), data.size(), 0)));
    };
    std::vector<std::thread> threads;
    threads.emplace_back(write_one, 0);
    // The probe must find a change waiting: it starts once the first write
    // has been applied.
    EXPECT_TRUE(mounttest::wait_for([&] { return mount.shared().writes_seen.load() >= 1; },
                                    std::chrono::seconds(30)));
    threads.emplace_back([&] {
        struct stat status {};
        outcome.probe = mounttest::attempt(fstat(probe.get(), &status));
    });
    for (int i = 1; i < kWriters; ++i) {
        threads.emplace_back(write_one, i);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    mount.shared().holding_group.store(0);
    return outcome;
}

TEST(FuseGroupCommit, RequestsQueuedTogetherAreAnsweredAfterOneCommitThatDecidesTheirResult) {
    struct Case {
        const char *what;
        bool fail_commit;
        int expected_error;  // of every write and of the probe
    };
    const Case cases[] = {
        {"the commit succeeds", false, 0},
        {"the commit fails", true, EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mounttest::ScratchDir dir;
        GroupMount mount(dir, c.fail_commit);
        ASSERT_TRUE(mount.wait_mounted());
        const Outcome outcome = write_in_parallel(mount);
        EXPECT_EQ(mount.shared().writes_seen.load(), kWriters);
        EXPECT_EQ(mount.shared().probes_seen.load(), 1);
        EXPECT_EQ(mount.shared().commits.load(), 1) << "one commit covers the whole group";
        for (int i = 0; i < kWriters; ++i) {
            SCOPED_TRACE("writer " + std::to_string(i));
            const mounttest::Attempt &write = outcome.writes[static_cast<size_t>(i)];
            if (c.expected_error == 0) {
                EXPECT_GT(write.result, 0) << std::strerror(write.error);
                EXPECT_EQ(mounttest::read_all(mount.path("f" + std::to_string(i))),
                          "written by " + std::to_string(i));
            } else {
                EXPECT_EQ(write.result, -1);
                EXPECT_EQ(write.error, c.expected_error);
            }
        }
        EXPECT_EQ(outcome.probe.error, c.expected_error) << "the read saw the group's changes";

        // Nothing waits for a commit now: a read is answered at once, even
        // by a volume whose commit failed, and no further commit runs.
        struct stat status {};
        EXPECT_EQ(stat(mount.path("probe").c_str(), &status), 0) << std::strerror(errno);
        EXPECT_EQ(mount.shared().commits.load(), 1);
        if (c.fail_commit) {
            // The failed volume refuses changes, without a commit to wait for.
            bv_unique_fd again(open(mount.path("f0").c_str(), O_WRONLY));
            ASSERT_GE(again.get(), 0);
            EXPECT_EQ(mounttest::errno_of(static_cast<int>(pwrite(again.get(), "x", 1, 0))), EIO);
            EXPECT_EQ(mount.shared().commits.load(), 1);
        }
    }
}

}  // namespace
