// Private sockets for real: frame sizes, socket naming with long names, peers
// of another user, removal rules and the short-name directory's checks.
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/user_dirs.h"
#include "testsupport/temp_dir.h"

namespace {

// Two connected stream sockets, closed on destruction. A test that closes an end itself must set
// it to -1, or the destructor would close that number again, perhaps when it belongs to another
// file.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~Pair() {
        if (a >= 0) {
            close(a);
        }
        if (b >= 0) {
            close(b);
        }
    }
};

// Bytes 3, 10, 17 and so on, modulo 256. As 7 is odd, the sequence repeats only after 256 bytes,
// so lost or shifted bytes show up in a comparison.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return v;
}

// Bytes waiting in the socket without consuming them.
size_t pending(int fd) {
    // Larger than the biggest frame of 65540 bytes, so the buffer does not cut the count.
    std::vector<uint8_t> buf(70000);
    const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    // An empty socket fails with EAGAIN under MSG_DONTWAIT and counts as 0.
    return n < 0 ? 0 : static_cast<size_t>(n);
}

TEST(SocketFrames, SizesAtTheLimits) {
    for (size_t size : {size_t{1}, size_t{32}, size_t{65535}, size_t{65536}}) {
        Pair p;
        const auto payload = pattern(size);
        // The sender runs beside the receiver: a frame may exceed the buffer.
        int sent = -1;
        std::thread sender(
            [&] { sent = xqm_socket_send(p.a, payload.data(), static_cast<uint32_t>(size)); });
        uint32_t length = 0;
        void *frame = xqm_socket_receive(p.b, &length);
        // The join comes before sent is read, because the other thread writes it without a lock.
        // It also comes before the assertions, as leaving the scope with a joinable thread would
        // end the program.
        sender.join();
        ASSERT_EQ(sent, 0);
        ASSERT_NE(frame, nullptr) << size;
        EXPECT_EQ(length, size);
        EXPECT_EQ(memcmp(frame, payload.data(), size), 0);
        // The received frame belongs to the caller and is released with free.
        free(frame);
    }
}

// The header is the payload length in 4 bytes, highest byte first, so 3 payload bytes travel as 7
// with the header 0, 0, 0, 3.
TEST(SocketFrames, SenderWritesHeaderAndPayloadExactly) {
    Pair p;
    const auto payload = pattern(3);
    ASSERT_EQ(xqm_socket_send(p.a, payload.data(), 3), 0);
    uint8_t wire[7];
    ASSERT_EQ(read(p.b, wire, sizeof wire), 7);
    const uint8_t expected[7] = {0, 0, 0, 3, payload[0], payload[1], payload[2]};
    EXPECT_EQ(memcmp(wire, expected, 7), 0);

    // 65536 bytes make a frame of 65540 on the wire.
    const auto big = pattern(65536);
    // Nobody reads while this send runs, so the whole frame has to fit into the socket's buffer.
    ASSERT_EQ(xqm_socket_send(p.a, big.data(), 65536), 0);
    EXPECT_EQ(pending(p.b), 65540u);
}

