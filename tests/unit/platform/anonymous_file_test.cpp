// Tests of unnamed staging files and of the piecewise SHA-256.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/anonymous_file.h"
#include "platform/crypto.h"
#include "platform/sha256_stream.h"
#include "testsupport/temp_dir.h"

namespace {

// Checks a pair of descriptors for an unnamed file and a digest built in pieces, each against an
// independent view of the same bytes. entries() shows that opening the pair leaves the directory
// empty, and data written through one descriptor is read back through the other.
int entries(const std::string &path) {
    DIR *dir = opendir(path.c_str());
    int count = 0;
    while (dirent *entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    closedir(dir);
    return count;
}

TEST(AnonymousFile, PairNamesOneUnnamedFile) {
    testsupport::TempDir dir;
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rw = -1;
    int ro = -1;
    ASSERT_EQ(xqm_platform_anonymous_pair(directory, &rw, &ro), 0);
    EXPECT_EQ(entries(dir.path()), 0);
    // The write starts 4096 bytes past the end of an empty file, and reading the same offset
    // through ro shows that both descriptors reach the same bytes.
    ASSERT_EQ(pwrite(rw, "data", 4, 4096), 4);
    char back[4];
    ASSERT_EQ(pread(ro, back, 4, 4096), 4);
    EXPECT_EQ(std::memcmp(back, "data", 4), 0);
    EXPECT_EQ(write(ro, "x", 1), -1);
    struct stat a;
    struct stat b;
    ASSERT_EQ(fstat(rw, &a), 0);
    ASSERT_EQ(fstat(ro, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_mode & 0777, 0600u);
    EXPECT_EQ(a.st_nlink, 0u);
    EXPECT_NE(fcntl(rw, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(ro, F_GETFD) & FD_CLOEXEC, 0);
    close(rw);
    close(ro);
    // rw still holds the number closed above, so the -1 checked next must have been stored by the
    // failing call.
    EXPECT_EQ(xqm_platform_anonymous_pair(-1, &rw, &ro), -1);
    EXPECT_EQ(rw, -1);
    close(directory);
}

TEST(Sha256Stream, PiecesGiveTheOneShotDigest) {
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    uint8_t whole[32];
    ASSERT_EQ(bv_sha256(data.data(), data.size(), whole), 0);
    bv_sha256_context *context = nullptr;
    ASSERT_EQ(bv_sha256_begin(&context), 0);
    // 100 pieces of 999 bytes make 99900, so the last piece has 100. As 999 is no multiple of
    // SHA-256's 64-byte block, partial blocks carry over between calls.
    for (size_t at = 0; at < data.size(); at += 999)
        ASSERT_EQ(
            bv_sha256_update(context, data.data() + at, std::min<size_t>(999, data.size() - at)),
            0);
    uint8_t pieces[32];
    ASSERT_EQ(bv_sha256_end(context, pieces), 0);
    EXPECT_EQ(std::memcmp(whole, pieces, 32), 0);
    // FIPS 180-2, appendix B.1: SHA-256("abc").
    ASSERT_EQ(bv_sha256_begin(&context), 0);
    ASSERT_EQ(bv_sha256_update(context, "abc", 3), 0);
    ASSERT_EQ(bv_sha256_end(context, pieces), 0);
    EXPECT_EQ(pieces[0], 0xba);
    EXPECT_EQ(pieces[31], 0xad);
    bv_sha256_abort(nullptr);
}

}  // namespace
