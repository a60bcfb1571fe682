// The read-only raw image as a guest's process reads the image the disk-image
// worker serves: the next MiBs of a stream are read before the volume asks
// for them, whatever the reads ask for they get as the image holds it, and a copy
// of the process made by a fork (a guest detaching once mounted) reads on by
// itself.
#include "fsruntime/raw_device.h"

#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kPiece = 128 << 10;  // what the kernel asks a guest for at a time
constexpr uint64_t kMiB = 1 << 20;
// Not a whole number of MiBs: the last stretch read ahead is short.
constexpr uint64_t kImageSize = 5 * kMiB + 4096 + 512;

uint8_t expected(uint64_t offset) {
    return static_cast<uint8_t>((offset * 2654435761u) >> 13);
}

// The bytes the process has read from files so far, its threads included,
// less what reading the count itself read.
uint64_t bytes_read() {
    static uint64_t counting = 0;  // read by the calls before this one
    char text[4096] = {};
    size_t length = 0;
    const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    for (ssize_t got = 0; (got = read(fd, text + length, sizeof text - 1 - length)) > 0;) {
        length += static_cast<size_t>(got);
    }
    close(fd);
    const char *at = std::strstr(text, "rchar: ");
    const uint64_t total = at != nullptr ? std::strtoull(at + 7, nullptr, 10) : 0;
    const uint64_t result = total - counting;
    counting += length;
    return result;
}

class RawImage : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<uint8_t> bytes(kImageSize);
        for (uint64_t at = 0; at < kImageSize; ++at) {
            bytes[at] = expected(at);
        }
        std::ofstream(image_, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        ASSERT_EQ(bv_raw_open(&device_, &raw_, image_.c_str(), 0), 0);
        opened_ = true;
    }

    void TearDown() override {
        if (opened_) {
            EXPECT_EQ(device_.finish(device_.context, 0), 0);
        }
    }

    // Reads [offset, offset + length) and says where it differs from the
    // image; the count must be what the image holds there.
    void readAndCheck(uint64_t offset, uint64_t length) {
        std::vector<uint8_t> buffer(length, 0);
        const uint64_t held = offset >= kImageSize ? 0 : std::min(length, kImageSize - offset);
        ASSERT_EQ(device_.read(device_.context, buffer.data(), length, offset),
                  static_cast<int64_t>(held))
            << "at " << offset;
        for (uint64_t at = 0; at < held; ++at) {
            ASSERT_EQ(buffer[at], expected(offset + at)) << "at " << offset + at;
        }
    }

    void readOn(uint64_t from, uint64_t to, uint64_t piece = kPiece) {
        for (uint64_t at = from; at < to; at += piece) {
            readAndCheck(at, piece);
        }
    }

    const testsupport::TempDir dir_;
    const std::string image_ = dir_.file("disk.raw");
    bv_device device_{};
    bv_raw_state raw_{-1, 0};
    bool opened_ = false;
};

// Waits until the process has read `total` bytes from files since `before`;
// false when it does not within a minute.
bool waitForBytesRead(uint64_t before, uint64_t total) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (bytes_read() - before < total) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(RawImage, TheMiBsAfterAStreamAreReadBeforeTheyAreAsked) {
    const uint64_t before = bytes_read();
    // The read-ahead grows to a whole MiB at [896 KiB, 1920 KiB): the reads
    // up to 1 MiB have the image read to 1920 KiB. Nothing more is asked
    // for; the MiB after it is read all the same.
    readOn(0, kMiB);
    const uint64_t asked = 1920 << 10;
    EXPECT_TRUE(waitForBytesRead(before, asked + kMiB)) << bytes_read() - before;
    // The stream takes that MiB: it has proved itself, and the two MiBs
    // after it are read, so that one waits while the other is answered.
    readOn(kMiB, asked + kPiece);
    EXPECT_TRUE(waitForBytesRead(before, asked + 3 * kMiB)) << bytes_read() - before;
    // And they are what the reads on from there get.
    readOn(asked + kPiece, kImageSize + kPiece);
}

TEST_F(RawImage, EveryReadGetsWhatTheImageHolds) {
    const struct {
        const char *name;
        std::vector<std::pair<uint64_t, uint64_t>> stretches;  // [from, to) read in pieces
        uint64_t piece;
    } cases[] = {
        {"a stream to the end and past it", {{0, kImageSize + kPiece}}, kPiece},
        {"small reads in a stream", {{0, 3 * kMiB}}, 4096},
        // Away from the stream while its next MiB is read, then back to it.
        {"a jump back and a return",
         {{0, 2 * kMiB}, {kPiece, 4 * kPiece}, {2 * kMiB, kImageSize}},
         kPiece},
        {"a jump ahead past what was read ahead",
         {{0, 2 * kMiB}, {4 * kMiB, kImageSize}, {kMiB, 2 * kMiB}},
         kPiece},
        {"whole MiBs at a time", {{0, kImageSize + kMiB}}, kMiB},
        // Away and back while two MiBs ahead are read.
        {"whole MiBs with jumps back and ahead",
         {{0, 3 * kMiB}, {kMiB, 2 * kMiB}, {4 * kMiB, kImageSize + kMiB}, {2 * kMiB, 4 * kMiB}},
         kMiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[from, to] : c.stretches) {
            readOn(from, to, c.piece);
        }
        ASSERT_FALSE(HasFailure());
    }
}

TEST_F(RawImage, AForkedCopyReadsOnByItself) {
    // The next MiB is asked for on the thread when the fork comes.
    readOn(0, kMiB + kPiece);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        readOn(kMiB + kPiece, kImageSize + kPiece);
        const bool finished = device_.finish(device_.context, 0) == 0;
        _exit(HasFailure() || !finished ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    readOn(kMiB + kPiece, kImageSize + kPiece);
}

}  // namespace