// 65537 is one above the limit. Nothing may reach the wire, not even the header, or the peer would
// wait for a payload that does not come.
TEST(SocketFrames, OversizedPayloadIsRefusedBeforeWriting) {
    Pair p;
    const auto payload = pattern(65537);
    errno = 0;
    EXPECT_EQ(xqm_socket_send(p.a, payload.data(), 65537), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(pending(p.b), 0u);
}

// A refused length is still reported to the caller. The header 0, 1, 0, 1 means 1 * 65536 + 1 =
// 65537, the first value above the limit.
TEST(SocketFrames, ReceiverRefusesZeroAndOversizedLengths) {
    struct Case {
        uint8_t header[4];
        uint32_t announced;
    } cases[] = {{{0, 0, 0, 0}, 0}, {{0, 1, 0, 1}, 65537}, {{0xff, 0xff, 0xff, 0xff}, 0xffffffff}};
    for (const Case &c : cases) {
        Pair p;
        ASSERT_EQ(write(p.a, c.header, 4), 4);
        // No case announces this value, so a receiver that left length alone would be noticed.
        uint32_t length = 12345;
        errno = 0;
        EXPECT_EQ(xqm_socket_receive(p.b, &length), nullptr);
        EXPECT_EQ(errno, EMSGSIZE);
        EXPECT_EQ(length, c.announced);
    }
    // An empty payload goes out as a bare header, which every receiver refuses.
    Pair p;
    ASSERT_EQ(xqm_socket_send(p.a, "", 0), 0);
    uint32_t length = 1;
    EXPECT_EQ(xqm_socket_receive(p.b, &length), nullptr);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(length, 0u);
}

TEST(SocketFrames, TruncatedFramesFail) {
    {
        Pair p;
        const uint8_t partial[2] = {0, 0};
        ASSERT_EQ(write(p.a, partial, 2), 2);
        // Closing the end is what finishes the receive; with it open, the receiver would go on
        // waiting for the other two header bytes.
        close(p.a);
        p.a = -1;
        uint32_t length = 0;
        EXPECT_EQ(xqm_socket_receive(p.b, &length), nullptr);
    }
    {
        // Header and half of the payload, then the peer closes.
        Pair p;
        const uint8_t header[4] = {0, 0, 0, 100};
        const auto half = pattern(50);
        ASSERT_EQ(write(p.a, header, 4), 4);
        ASSERT_EQ(write(p.a, half.data(), half.size()), 50);
        close(p.a);
        p.a = -1;
        uint32_t length = 0;
        EXPECT_EQ(xqm_socket_receive(p.b, &length), nullptr);
        // The length comes from the header and is set although no frame is returned, so success
        // shows in the pointer, not in the length.
        EXPECT_EQ(length, 100u);
    }
}

// Builds a path of exactly total characters: with a dir of 20, a total of 103 is 20, the slash and
// 82 times 'n'. The total must be at least the length of dir plus one, since the unsigned
// subtraction would wrap around below that.
std::string longName(const std::string &dir, size_t total) {
    std::string name = dir + "/";
    name += std::string(total - name.size(), 'n');
    return name;
}

// The boundary is 103 characters: up to there a name is returned as it stands, and from 104 on it
// is replaced by a short one in the user's temporary directory.
TEST(SocketNaming, ShortNamesStayAndLongNamesMapIntoThePrivateDirectory) {
    testsupport::TempDir dir;
    char out[1024];
    const std::string at103 = longName(dir.path(), 103);
    ASSERT_EQ(xqm_socket_name(at103.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), at103);

    const std::string at104 = longName(dir.path(), 104);
    ASSERT_EQ(xqm_socket_name(at104.c_str(), out, sizeof out), 0);
    char temp[1024];
    ASSERT_EQ(bv_user_temp_dir(temp, sizeof temp), 0);
    // bv_user_temp_dir ends its result with a slash, so none is added here.
    const std::string prefix = std::string(temp) + ".bv/";
    const std::string mapped(out);
    ASSERT_EQ(mapped.substr(0, prefix.size()), prefix);
    const std::string hex = mapped.substr(prefix.size());
    // The mapped part is 32 hex digits, so its length does not grow with that of the name.
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(lstat(prefix.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A short output buffer, a name without a slash or ending in one.
    EXPECT_EQ(xqm_socket_name(at103.c_str(), out, 103), -1);
    // With its terminating zero the name needs 104 bytes, one more than the 103 offered.
    EXPECT_EQ(errno, ENAMETOOLONG);
    const std::string noSlash(200, 'x');
    EXPECT_EQ(xqm_socket_name(noSlash.c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, EINVAL);
    const std::string trailing = longName(dir.path(), 150) + "/";
    EXPECT_EQ(xqm_socket_name(trailing.c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, EINVAL);
    const std::string huge = longName(dir.path(), 1024);
    EXPECT_EQ(xqm_socket_name(huge.c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A long name needs an existing directory; a missing one is an error here, not a mapping.
    const std::string missingDir = dir.path() + "/absent/" + std::string(120, 'm');
    EXPECT_EQ(xqm_socket_name(missingDir.c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SocketNaming, LinkedDirectoriesMeetAtOneShortName) {
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
    // 120 characters are over the limit by themselves, so both names are mapped however short the
    // temporary path is.
    const std::string base(120, 's');
    char a[1024], b[1024];
    ASSERT_EQ(xqm_socket_name((dir.file("real") + "/" + base).c_str(), a, sizeof a), 0);
    ASSERT_EQ(xqm_socket_name((dir.file("link") + "/" + base).c_str(), b, sizeof b), 0);
    EXPECT_STREQ(a, b);
    // One more character in the last part must lead to a different short name, or two sockets
    // would collide.
    const std::string other(121, 's');
    ASSERT_EQ(xqm_socket_name((dir.file("real") + "/" + other).c_str(), b, sizeof b), 0);
    EXPECT_STRNE(a, b);
}

// Listening, connecting and removing are all given the long name, and each has to arrive at the
// same short path. The test looks that path up itself to inspect the socket file.
TEST(SocketConnection, LongNameListenAndConnectMeet) {
    testsupport::TempDir dir;
    const std::string name = longName(dir.path(), 180);
    const int listener = xqm_socket_listen(name.c_str());
    ASSERT_GE(listener, 0) << strerror(errno);
    EXPECT_NE(fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);
    char path[1024];
    ASSERT_EQ(xqm_socket_name(name.c_str(), path, sizeof path), 0);
    struct stat st {};
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second listener on the same name finds the file in place.
    EXPECT_EQ(xqm_socket_listen(name.c_str()), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    // One thread can do both ends, because a connection to a listening UNIX socket completes in
    // its backlog before accept is called.
    const int client = xqm_socket_connect(name.c_str());
    ASSERT_GE(client, 0) << strerror(errno);
    const int server = xqm_socket_accept(listener);
    ASSERT_GE(server, 0) << strerror(errno);
    EXPECT_NE(fcntl(client, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(server, F_GETFD) & FD_CLOEXEC, 0);
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    // Receiving may take 240 seconds but sending only 5; the first limit is checked on the
    // connecting end, the second on the accepted one.
    EXPECT_EQ(tv.tv_sec, 240);
    ASSERT_EQ(getsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 5);

    ASSERT_EQ(xqm_socket_send(client, "ping", 4), 0);
    uint32_t length = 0;
    void *frame = xqm_socket_receive(server, &length);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(frame), length), "ping");
    free(frame);
    close(client);
    close(server);
    close(listener);
    // Closing the listener leaves its file behind, so the removal is a step of its own.
    EXPECT_EQ(xqm_socket_remove(name.c_str()), 0);
    EXPECT_EQ(lstat(path, &st), -1);
    // Nobody listening: the caller can tell a missing socket.
    EXPECT_EQ(xqm_socket_connect(name.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The file outlives its listener, so connecting gives ECONNREFUSED, whereas a socket file that is
// gone gives ENOENT.
TEST(SocketConnection, StaleSocketIsRefused) {
    testsupport::TempDir dir;
    const std::string name = dir.file("control.sock");
    const int listener = xqm_socket_listen(name.c_str());
    ASSERT_GE(listener, 0);
    close(listener);
    EXPECT_EQ(xqm_socket_connect(name.c_str()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(xqm_socket_remove(name.c_str()), 0);
}

// A regular file is refused with EACCES even though the caller owns it, and it stays in place.
TEST(SocketRemoval, OnlyOwnSocketsAreRemoved) {
    testsupport::TempDir dir;
    const std::string file = dir.file("plain");
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(xqm_socket_remove(file.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(xqm_socket_remove(dir.file("absent").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SocketNaming, UnprivateShortNameDirectoryIsRefusedNotRepaired) {
    char temp[1024];
    ASSERT_EQ(bv_user_temp_dir(temp, sizeof temp), 0);
    const std::string shortDir = std::string(temp) + ".bv";
    testsupport::TempDir dir;
    const std::string name = longName(dir.path(), 140);
    char out[1024];
    ASSERT_EQ(xqm_socket_name(name.c_str(), out, sizeof out), 0);  // creates it
    // Naming, listening and connecting must each fail with EACCES while others can read the
    // directory.
    ASSERT_EQ(chmod(shortDir.c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(xqm_socket_name(name.c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(xqm_socket_listen(name.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(xqm_socket_connect(name.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    struct stat st {};
    ASSERT_EQ(lstat(shortDir.c_str(), &st), 0);
    // Still 0755: the refusals above did not change the mode back by themselves.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // This directory lies outside the test's own TempDir and serves the user's other long names,
    // which would be refused as well if the mode stayed at 0755.
    ASSERT_EQ(chmod(shortDir.c_str(), 0700), 0);
    EXPECT_EQ(xqm_socket_name(name.c_str(), out, sizeof out), 0);
}

}  // namespace
