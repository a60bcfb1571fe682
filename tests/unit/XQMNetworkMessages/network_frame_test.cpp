// Byte-level tests of the "BVN1" network credential frame reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/credential_request.h"
#include "xqm/network_messages.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The least significant byte goes first, whatever the host's own byte order: 0x80000005 becomes 05
// 00 00 80.
void put_le32(Bytes &out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A frame whose declared lengths are those of the fields unless overridden.
Bytes frame(const std::string &user, const std::string &domain, const std::string &password,
            int64_t user_length = -1, int64_t domain_length = -1, int64_t password_length = -1) {
    // The header is 16 bytes, the magic and three lengths. The fields follow it back to back with
    // no separators or terminators, so the lengths alone tell where one ends.
    Bytes out{'B', 'V', 'N', '1'};
    // A negative override stands for the field's real size. The parameter is 64 bits wide so that
    // 0x80000005 stays positive and is written as given.
    put_le32(out, static_cast<uint32_t>(user_length < 0 ? user.size() : user_length));
    put_le32(out, static_cast<uint32_t>(domain_length < 0 ? domain.size() : domain_length));
    put_le32(out, static_cast<uint32_t>(password_length < 0 ? password.size() : password_length));
    out.insert(out.end(), user.begin(), user.end());
    out.insert(out.end(), domain.begin(), domain.end());
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

// Feeds the bytes through a pipe (closed after them) and returns the reader's
// result and what it left unread.
int read_through_pipe(const Bytes &bytes, bv_network_credentials &out, Bytes &rest) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        // No caller expects 1, so a pipe that could not be made also fails the caller's own check.
        return 1;
    }
    // The whole input is written before anything reads it, on one thread, so the pipe must hold it
    // all or the write would block for good. The largest input here is 16 + 255 + 255 + 8192 bytes
    // of frame and 15 of request, 8733 in all.
    EXPECT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 1 << 16) >= 0, true);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the writing end closed, a reader that wants more than was written meets the end of
    // input instead of waiting, and the draining loop below ends too.
    close(fds[1]);
    const int result = bv_network_frame_read(fds[0], &out);
    rest.clear();
    uint8_t buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
        rest.insert(rest.end(), buffer, buffer + got);
    }
    close(fds[0]);
    return result;
}

// Stands for whatever follows the frame on the same descriptor. Its 15 bytes must still be there
// after a read, so a reader that takes too much is noticed.
const std::string kRequest = "request-follows";

// `unread` counts the frame's own bytes that a refusal leaves behind; the test adds the request's
// length itself.
struct FrameCase {
    const char *name;
    Bytes bytes;
    int result;
    size_t unread;  // bytes of kRequest plus frame bytes left unread
};

TEST(NetworkFrame, ByteTable) {
    const std::string u255(255, 'u'), d255(255, 'd'), p8192(8192, 'p');
    // The unread counts pin how far the reader goes. The 16 header bytes are taken whole, even
    // with a bad magic, and each length is judged when its field's turn comes. A domain length of
    // 256 leaves 256 + 6 bytes because "alice" is already consumed, while a huge user length
    // leaves 5 + 6 = 11. A zero byte is found after its field is read, so one in the user leaves
    // the 6 bytes of the password.
    std::vector<FrameCase> cases = {
        {"plain", frame("alice", "WORKGROUP", "secret"), 0, 0},
        {"empty domain", frame("alice", "", "secret"), 0, 0},
        {"one-byte fields", frame("a", "", "s"), 0, 0},
        {"all at their limits", frame(u255, d255, p8192), 0, 0},
        {"user length 0", frame("", "", "secret"), -22, 6},
        {"user length 256", frame(std::string(256, 'u'), "", "secret"), -22, 256 + 6},
        {"domain length 256", frame("alice", std::string(256, 'd'), "secret"), -22, 256 + 6},
        {"password length 0", frame("alice", "", ""), -22, 0},
        {"password length 8193", frame("alice", "", std::string(8193, 'p')), -22, 8193},
        {"zero byte in user", frame(std::string("al\0ce", 5), "", "secret"), -22, 6},
        {"zero byte in domain", frame("alice", std::string("W\0G", 3), "secret"), -22, 6},
        {"zero byte in password", frame("alice", "", std::string("se\0ret", 6)), -22, 0},
        {"bad magic", Bytes{'B', 'V', 'N', '2', 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, -22, 0},
        {"huge user length", frame("alice", "", "secret", 0x80000005), -22, 11},
    };
    for (FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        c.bytes.insert(c.bytes.end(), kRequest.begin(), kRequest.end());
        bv_network_credentials out;
        Bytes rest;
        EXPECT_EQ(read_through_pipe(c.bytes, out, rest), c.result);
        EXPECT_EQ(rest.size(), c.unread + kRequest.size());
        if (c.result != 0) {
            // A refused frame leaves nothing of itself in the record.
            const auto *raw = reinterpret_cast<const uint8_t *>(&out);
            // The count covers the whole record, so a user already read when the domain or
            // password is refused must not show in it either.
            EXPECT_EQ(std::count(raw, raw + sizeof out, 0), static_cast<long>(sizeof out));
        }
    }
}

TEST(NetworkFrame, FieldsAreTerminatedCopies) {
    bv_network_credentials out;
    Bytes rest;
    Bytes bytes = frame("alice", "WORKGROUP", "pass word");
    bytes.insert(bytes.end(), kRequest.begin(), kRequest.end());
    ASSERT_EQ(read_through_pipe(bytes, out, rest), 0);
    EXPECT_STREQ(out.user, "alice");
    EXPECT_STREQ(out.domain, "WORKGROUP");
    EXPECT_STREQ(out.password, "pass word");
    EXPECT_EQ(std::string(rest.begin(), rest.end()), kRequest);

    // The record still holds the first frame's values, so an empty domain has to replace
    // "WORKGROUP" and not just be skipped.
    ASSERT_EQ(read_through_pipe(frame("bob", "", "x"), out, rest), 0);
    EXPECT_STREQ(out.domain, "");
}

TEST(NetworkFrame, ShortFramesAreRefused) {
    // The frame is 16 + 5 + 2 + 6 = 29 bytes, so cuts 0 to 15 end in the header, 16 to 20 in the
    // user, 21 and 22 in the domain and 23 to 28 in the password.
    const Bytes whole = frame("alice", "WG", "secret");
    // Every cut, from an empty input to one byte short of the whole frame.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        bv_network_credentials out;
        Bytes rest;
        EXPECT_EQ(read_through_pipe(Bytes(whole.begin(), whole.begin() + cut), out, rest), -22);
    }
}

TEST(NetworkFrame, BadArguments) {
    bv_network_credentials out;
    // Unusable arguments give the same result as a malformed frame.
    EXPECT_EQ(bv_network_frame_read(-1, &out), -22);
    EXPECT_EQ(bv_network_frame_read_from(nullptr, nullptr, &out), -22);
}

}  // namespace
