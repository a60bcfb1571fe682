// Peers and files of another user: sockets refuse them at both ends and
// leave their socket files alone. Needs the superuser to drop to "nobody".
#include "child_processes.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/process_info.h"
#include "testsupport/root_only.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

using runtimetest::Sleeper;
using runtimetest::waitForState;

// Runs `body` in a child that has dropped to the nobody user; its exit
// status tells the result. The child reports readiness by writing a byte.
pid_t runAsNobody(int readyFd, const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(90);
        }
        _exit(body());
    }
    (void)readyFd;
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(SocketPeers, AnotherUsersPeerIsRefusedByAccept) {
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string name = dir.file("a.sock");
    const int listener = xqm_socket_listen(name.c_str());
    ASSERT_GE(listener, 0);
    // Let the other user reach the socket file, so that only the peer check stops it.
    ASSERT_EQ(chmod(name.c_str(), 0666), 0);
    const pid_t child = runAsNobody(-1, [&] {
        // The child's own check refuses the root-owned server too.
        const int fd = xqm_socket_connect(name.c_str());
        return fd < 0 && errno == EACCES ? 0 : 1;
    });
    errno = 0;
    EXPECT_EQ(xqm_socket_accept(listener), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(waitExit(child), 0);
    close(listener);
}

TEST(SocketPeers, AnotherUsersServerIsRefusedByConnect) {
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(dir.file("theirs").c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.file("theirs").c_str(), kNobody, kNobody), 0);
    const std::string name = dir.file("theirs") + "/b.sock";
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = runAsNobody(ready[1], [&] {
        const int listener = xqm_socket_listen(name.c_str());
        if (listener < 0) {
            return 2;
        }
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) {
            return 3;
        }
        // The root peer is refused here as well; the connection still counts.
        const int fd = xqm_socket_accept(listener);
        return fd < 0 && errno == EACCES ? 0 : 1;
    });
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    errno = 0;
    EXPECT_EQ(xqm_socket_connect(name.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(waitExit(child), 0);
}

TEST(SocketRemoval, AnotherUsersSocketIsLeftAlone) {
    testsupport::TempDir dir;
    const std::string sock = dir.file("theirs.sock");
    const int listener = xqm_socket_listen(sock.c_str());
    ASSERT_GE(listener, 0);
    close(listener);
    ASSERT_EQ(lchown(sock.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(xqm_socket_remove(sock.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(access(sock.c_str(), F_OK), 0);
}

TEST(ProcessIdentity, AnotherUsersProcessIsNotIdentified) {
    Sleeper other(kNobody);
    ASSERT_GT(other.pid, 0);
    // Wait until the child has changed user.
    bv_process_info info{};
    for (int i = 0; i < 500; ++i) {
        if (bv_process_query(other.pid, &info) == 0 && info.euid == kNobody) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(info.euid, kNobody);
    EXPECT_EQ(xqm_process_start(other.pid), 0u);
    ASSERT_EQ(kill(other.pid, SIGSTOP), 0);
    ASSERT_TRUE(waitForState(other.pid, 'T'));
    EXPECT_EQ(xqm_process_stopped(other.pid), 0);
    ASSERT_EQ(bv_process_query(other.pid, &info), 0);
    EXPECT_EQ(info.state, BV_PROCESS_STOPPED);
}

}  // namespace
