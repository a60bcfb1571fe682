// Where a compressed container stores the chunk that holds a byte of its
// image, found down its index as the format lays it out, and where it keeps
// the roots of its index and allocation trees, for tests that damage a container where
// they mean to.
#pragma once

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace clitest {

inline uint64_t loadU64(int fd, uint64_t offset) {
    uint8_t bytes[8] = {};
    EXPECT_EQ(xqm_pread_all(fd, bytes, sizeof bytes, offset), 0) << offset;
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// The current header slot: the one with the larger generation (byte 112).
inline uint64_t currentSlot(int fd) {
    return loadU64(fd, 112) > loadU64(fd, 4096 + 112) ? 0 : 4096;
}

// The current header slot has the index root's reference at byte 128; the
// virtual size is at byte 24 and the chunk size at 68; an index node holds 64
// references of 48 bytes, each beginning with the offset of what it refers
// to. 0 when the chunk is not stored.
inline uint64_t storedChunk(const std::string &container, uint64_t offset) {
    bv_unique_fd fd(open(container.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << container;
    const uint64_t slot = currentSlot(fd.get());
    const uint64_t size = loadU64(fd.get(), slot + 24);
    const uint64_t chunkSize = loadU64(fd.get(), slot + 68) & 0xFFFFFFFF;
    const uint64_t chunk = offset / chunkSize;
    // The levels of the index: one node at the top.
    std::vector<uint64_t> spans{1};
    for (uint64_t nodes = (size + chunkSize - 1) / chunkSize; nodes > 1;
         nodes = (nodes + 63) / 64) {
        spans.push_back(spans.back() * 64);
    }
    uint64_t at = loadU64(fd.get(), slot + 128);
    for (size_t level = spans.size() - 1; level-- > 0 && at != 0;) {
        at = loadU64(fd.get(), at + 48 * ((chunk / spans[level]) % 64));
    }
    return at;
}

// Where the record of the image's first 512 bytes is stored: the reference at
// byte 224 of the current header slot.
inline uint64_t storedSectorZero(const std::string &container) {
    bv_unique_fd fd(open(container.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << container;
    return loadU64(fd.get(), currentSlot(fd.get()) + 224);
}

// Where the index root of the current checkpoint is stored: the offset in
// the reference at byte 128 of the current header slot.
inline uint64_t storedIndexRoot(const std::string &container) {
    bv_unique_fd fd(open(container.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << container;
    return loadU64(fd.get(), currentSlot(fd.get()) + 128);
}

// Where the root of the allocation tree keeps its three places: the last
// 12 KiB before the data area (whose start is at byte 104 of a header slot),
// as the root is the allocation node numbered last.
inline uint64_t allocationRootPlaces(const std::string &container) {
    bv_unique_fd fd(open(container.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << container;
    return loadU64(fd.get(), 104) - 3 * 4096;
}

}  // namespace clitest
