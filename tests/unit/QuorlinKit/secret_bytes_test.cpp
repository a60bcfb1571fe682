// Tests of the kit's secret buffer: zeroing, moves and truncation.
#include "quorlin/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

using quorlin::SecretBytes;

// An empty range counts as zeroed, so with n == 0 nothing is read through the pointer.
bool allZero(const std::uint8_t *p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(SecretBytes, StartsZeroedWithTheRequestedSize) {
    // With 4 KiB pages, 4096 bytes fill one page exactly and 4097 need a second, so both sides of
    // the boundary are covered.
    for (std::size_t size :
         {std::size_t{1}, std::size_t{32}, std::size_t{4096}, std::size_t{4097}}) {
        SecretBytes s(size);
        EXPECT_EQ(s.size(), size);
        EXPECT_TRUE(allZero(s.data(), s.size())) << size;
    }
    // Zero bytes is a valid request: it gives an empty buffer with a null data pointer.
    SecretBytes none(0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.data(), nullptr);
}

TEST(SecretBytes, WipeZeroesEveryByteAndKeepsTheSize) {
    SecretBytes s = SecretBytes::copyOf(std::string_view("correct horse battery staple"));
    EXPECT_EQ(s.view(), "correct horse battery staple");
    s.wipe();
    EXPECT_EQ(s.size(), 28u);
    EXPECT_TRUE(allZero(s.data(), s.size()));
}

TEST(SecretBytes, TruncateZeroesTheDroppedTail) {
    SecretBytes s = SecretBytes::copyOf(std::string_view("abcdefgh"));
    // Taken before the cut: afterwards size() covers 3 bytes, and the five dropped ones are
    // reached through this pointer.
    std::uint8_t *raw = s.data();
    s.truncate(3);
    EXPECT_EQ(s.view(), "abc");
    // The tail is still mapped (the mapping is whole pages), so it can be inspected.
    EXPECT_TRUE(allZero(raw + 3, 5));
    s.truncate(10);  // never grows
    EXPECT_EQ(s.size(), 3u);
}

TEST(SecretBytes, MovesLeaveTheSourceEmpty) {
    SecretBytes a = SecretBytes::copyOf(std::string_view("secret"));
    // Comparing addresses later shows that the move hands over the same memory and makes no second
    // copy of the secret.
    const std::uint8_t *raw = a.data();
    SecretBytes b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_EQ(b.data(), raw);
    // The target already holds 4 bytes, so the assignment has to replace an existing buffer, not
    // just fill an empty one.
    SecretBytes c(4);
    c = std::move(b);
    EXPECT_EQ(c.view(), "secret");
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    c.reset();
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.data(), nullptr);
}

TEST(SecretBytes, EqualityComparesContents) {
    EXPECT_EQ(SecretBytes::copyOf(std::string_view("x")),
              SecretBytes::copyOf(std::string_view("x")));
    EXPECT_FALSE(SecretBytes::copyOf(std::string_view("x")) ==
                 SecretBytes::copyOf(std::string_view("y")));
    EXPECT_EQ(SecretBytes(), SecretBytes(0));
}

}  // namespace
