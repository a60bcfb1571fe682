// Tests of spawning a child with an exact descriptor table.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/spawn_fds.h"

namespace {

std::string drain(int fd) {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

TEST(SpawnWithDescriptors, ChildGetsExactlyTheTable) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A descriptor the child must not see, even though it is inheritable.
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // Placed out of order: the pipe goes to 1 and to 4, /dev/null to 0 and 3.
    const int fds[] = {null_fd, out[1], 2, null_fd, out[1]};
    const char *const argv[] = {"/bin/sh", "-c",
                                "echo $# \"$FOO\"; ls /proc/self/fd | sort -n | tr '\\n' ' ' >&4",
                                nullptr};
    const char *const envp[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(bv_spawn_with_descriptors("/bin/sh", argv, envp, fds, 5, &pid), 0);
    close(out[1]);
    std::string text = drain(out[0]);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // No arguments, an empty environment, and descriptors 0..4 (ls adds one
    // of its own for the listing).
    EXPECT_EQ(text.substr(0, 3), "0 \n");
    EXPECT_NE(text.find("0 1 2 3 4 "), std::string::npos) << text;
    EXPECT_EQ(text.find(" " + std::to_string(stray) + " "), std::string::npos) << text;
    close(stray);
    close(null_fd);
}

TEST(SpawnWithDescriptors, RefusesBadRequests) {
    const char *const argv[] = {"/nonexistent/program", nullptr};
    const char *const envp[] = {nullptr};
    const int fds[] = {0, 1, 2};
    pid_t pid = -1;
    EXPECT_EQ(bv_spawn_with_descriptors(nullptr, argv, envp, fds, 3, &pid), -XQM_EINVAL);
    EXPECT_EQ(bv_spawn_with_descriptors("/bin/true", argv, envp, nullptr, 3, &pid), -XQM_EINVAL);
    EXPECT_EQ(bv_spawn_with_descriptors("/bin/true", argv, envp, fds, 17, &pid), -XQM_EINVAL);
    const int closed[] = {0, 1, 2, 999};
    EXPECT_EQ(bv_spawn_with_descriptors("/bin/true", argv, envp, closed, 4, &pid), -XQM_EBADF);
    EXPECT_EQ(bv_spawn_with_descriptors("/nonexistent/program", argv, envp, fds, 3, &pid),
              -XQM_ENOENT);
}

}  // namespace
