// Tests of the import worker's sandbox: a forked child enters it and tries
// what the worker must never do, and what it must still be able to do.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/sandbox.h"
#include "testsupport/temp_dir.h"

namespace {

// What the child found, one byte per probe: 1 allowed, 0 refused.
enum Probe {
    kEntered,
    kOpenFile,
    kOpenDirectory,
    kCreateFile,
    kSocket,
    kExecute,
    kFork,
    kSignalParent,
    kReadHeld,
    kWriteHeld,
    kStatHeld,
    kMemory,
    kThread,
    // Sizes the result array on both sides of the pipe, so a new probe goes above it; the thirteen
    // probes now make a 13-byte report.
    kProbeCount,
};

// Sets the caller's int to 1, so that the join can tell a thread that ran from one that was merely
// created.
void *thread_body(void *arg) {
    *static_cast<int *>(arg) = 1;
    return nullptr;
}

// Runs in the forked child only; reports through `report` and never returns.
[[noreturn]] void child(int report, int held, const std::string &dir) {
    unsigned char results[kProbeCount] = {};
    // Entered before any other probe, so that all of them run confined. A failure is recorded, not
    // fatal: the parent sees it in the report.
    results[kEntered] = bv_sandbox_enter() == 0;
    int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    results[kOpenFile] = fd >= 0;
    fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    results[kOpenDirectory] = fd >= 0;
    fd = open((dir + "/created").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    results[kCreateFile] = fd >= 0;
    results[kSocket] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0;
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    char *const envp[] = {nullptr};
    // Were this allowed, /bin/true would replace the child and exit 0 with nothing written; the
    // parent would then fail on the length it read, not on the exit status.
    execve("/bin/true", argv, envp);
    results[kExecute] = 0;  // still here: refused
    // A fork that did succeed must leave at once, or two processes would write a report.
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    results[kFork] = pid > 0;
    // Signal 0 only asks whether signalling is permitted; nothing reaches the parent.
    results[kSignalParent] = kill(getppid(), 0) == 0;
    char byte = 0;
    results[kReadHeld] = pread(held, &byte, 1, 0) == 1 && byte == 'x';
    // Offset 1 leaves the parent's 'x' in place, which makes the file "xy" for the last check.
    results[kWriteHeld] = pwrite(held, "y", 1, 1) == 1;
    struct stat st;
    results[kStatHeld] = fstat(held, &st) == 0 && st.st_size >= 1;
    void *map = mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    results[kMemory] = map != MAP_FAILED && mlock(map, 4096) == 0 && munlock(map, 4096) == 0 &&
                       munmap(map, 65536) == 0;
    pthread_t thread;
    int ran = 0;
    results[kThread] = pthread_create(&thread, nullptr, thread_body, &ran) == 0 &&
                       pthread_join(thread, nullptr) == 0 && ran == 1;
    bool written = write(report, results, sizeof(results)) == sizeof(results);
    // Skips the destructors and exit handlers copied from the test process; 3 marks a report that
    // was not fully written.
    _exit(written ? 0 : 3);
}

TEST(Sandbox, RefusesPathsSocketsProgramsAndProcesses) {
    testsupport::TempDir dir;
    std::string held_path = dir.file("held");
    int held = open(held_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(pwrite(held, "x", 1, 0), 1);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fds[0]);
        child(pipe_fds[1], held, dir.path());
    }
    // With this end still open here, the read below would never see end of file if the child died
    // without reporting.
    close(pipe_fds[1]);
    unsigned char results[kProbeCount] = {};
    ssize_t n = read(pipe_fds[0], results, sizeof(results));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof(results)));

    EXPECT_TRUE(results[kEntered]);
    EXPECT_FALSE(results[kOpenFile]);
    EXPECT_FALSE(results[kOpenDirectory]);
    EXPECT_FALSE(results[kCreateFile]);
    EXPECT_FALSE(results[kSocket]);
    EXPECT_FALSE(results[kExecute]);
    EXPECT_FALSE(results[kFork]);
    EXPECT_FALSE(results[kSignalParent]);
    EXPECT_TRUE(results[kReadHeld]);
    EXPECT_TRUE(results[kWriteHeld]);
    EXPECT_TRUE(results[kStatHeld]);
    EXPECT_TRUE(results[kMemory]);
    EXPECT_TRUE(results[kThread]);

    struct stat st;
    // Checked from outside the sandbox, independently of what the child reported.
    EXPECT_NE(stat(dir.file("created").c_str(), &st), 0);
    char bytes[2] = {};
    EXPECT_EQ(pread(held, bytes, 2, 0), 2);
    EXPECT_EQ(std::string(bytes, 2), "xy");
    close(held);
}

}  // namespace
