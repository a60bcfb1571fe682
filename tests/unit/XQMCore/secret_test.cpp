// Secret memory: zeroed, dump-excluded, locked mappings that are wiped before
// they are unmapped, and the lock-failed flag with its warning line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "xqm/diagnostics.h"
#include "xqm/secret.h"

namespace {

// The VmFlags line of the mapping that contains address, from /proc/self/smaps.
std::string vm_flags(const void *address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    auto target = reinterpret_cast<uintptr_t>(address);
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
            inside = target >= start && target < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST(SecretMemory, AllocatesZeroedWritableMemory) {
    const size_t length = 10000;
    auto *p = static_cast<uint8_t *>(xqm_secret_alloc(length));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < length; ++i) {
        ASSERT_EQ(p[i], 0) << i;
    }
    std::memset(p, 0xa5, length);
    EXPECT_EQ(xqm_secret_free(p, length), 0);
}

TEST(SecretMemory, MappingIsExcludedFromCoreDumpsAndLocked) {
    auto *p = static_cast<uint8_t *>(xqm_secret_alloc(64));
    ASSERT_NE(p, nullptr);
    std::string flags = vm_flags(p);
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    if (xqm_secret_memory_locked() == 1) {
        EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
    }
    EXPECT_EQ(xqm_secret_free(p, 64), 0);
}

TEST(SecretMemory, EverySecretIsItsOwnMapping) {
    void *a = xqm_secret_alloc(32);
    void *b = xqm_secret_alloc(32);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_EQ(xqm_secret_free(a, 32), 0);
    EXPECT_EQ(xqm_secret_free(b, 32), 0);
}

TEST(SecretMemory, FreeOfNullAndZeroLengthAllocation) {
    EXPECT_EQ(xqm_secret_free(nullptr, 100), 0);
    EXPECT_EQ(xqm_secret_alloc(0), nullptr);
}

// The free wipes before it unmaps: a shared file mapping handed to it keeps
// the bytes it held at unmap time in the file, where they can be read back.
TEST(SecretMemory, FreeWipesBeforeUnmapping) {
    const size_t length = 3 * 4096 + 100;
    int fd = memfd_create("secret-wipe-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    std::memset(p, 0x5c, length);
    EXPECT_EQ(xqm_secret_free(p, length), 0);
    std::string back(length, '\x01');
    ASSERT_EQ(pread(fd, back.data(), length, 0), static_cast<ssize_t>(length));
    EXPECT_EQ(back, std::string(length, '\0'));
    close(fd);
}

TEST(SecretMemory, SecureMemzero) {
    uint8_t buffer[40];
    std::memset(buffer, 0xff, sizeof buffer);
    secure_memzero(buffer + 4, 32);
    EXPECT_EQ(buffer[3], 0xff);
    for (int i = 4; i < 36; ++i) {
        EXPECT_EQ(buffer[i], 0) << i;
    }
    EXPECT_EQ(buffer[36], 0xff);
    secure_memzero(nullptr, 10);  // nothing happens
    secure_memzero(buffer, 0);
    EXPECT_EQ(buffer[0], 0xff);
}

TEST(SecretMemory, BufferOwnsAndWipesItsAllocation) {
    xqm_secret_buffer buffer(48);
    ASSERT_TRUE(buffer.valid());
    EXPECT_EQ(buffer.size(), 48u);
    buffer.data()[0] = 1;
    xqm_secret_buffer moved(std::move(buffer));
    EXPECT_FALSE(buffer.valid());
    EXPECT_EQ(moved.data()[0], 1);
    moved.reset();
    EXPECT_FALSE(moved.valid());
    EXPECT_EQ(moved.size(), 0u);
}

// Child process: memory locking is made to fail (limit 0, and no privilege
// that would bypass it), two allocations fail to lock, then the limit is
// raised and a third locks. Exit 0 when the flag behaved, 77 when the limit
// could not be arranged.
int lock_failure_child() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
        return 77;
    }
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 0;
    if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
        return 77;
    }
    // Root locks regardless of the limit; drop to an unprivileged user.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        return 77;
    }
    if (xqm_secret_memory_locked() != 1) {
        return 10;
    }
    void *a = xqm_secret_alloc(4096);
    void *b = xqm_secret_alloc(4096);
    if (a == nullptr || b == nullptr) {
        return 11;  // the memory is still handed out
    }
    if (xqm_secret_memory_locked() != 0) {
        return 12;
    }
    limit.rlim_cur = hard;
    if (hard >= 4096 && setrlimit(RLIMIT_MEMLOCK, &limit) == 0) {
        void *c = xqm_secret_alloc(4096);
        if (c == nullptr || xqm_secret_memory_locked() != 0) {
            return 13;  // the flag is never reset
        }
        xqm_secret_free(c, 4096);
    }
    xqm_secret_free(a, 4096);
    xqm_secret_free(b, 4096);
    return 0;
}

TEST(SecretMemory, FailedLockWarnsEveryTimeAndClearsTheFlagForGood) {
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(pipefd[1], STDERR_FILENO);
        // The warning goes to standard error, as in the engine.
        xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr);
        _exit(lock_failure_child());
    }
    close(pipefd[1]);
    std::string output;
    char chunk[256];
    ssize_t n;
    while ((n = read(pipefd[0], chunk, sizeof chunk)) > 0) {
        output.append(chunk, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot make memory locking fail here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    const std::string line =
        "Warning: cannot lock key memory; derived keys may be written to swap.\n";
    EXPECT_EQ(output, line + line);
}

}  // namespace
