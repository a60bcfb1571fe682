// Tests of the large working area for memory-hard derivations: aligned to a
// huge page, usable over its whole length, given back by one unmap.
#include "platform/secret_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(SecretMapLarge, GivesAnAlignedAreaThatOneUnmapEnds) {
    constexpr size_t kHuge = size_t{2} << 20;
    for (const size_t length :
         {size_t{1}, size_t{4096}, size_t{64} << 20, (size_t{64} << 20) + 5}) {
        SCOPED_TRACE(length);
        auto *area = static_cast<unsigned char *>(bv_secret_map_large(length));
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % kHuge, 0u);
        EXPECT_EQ(area[0], 0);
        EXPECT_EQ(area[length - 1], 0);
        std::memset(area, 0x5a, length);
        EXPECT_EQ(area[length / 2], 0x5a);
        EXPECT_EQ(bv_secret_unmap(area, length), 0);
        // Nothing of the area is mapped any more: the kernel refuses to
        // report residency of unmapped pages.
        unsigned char resident = 0;
        EXPECT_NE(mincore(area, 1, &resident), 0);
    }
}

TEST(SecretMapLarge, RefusesAnEmptyOrImpossibleArea) {
    EXPECT_EQ(bv_secret_map_large(0), nullptr);
    EXPECT_EQ(bv_secret_map_large(SIZE_MAX), nullptr);
}

}  // namespace
