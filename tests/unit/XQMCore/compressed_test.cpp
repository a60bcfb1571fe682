// Compressed containers end to end: creation, round trips over every written
// revision, cipher, chunk size and compression, the read-only revisions,
// write sessions, unlock rules, tampering and block I/O behaviour.
#include "compressed_support.h"
#include "xqm/block_io.h"

#include "testsupport/kdf_cost.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

// The containers of these tests are made and reopened here: their keys derive
// at the low test cost.
const testsupport::LowKdfCost kLowCostForThisBinary;

using namespace cmptest;
using namespace cmp;

const uint8_t kSalt[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kKeyfile[32] = {0xa5, 0x5a, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                              7,    7,    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0x42};
const char *const kPassword = "correct horse";

struct Profile {
    uint32_t revision = 7;
    uint32_t cipher = 9;
    uint32_t chunk = 4096;
    uint32_t compression = 1;
    uint64_t size = 256 * 1024;
    bool model = true;  // keep a plaintext model of the whole image
};

// One container file with its state and a plaintext model of the image.
class Box {
  public:
    explicit Box(const Profile &profile) : profile_(profile) {
        path_ = dir_.file("c.xqm");
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    ~Box() {
        xqm_compressed_close(st_);
        if (fd_ >= 0)
            close(fd_);
    }
    Box(const Box &) = delete;
    Box &operator=(const Box &) = delete;

    int create() {
        cmp_create_args a{};
        a.fd = fd_;
        a.virtual_size = profile_.size;
        a.revision = profile_.revision;
        a.cipher = profile_.cipher;
        a.chunk_size = profile_.chunk;
        a.compression = profile_.compression;
        a.password = kPassword;
        a.keyfile_secret = profile_.revision == 8 ? kKeyfile : nullptr;
        a.salt = kSalt;
        uint8_t key[64];
        const int rc = cmp_create(a, &st_, key);
        if (rc == 0) {
            cipher_.setup(profile_.cipher, key);
            std::memcpy(key_, key, sizeof key_);
        }
        return rc;
    }
    // Probes and unlocks the file again from scratch; `past_damage` as a
    // reader that goes on past damage asks.
    int reopen(const char *password = kPassword, const uint8_t *keyfile = nullptr,
               bool past_damage = false) {
        xqm_compressed_close(st_);
        st_ = nullptr;
        uint64_t size = 0;
        uint32_t cipher = 0;
        int rc = xqm_compressed_probe(fd_, &st_, &size, &cipher);
        if (rc != 1)
            return rc == 0 ? -1000 : rc;
        if (past_damage && xqm_compressed_allow_damaged_roots(st_) != 0)
            return -1001;
        if (keyfile == nullptr && profile_.revision == 8 && password == kPassword)
            keyfile = kKeyfile;
        uint8_t key[64];
        rc = xqm_compressed_unlock_with_keyfile(st_, password, keyfile, key, &size, &cipher);
        if (rc == 0) {
            cipher_.setup(cipher, key);
            std::memcpy(key_, key, sizeof key_);
        }
        return rc;
    }
    int write(uint64_t offset, const std::vector<uint8_t> &bytes) {
        const int rc = xqm_compressed_write(st_, Cipher::transform, &cipher_, bytes.data(),
                                            bytes.size(), offset);
        if (rc == 0 && profile_.model)
            std::copy(bytes.begin(), bytes.end(), model().begin() + long(offset));
        return rc;
    }
    int read(uint64_t offset, size_t length, std::vector<uint8_t> *out) {
        out->assign(length, 0xee);
        return xqm_compressed_read(st_, Cipher::transform, &cipher_, out->data(), length, offset);
    }
    // Decodes long reads on `count` threads, each with its own cipher.
    int parallel(unsigned count, uint64_t fail_sector = UINT64_MAX) {
        xqm_compressed_parallel(st_, 0, nullptr, nullptr, nullptr);
        pool_ciphers_.clear();
        std::vector<void *> handles;
        for (unsigned i = 0; i < count; ++i) {
            pool_ciphers_.push_back(std::make_unique<Cipher>());
            pool_ciphers_.back()->setup(cipher_.id, key_);
            pool_ciphers_.back()->fail_sector = fail_sector;
            handles.push_back(pool_ciphers_.back().get());
        }
        return xqm_compressed_parallel(st_, count, Cipher::transform, handles.data(), nullptr);
    }
    // Reads the whole image and compares it with the model.
    ::testing::AssertionResult matches_model() {
        std::vector<uint8_t> image;
        const int rc = read(0, profile_.size, &image);
        if (rc != 0)
            return ::testing::AssertionFailure() << "read " << rc;
        if (std::memcmp(image.data(), model().data(), image.size()) == 0)
            return ::testing::AssertionSuccess();
        const auto differs = std::mismatch(image.begin(), image.end(), model().begin());
        return ::testing::AssertionFailure() << "differs at " << differs.first - image.begin();
    }
    // The plaintext the image should hold, made on first use: a test that
    // keeps its own record of a large image does not pay for a second one.
    std::vector<uint8_t> &model() {
        if (model_.empty())
            model_.assign(profile_.size, 0);
        return model_;
    }
    // A seeded workload of writes of every shape: whole and partial chunks,
    // ranges across chunk boundaries, zero runs over data, rewrites.
    int workload(uint64_t seed, int count, bool check_allocator) {
        std::mt19937_64 rng(seed);
        int rc = write(0, mixed_bytes(rng, 4096));
        for (int i = 0; i < count && rc == 0; ++i) {
            const uint64_t offset = rng() % profile_.size;
            const uint64_t max = std::min<uint64_t>(profile_.size - offset, 3 * profile_.chunk);
            const size_t length = size_t(1 + rng() % max);
            rc = write(offset, mixed_bytes(rng, length));
            if (rc == 0 && check_allocator && i % 8 == 7 && st_->txn == nullptr) {
                rc = cmp_check_allocator(st_);
            }
        }
        return rc;
    }

    const Profile profile_;
    testsupport::TempDir dir_;
    std::string path_;
    int fd_ = -1;
    xqm_compressed *st_ = nullptr;
    Cipher cipher_;
    uint8_t key_[64]{};
    std::vector<std::unique_ptr<Cipher>> pool_ciphers_;  // ~Box stops the threads first

  private:
    std::vector<uint8_t> model_;  // see model()
};

std::string name_of(const Profile &s) {
    return "r" + std::to_string(s.revision) + "c" + std::to_string(s.cipher) + "z" +
           std::to_string(s.chunk) + (s.compression ? "lz4" : "raw");
}

TEST(CompressedRoundTrip, EveryWrittenRevisionCipherChunkSizeAndCompression) {
    const std::pair<uint32_t, uint32_t> profiles[] = {{7, 1},  {7, 8}, {7, 9},
                                                      {7, 10}, {8, 9}, {9, 9}};
    for (auto [revision, cipher] : profiles) {
        for (uint32_t chunk : {4096u, 16384u, 65536u}) {
            for (uint32_t compression : {0u, 1u}) {
                Profile profile{revision, cipher, chunk, compression, 20 * chunk + 1536};
                SCOPED_TRACE(name_of(profile));
                Box box(profile);
                ASSERT_EQ(box.create(), 0);
                ASSERT_EQ(xqm_compressed_private_output(box.st_), 0);
                ASSERT_EQ(box.workload(chunk + revision, 12, true), 0);
                ASSERT_TRUE(box.matches_model());
                ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
                EXPECT_EQ(cmp_check_allocator(box.st_), 0);
                ASSERT_EQ(box.reopen(), 0);
                EXPECT_EQ(xqm_compressed_unclean(box.st_), 0);
                EXPECT_EQ(xqm_compressed_degraded(box.st_), 0);
                EXPECT_EQ(xqm_compressed_revision(box.st_), revision);
                EXPECT_EQ(xqm_compressed_chunk_size(box.st_), chunk);
                EXPECT_EQ(xqm_compressed_enabled(box.st_), int(compression));
                EXPECT_TRUE(box.matches_model());
                // A second session over the reopened container.
                ASSERT_EQ(xqm_compressed_private_output(box.st_), 0);
                ASSERT_EQ(box.workload(chunk * 3 + revision, 5, true), 0);
                ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
                ASSERT_EQ(box.reopen(), 0);
                EXPECT_TRUE(box.matches_model());
                EXPECT_EQ(cmp_check_allocator(box.st_), 0);
            }
        }
    }
}

TEST(CompressedRoundTrip, ReadOnlyRevisionsWrittenByTheTestWriter) {
    const std::pair<uint32_t, uint32_t> profiles[] = {{3, 1}, {3, 9}, {4, 8}, {4, 9},
                                                      {5, 9}, {6, 9}, {6, 10}};
    for (auto [revision, cipher] : profiles) {
        for (uint32_t compression : {0u, 1u}) {
            Profile profile{revision, cipher, 16384, compression, 20 * 16384};
            SCOPED_TRACE(name_of(profile));
            Box box(profile);
            ASSERT_EQ(box.create(), 0);
            ASSERT_EQ(box.workload(revision * 11 + compression, 15, true), 0);
            ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
            ASSERT_EQ(box.reopen(), 0);
            EXPECT_EQ(xqm_compressed_revision(box.st_), revision);
            EXPECT_EQ(xqm_compressed_network_profile(box.st_), revision == 5 ? 1 : 0);
            EXPECT_EQ(xqm_compressed_embedded_session(box.st_), revision == 5 ? 1 : 0);
            EXPECT_EQ(xqm_compressed_repair_session(box.st_), 0);
            EXPECT_TRUE(box.matches_model());
        }
    }
}

TEST(CompressedWrite, ZeroChunkBecomesAHoleAndItsSpaceReturnsAfterTwoCheckpoints) {
    Box box(Profile{7, 9, 16384, 0, 16 * 16384});
    ASSERT_EQ(box.create(), 0);
    std::vector<uint8_t> data(16384, 0x5a);
    ASSERT_EQ(box.write(0, std::vector<uint8_t>(512, 1)), 0);
    ASSERT_EQ(box.write(3 * 16384, data), 0);
    Ref ref{};
    ASSERT_EQ(cmp_lookup_chunk(box.st_, 3, &ref), 0);
    ASSERT_FALSE(ref_is_zero(ref));
    ASSERT_EQ(box.write(3 * 16384, std::vector<uint8_t>(16384, 0)), 0);
    Ref hole{};
    ASSERT_EQ(cmp_lookup_chunk(box.st_, 3, &hole), 0);
    EXPECT_TRUE(ref_is_zero(hole));
    const Checkpoint &cp = box.st_->cp[box.st_->current];
    bool listed = false;
    for (uint32_t i = 0; i < cp.freed_count; ++i)
        listed |= cp.freed[i].offset == ref.offset;
    EXPECT_TRUE(listed);
    EXPECT_EQ(cmp_check_allocator(box.st_), 0);
    // Two more checkpoints release it: the same place is handed out again.
    ASSERT_EQ(box.write(5 * 16384, data), 0);
    ASSERT_EQ(box.write(6 * 16384, data), 0);
    EXPECT_EQ(cmp_check_allocator(box.st_), 0);
    EXPECT_TRUE(box.matches_model());
}

TEST(CompressedWrite, CompressionIsKeptOnlyWhenItSavesAUnit) {
    Box box(Profile{7, 9, 16384, 1, 8 * 16384});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(box.write(0, std::vector<uint8_t>(512, 1)), 0);
    std::mt19937_64 rng(5);
    std::vector<uint8_t> noise(16384), text(16384);
    for (auto &b : noise)
        b = uint8_t(rng());
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = uint8_t('a' + i % 13);
    ASSERT_EQ(box.write(16384, noise), 0);
    ASSERT_EQ(box.write(2 * 16384, text), 0);
    Ref a{}, b{};
    ASSERT_EQ(cmp_lookup_chunk(box.st_, 1, &a), 0);
    ASSERT_EQ(cmp_lookup_chunk(box.st_, 2, &b), 0);
    EXPECT_EQ(a.aux, 0u);
    EXPECT_EQ(a.length, 16384u);
    EXPECT_EQ(b.aux, 1u);
    EXPECT_LT(b.length, 16384u - 512);
    EXPECT_TRUE(box.matches_model());
}

TEST(CompressedWrite, ThirtyThreeChunksInOneCallMakeTwoCheckpoints) {
    Box box(Profile{7, 9, 4096, 0, 64 * 4096});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(xqm_compressed_begin_write(box.st_), 0);
    const uint64_t before = box.st_->cp[box.st_->current].generation;
    std::vector<uint8_t> data(33 * 4096, 0x33);
    ASSERT_EQ(box.write(4096, data), 0);
    EXPECT_EQ(box.st_->cp[box.st_->current].generation, before + 2);
    std::vector<uint8_t> out;
    EXPECT_EQ(box.read(0, 512, &out), -XQM_EILSEQ);  // sector 0 was never written
    ASSERT_EQ(box.reopen(), 0);
    ASSERT_EQ(xqm_compressed_resume_repair(box.st_), 0);
    ASSERT_EQ(box.write(0, std::vector<uint8_t>(4096, 1)), 0);
    EXPECT_TRUE(box.matches_model());
}

TEST(CompressedWrite, RewriteInsideABatchedTransactionFreesTheFirstCopyAtOnce) {
    Box box(Profile{7, 9, 4096, 0, 64 * 4096});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(box.write(0, std::vector<uint8_t>(8192, 2)), 0);  // chunk 1 stored, checkpointed
    Ref stored{};
    ASSERT_EQ(cmp_lookup_chunk(box.st_, 1, &stored), 0);
    ASSERT_EQ(xqm_compressed_batch_writes(box.st_), 0);
    ASSERT_EQ(box.write(4096, std::vector<uint8_t>(4096, 3)), 0);
    ASSERT_EQ(box.write(4096, std::vector<uint8_t>(4096, 4)), 0);
    ASSERT_NE(box.st_->txn, nullptr);
    EXPECT_EQ(box.st_->txn->pending_count, 1u);
    const Checkpoint &cp = box.st_->txn->cp;
    uint32_t chunk_extents = 0;
    for (uint32_t i = 0; i < cp.freed_count; ++i) {
        if (cp.freed[i].length != 4096 || cp.freed[i].offset == stored.offset)
            ++chunk_extents;
    }
    EXPECT_EQ(chunk_extents, 1u);  // only the chunk stored before the transaction
    ASSERT_EQ(xqm_compressed_sync(box.st_), 0);
    EXPECT_EQ(cmp_check_allocator(box.st_), 0);
    EXPECT_TRUE(box.matches_model());
}

TEST(CompressedWrite, ALongBatchedTransactionCheckpointsBeforeItRunsOutOfNodeCopies) {
    // 262144 chunks of 4 KiB under 4096 index leaves: scattered chunks need
    // more node copies than one transaction may hold long before 2048 chunks.
    Box box(Profile{7, 9, 4096, 0, uint64_t{1} << 30});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(xqm_compressed_batch_writes(box.st_), 0);
    std::mt19937_64 rng(21);
    std::map<uint64_t, std::vector<uint8_t>> written;
    const uint64_t generation = box.st_->cp[box.st_->current].generation;
    for (int i = 0; i < 1500; ++i) {
        const uint64_t chunk = 1 + rng() % 262143;
        std::vector<uint8_t> data(4096, uint8_t(i));
        data[0] = uint8_t(rng());
        ASSERT_EQ(xqm_compressed_write(box.st_, Cipher::transform, &box.cipher_, data.data(),
                                       data.size(), chunk * 4096),
                  0)
            << i;
        written[chunk] = std::move(data);
    }
    EXPECT_GT(box.st_->cp[box.st_->current].generation, generation + 1);
    ASSERT_EQ(xqm_compressed_sync(box.st_), 0);
    EXPECT_EQ(cmp_check_allocator(box.st_), 0);
    for (const auto &[chunk, data] : written) {
        std::vector<uint8_t> out;
        ASSERT_EQ(box.read(chunk * 4096, 4096, &out), 0);
        ASSERT_EQ(out, data) << chunk;
    }
}

TEST(CompressedSession, FinishNeedsSectorZeroAndUncleanContainersNeedRepair) {
    for (uint32_t revision : {5u, 7u}) {
        Box box(Profile{revision, 9, 4096, 0, 16 * 4096});
        ASSERT_EQ(box.create(), 0);
        EXPECT_EQ(xqm_compressed_unclean(box.st_), 1);
        EXPECT_EQ(xqm_compressed_finish(box.st_), -XQM_EILSEQ);
        ASSERT_EQ(box.write(0, std::vector<uint8_t>(512, 9)), 0);
        ASSERT_EQ(box.reopen(), 0);  // crashed writer: still unclean
        EXPECT_EQ(xqm_compressed_unclean(box.st_), 1);
        EXPECT_EQ(xqm_compressed_begin_write(box.st_), -XQM_EROFS);
        EXPECT_EQ(box.write(4096, std::vector<uint8_t>(10, 1)), -XQM_EROFS);
        EXPECT_TRUE(box.matches_model());
        if (revision == 5) {
            EXPECT_EQ(xqm_compressed_resume_repair(box.st_), -XQM_EROFS);
            continue;
        }
        ASSERT_EQ(xqm_compressed_resume_repair(box.st_), 0);
        ASSERT_EQ(box.write(4096, std::vector<uint8_t>(10, 1)), 0);
        ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
        ASSERT_EQ(box.reopen(), 0);
        EXPECT_EQ(xqm_compressed_unclean(box.st_), 0);
        EXPECT_TRUE(box.matches_model());
    }
}

TEST(CompressedCreate, Refusals) {
    testsupport::TempDir dir;
    const std::string path = dir.file("x");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    xqm_compressed *st = nullptr;
    uint8_t key[64];
    EXPECT_EQ(xqm_compressed_create(fd, 1 << 20, 9, 4096, 0, kPassword, &st, key), -XQM_EINVAL);
    EXPECT_EQ(st, nullptr);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(xqm_compressed_create(fd, 1 << 20, 7, 4096, 0, kPassword, &st, key), -XQM_EINVAL);
    EXPECT_EQ(xqm_compressed_create(fd, 1000, 9, 4096, 0, kPassword, &st, key), -XQM_EINVAL);
    EXPECT_EQ(
        xqm_compressed_create_with_keyfile(fd, 1 << 20, 4096, 0, kPassword, nullptr, &st, key),
        -XQM_EINVAL);
    close(fd);
}

TEST(CompressedUnlock, CredentialsAndCheckpointRules) {
    Box box(Profile{7, 9, 4096, 1, 32 * 4096});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(box.workload(3, 10, false), 0);
    ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
    EXPECT_EQ(box.reopen("wrong"), -XQM_EACCES);
    EXPECT_EQ(box.reopen(kPassword, kKeyfile), -XQM_ENOTSUP);  // no keyfile header
    ASSERT_EQ(box.reopen(), 0);
    uint8_t id[16];
    EXPECT_EQ(xqm_compressed_volume_id(box.st_, id), 1);
    EXPECT_EQ(xqm_compressed_volume_id(nullptr, id), 0);
    EXPECT_EQ(xqm_compressed_keyfile_hint(box.st_), 0);
    EXPECT_EQ(xqm_compressed_password_candidate(box.st_), 1);
    std::vector<uint8_t> out;
    EXPECT_EQ(box.read(box.profile_.size, 0, &out), 0);
    EXPECT_EQ(box.read(box.profile_.size, 1, &out), -XQM_EINVAL);
}

TEST(CompressedUnlock, KeyfileRevisionNeedsTheKeyfile) {
    Box box(Profile{8, 9, 4096, 0, 16 * 4096});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(box.write(0, std::vector<uint8_t>(4096, 8)), 0);
    ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
    EXPECT_EQ(xqm_compressed_keyfile_hint(box.st_), 1);
    EXPECT_EQ(box.reopen("other password"), -XQM_ENODATA);  // no keyfile secret given
    uint8_t wrong[32]{};
    EXPECT_EQ(box.reopen(kPassword, wrong), -XQM_EACCES);
    ASSERT_EQ(box.reopen(), 0);
    EXPECT_EQ(xqm_compressed_password_candidate(box.st_), 0);
    EXPECT_TRUE(box.matches_model());
}

TEST(CompressedRead, NeverWrittenSectorZeroIsAnErrorAndHolesAreZeros) {
    Box box(Profile{7, 10, 4096, 0, 16 * 4096});
    ASSERT_EQ(box.create(), 0);
    std::vector<uint8_t> out;
    EXPECT_EQ(box.read(4096, 8192, &out), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(8192, 0));
    EXPECT_EQ(box.read(0, 512, &out), -XQM_EILSEQ);
}

// Parts of chunks, each decrypted alone when its chunk is stored
// uncompressed, read what the image holds: parts inside one sector, across
// sectors and chunks, from chunk 0 (after sector 0), from holes and from the
// image's last bytes, under every cipher, stored raw and compressed, before
// and after the container is reopened, and again from the read-ahead buffer.
TEST(CompressedRead, PartsOfChunksReadWhatTheImageHolds) {
    const std::pair<uint32_t, uint32_t> profiles[] = {{7, 1}, {7, 8}, {7, 9}, {7, 10}, {9, 9}};
    constexpr uint32_t kChunk = 16384;
    const std::pair<uint64_t, size_t> parts[] = {
        {4 * kChunk, 4096},
        {4 * kChunk + 8192, 4096},
        {4 * kChunk + 100, 300},
        {4 * kChunk + 500, 30},
        {4 * kChunk + 1000, 9000},
        {5 * kChunk - 700, 1400},
        {100, 1000},
        {512, 4096},
        {7 * kChunk + 12, 4096},
        {10 * kChunk - 4096, 4096},
        {10 * kChunk - 1, 1},
        {6 * kChunk - 512, 512 + 16},
    };
    for (auto [revision, cipher] : profiles) {
        for (uint32_t compression : {0u, 1u}) {
            Profile profile{revision, cipher, kChunk, compression, 10 * kChunk};
            SCOPED_TRACE(name_of(profile));
            Box box(profile);
            ASSERT_EQ(box.create(), 0);
            std::mt19937_64 rng(revision * 100 + cipher + compression);
            std::vector<uint8_t> noise(profile.size);
            for (auto &b : noise)
                b = uint8_t(rng());
            ASSERT_EQ(box.write(0, noise), 0);
            // Chunk 7 a hole, chunk 3 text that compresses.
            ASSERT_EQ(box.write(7 * kChunk, std::vector<uint8_t>(kChunk, 0)), 0);
            std::vector<uint8_t> text(kChunk);
            for (size_t i = 0; i < text.size(); ++i)
                text[i] = uint8_t("brimvale parts "[i % 15]);
            ASSERT_EQ(box.write(3 * kChunk, text), 0);
            ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
            for (int pass = 0; pass < 2; ++pass) {
                for (int again = 0; again < 2; ++again) {
                    for (auto [offset, length] : parts) {
                        SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
                        std::vector<uint8_t> out;
                        ASSERT_EQ(box.read(offset, length, &out), 0);
                        EXPECT_TRUE(
                            std::equal(out.begin(), out.end(), box.model().begin() + long(offset)));
                    }
                }
                for (int i = 0; i < 64; ++i) {
                    const uint64_t offset = rng() % profile.size;
                    const size_t length =
                        size_t(1 + rng() % std::min<uint64_t>(2 * kChunk, profile.size - offset));
                    std::vector<uint8_t> out;
                    ASSERT_EQ(box.read(offset, length, &out), 0);
                    ASSERT_TRUE(
                        std::equal(out.begin(), out.end(), box.model().begin() + long(offset)))
                        << offset << "+" << length;
                }
                ASSERT_EQ(box.reopen(), 0);
            }
        }
    }
}

// Flips one bit of the file at the offset and reopens.
void flip(Box &box, uint64_t offset, uint8_t mask = 0x10) {
    uint8_t b = 0;
    ASSERT_EQ(pread(box.fd_, &b, 1, off_t(offset)), 1);
    b ^= mask;
    ASSERT_EQ(pwrite(box.fd_, &b, 1, off_t(offset)), 1);
}

// The container file's bytes.
std::vector<uint8_t> file_bytes(const Box &box) {
    std::vector<uint8_t> bytes(size_t(lseek(box.fd_, 0, SEEK_END)));
    EXPECT_EQ(pread(box.fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    return bytes;
}

struct Tampered {
    Profile profile{7, 10, 4096, 0, 32 * 4096};
    Box box{profile};
    Ref chunk2{}, chunk5{};
    Tampered() {
        EXPECT_EQ(box.create(), 0);
        EXPECT_EQ(box.write(0, std::vector<uint8_t>(box.profile_.size, 0x61)), 0);
        EXPECT_EQ(box.write(2 * 4096, std::vector<uint8_t>(1000, 0x62)), 0);
        EXPECT_EQ(xqm_compressed_finish(box.st_), 0);
        EXPECT_EQ(cmp_lookup_chunk(box.st_, 2, &chunk2), 0);
        EXPECT_EQ(cmp_lookup_chunk(box.st_, 5, &chunk5), 0);
    }
};

// More leaf index nodes than the reader keeps: nodes that take turns in one
// place of the cache each give their own chunks, before and after a write.
// The volume is large and sparse, so no plaintext model is kept: each leaf
// has one chunk of data, the rest holes.
TEST(CompressedRead, IndexNodesSharingACachePlaceReadTheirOwnChunks) {
    constexpr uint64_t kLeaves = kCmpCacheMostLeaves + 4;
    constexpr uint64_t kLeafBytes = uint64_t(kFanout) * 4096;
    constexpr uint64_t kShift = kCmpCacheMostLeaves;  // leaves n and n + kShift share a place
    Profile profile;
    profile.chunk = 4096;
    profile.size = kLeaves * kLeafBytes;
    profile.model = false;
    Box box(profile);
    ASSERT_EQ(box.create(), 0);
    std::mt19937_64 rng(260);
    std::map<uint64_t, std::vector<uint8_t>> written;  // by leaf
    auto chunk_of = [&](uint64_t leaf) { return leaf * kLeafBytes + leaf % kFanout * 4096; };
    auto write_leaf = [&](uint64_t leaf) {
        std::vector<uint8_t> bytes(4096);
        for (auto &b : bytes)
            b = uint8_t(rng());
        ASSERT_EQ(box.write(chunk_of(leaf), bytes), 0);
        written[leaf] = bytes;
    };
    auto read_leaf = [&](uint64_t leaf) {
        SCOPED_TRACE("leaf " + std::to_string(leaf));
        std::vector<uint8_t> got;
        ASSERT_EQ(box.read(chunk_of(leaf), 4096, &got), 0);
        EXPECT_EQ(got, written[leaf]);
    };
    for (uint64_t leaf : {uint64_t{0}, uint64_t{1}, uint64_t{3}, kShift, kShift + 1, kShift + 3})
        write_leaf(leaf);
    for (uint64_t leaf :
         {uint64_t{0}, kShift, uint64_t{0}, uint64_t{3}, kShift + 3, uint64_t{3}, kShift}) {
        read_leaf(leaf);
    }
    write_leaf(kShift + 1);
    for (uint64_t leaf : {uint64_t{1}, kShift + 1, uint64_t{1}, kShift + 1}) {
        read_leaf(leaf);
    }
    // A leaf between them, never written, reads as zeros.
    std::vector<uint8_t> hole;
    ASSERT_EQ(box.read(chunk_of(kShift / 2), 4096, &hole), 0);
    EXPECT_EQ(hole, std::vector<uint8_t>(4096, 0));
}

// A read of a whole chunk and one of a part of it that leaves the damaged
// sector out both fail: every byte of a chunk is authenticated before any of
// it is used.
TEST(CompressedTamper, DamagedChunkNonceAndPaddingGiveIlseqAndOtherChunksStayReadable) {
    struct Case {
        const char *what;
        uint64_t (*where)(const Tampered &);
    } cases[] = {
        {"payload", [](const Tampered &t) { return t.chunk2.offset + 512 + 1100; }},
        {"nonce", [](const Tampered &t) { return t.chunk2.offset + 3; }},
        {"nonce zero bytes", [](const Tampered &t) { return t.chunk2.offset + 300; }},
        {"last sector", [](const Tampered &t) { return t.chunk2.offset + 512 + 4095; }},
    };
    const std::pair<uint64_t, size_t> reads[] = {{2 * 4096, 4096}, {2 * 4096 + 10, 1000}};
    for (const Case &c : cases) {
        for (auto [offset, length] : reads) {
            SCOPED_TRACE(std::string(c.what) + " read of " + std::to_string(length));
            Tampered t;
            flip(t.box, c.where(t));
            ASSERT_EQ(t.box.reopen(), 0);
            std::vector<uint8_t> out;
            EXPECT_EQ(t.box.read(offset, length, &out), -XQM_EILSEQ);
            // The damage fails its own read alone: the same state reads the
            // rest and may still be written.
            EXPECT_EQ(xqm_compressed_write_error(t.box.st_), 0);
            EXPECT_EQ(t.box.read(5 * 4096, 4096, &out), 0);
            EXPECT_EQ(out, std::vector<uint8_t>(4096, 0x61));
            EXPECT_EQ(t.box.read(5 * 4096 + 700, 2000, &out), 0);
            EXPECT_EQ(out, std::vector<uint8_t>(2000, 0x61));
        }
    }
}

TEST(CompressedTamper, DamagedIndexNodeGivesIlseq) {
    Tampered t;
    const Checkpoint &cp = t.box.st_->cp[t.box.st_->current];
    const uint64_t root = cp.index_root.offset;
    flip(t.box, root + 7);
    EXPECT_EQ(t.box.reopen(), -XQM_EILSEQ);  // the root is authenticated at unlock
}

// A root node that fails authentication stops every unlock but that of a
// reader that goes on past damage, which reads what the index still finds
// and writes nothing: damaged allocation roots leave the whole image
// readable, a damaged index root no chunk of it.
TEST(CompressedTamper, DamagedRootsOpenOnlyForAReaderPastDamageWhichCannotWrite) {
    struct Case {
        const char *what;
        uint64_t (*where)(const Tampered &);
        bool index;
    } cases[] = {
        {"allocation root of the current checkpoint",
         [](const Tampered &t) { return t.box.st_->cp[t.box.st_->current].alloc_root.offset; },
         false},
        {"allocation root of the older checkpoint",
         [](const Tampered &t) { return t.box.st_->cp[1 - t.box.st_->current].alloc_root.offset; },
         false},
        {"index root of the current checkpoint",
         [](const Tampered &t) { return t.box.st_->cp[t.box.st_->current].index_root.offset; },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Tampered t;
        flip(t.box, c.where(t) + 100);
        EXPECT_EQ(t.box.reopen(), -XQM_EILSEQ);
        EXPECT_EQ(xqm_compressed_index_damaged(t.box.st_), c.index ? 1 : 0);

        ASSERT_EQ(t.box.reopen(kPassword, nullptr, true), 0);
        EXPECT_EQ(xqm_compressed_index_damaged(t.box.st_), c.index ? 1 : 0);
        std::vector<uint8_t> out;
        if (c.index) {
            EXPECT_EQ(t.box.read(5 * 4096, 4096, &out), -XQM_EILSEQ);
            EXPECT_EQ(t.box.read(31 * 4096, 4096, &out), -XQM_EILSEQ);
            EXPECT_EQ(t.box.read(0, 512, &out), 0);  // kept apart from the index
        } else {
            EXPECT_TRUE(t.box.matches_model());
        }
        const std::vector<uint8_t> before = file_bytes(t.box);
        EXPECT_EQ(xqm_compressed_begin_write(t.box.st_), -XQM_EROFS);
        EXPECT_EQ(t.box.write(5 * 4096, std::vector<uint8_t>(4096, 1)), -XQM_EROFS);
        EXPECT_EQ(xqm_compressed_finish(t.box.st_), 0);
        EXPECT_EQ(file_bytes(t.box), before);
    }
}

TEST(CompressedTamper, DamagedSlotLeavesADegradedReadableContainer) {
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        Tampered t;
        flip(t.box, uint64_t(slot) * 4096 + 200);
        ASSERT_EQ(t.box.reopen(), 0);
        EXPECT_EQ(xqm_compressed_degraded(t.box.st_), 1);
        std::vector<uint8_t> out;
        EXPECT_EQ(t.box.read(5 * 4096, 4096, &out), 0);
        EXPECT_EQ(t.box.write(5 * 4096, std::vector<uint8_t>(4096, 1)), -XQM_EROFS);
    }
    Tampered zeroed;
    const std::vector<uint8_t> zeros(4096, 0);
    ASSERT_EQ(pwrite(zeroed.box.fd_, zeros.data(), 4096, 4096), 4096);
    ASSERT_EQ(zeroed.box.reopen(), 0);
    EXPECT_EQ(xqm_compressed_degraded(zeroed.box.st_), 1);
    EXPECT_TRUE(zeroed.box.matches_model());
}

// What an inspection sees: the keyfile hint of the probed, locked state.
int probed_keyfile_hint(const Box &box) {
    xqm_compressed *st = nullptr;
    uint64_t size = 0;
    uint32_t cipher = 0;
    if (xqm_compressed_probe(box.fd_, &st, &size, &cipher) != 1)
        return -1;
    const int hint = xqm_compressed_keyfile_hint(st);
    xqm_compressed_close(st);
    return hint;
}

// A finished container with data, its model kept by the box.
void fill(Box &box) {
    ASSERT_EQ(box.create(), 0);
    std::mt19937_64 rng(11);
    ASSERT_EQ(box.write(0, mixed_bytes(rng, size_t(box.profile_.size))), 0);
    ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
}

// Creates the box holding random (incompressible) bytes drawn from `seed`,
// finished; `image` receives them.
void fill_random(Box &box, uint64_t seed, std::vector<uint8_t> &image) {
    ASSERT_EQ(box.create(), 0);
    image.assign(box.profile_.size, 0);
    std::mt19937_64 rng(seed);
    for (auto &b : image)
        b = uint8_t(rng());
    ASSERT_EQ(box.write(0, image), 0);
    ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
}

TEST(CompressedTamper, ADamagedSlotIsNamedAndNeverTakenForAKeyfileHeader) {
    struct Damage {
        std::string what;
        uint64_t offset;  // within the slot
        uint8_t value;
    };
    std::vector<Damage> damages;
    for (uint8_t revision : {3, 4, 5, 6, 7, 8, 9, 10})
        damages.push_back({"revision " + std::to_string(revision), 8, revision});
    damages.push_back({"salt byte", 40, 0});  // XORed below
    // Revision 9 (the one created today) derives at cost 3, which no other
    // revision allows: every other revision value fails the structural
    // checks. A revision-7 AES header read as 8 is a sound keyfile header
    // until the other slot's key shows it is this container's own.
    for (uint32_t container : {9u, 7u}) {
        for (int slot : {0, 1}) {
            for (const Damage &d : damages) {
                if (d.offset == 8 && d.value == container)
                    continue;
                SCOPED_TRACE("revision-" + std::to_string(container) + " container, slot " +
                             (slot == 0 ? "A, " : "B, ") + d.what);
                Box box(Profile{container, 9, 4096, 1, 16 * 4096});
                fill(box);
                uint8_t byte = d.value;
                if (d.offset != 8) {
                    ASSERT_EQ(pread(box.fd_, &byte, 1, off_t(slot * 4096 + d.offset)), 1);
                    byte ^= 0xff;
                }
                ASSERT_EQ(pwrite(box.fd_, &byte, 1, off_t(slot * 4096 + d.offset)), 1);
                const bool looks_keyed = container == 7 && d.offset == 8 && d.value == 8;
                EXPECT_EQ(probed_keyfile_hint(box), looks_keyed ? 1 : 0);

                ASSERT_EQ(box.reopen(), 0);
                EXPECT_EQ(xqm_compressed_keyfile_hint(box.st_), 0);
                EXPECT_EQ(xqm_compressed_degraded(box.st_), 1);
                EXPECT_EQ(xqm_compressed_slot_damaged(box.st_, slot), 1);
                EXPECT_EQ(xqm_compressed_slot_damaged(box.st_, 1 - slot), 0);
                EXPECT_EQ(box.st_->current, 1 - slot);
                EXPECT_TRUE(box.matches_model());
                EXPECT_EQ(box.write(0, std::vector<uint8_t>(512, 1)), -XQM_EROFS);
            }
        }
    }
}

TEST(CompressedUnlock, AKeyfileSlotBesideAPasswordSlotIsNotDamage) {
    // The two halves of a container changing its protection: slot A a sound
    // keyfile header, slot B the password checkpoint the data is read from.
    const Profile password{9, 9, 4096, 0, 16 * 4096};
    Profile keyfile = password;
    keyfile.revision = 8;
    Box keyed(keyfile);
    fill(keyed);
    Box box(password);
    fill(box);
    uint8_t slot[4096];
    ASSERT_EQ(pread(keyed.fd_, slot, 4096, 0), 4096);
    ASSERT_EQ(pwrite(box.fd_, slot, 4096, 0), 4096);
    const off_t length = std::max(lseek(keyed.fd_, 0, SEEK_END), lseek(box.fd_, 0, SEEK_END));
    ASSERT_EQ(ftruncate(box.fd_, length), 0);

    EXPECT_EQ(probed_keyfile_hint(box), 1);
    ASSERT_EQ(box.reopen(), 0);
    EXPECT_EQ(xqm_compressed_keyfile_hint(box.st_), 1);
    EXPECT_EQ(xqm_compressed_password_candidate(box.st_), 1);
    EXPECT_EQ(xqm_compressed_degraded(box.st_), 1);
    EXPECT_EQ(xqm_compressed_slot_damaged(box.st_, 0), 0);
    EXPECT_EQ(xqm_compressed_slot_damaged(box.st_, 1), 0);
    EXPECT_TRUE(box.matches_model());
    EXPECT_EQ(xqm_compressed_slot_damaged(nullptr, 0), 0);
}

// Every index node and stored chunk of the current checkpoint, by name, with
// a file offset inside its stored bytes.
std::vector<std::pair<std::string, uint64_t>> stored_objects(Box &box) {
    std::vector<std::pair<std::string, uint64_t>> out;
    xqm_compressed *st = box.st_;
    const uint64_t file_end = st->cp[st->current].file_end;
    struct Walk {
        static void node(xqm_compressed *st, uint64_t file_end, uint32_t level, uint64_t number,
                         const Ref &ref, std::vector<std::pair<std::string, uint64_t>> &out) {
            if (ref_is_zero(ref))
                return;
            if (level == UINT32_MAX) {  // a chunk
                out.emplace_back("chunk " + std::to_string(number), ref.offset + ref.length / 2);
                return;
            }
            out.emplace_back("node " + std::to_string(level) + "/" + std::to_string(number),
                             ref.offset + 100);
            uint8_t bytes[kNodeSize];
            ASSERT_EQ(cmp_fetch_index_node(st, level, number, ref, file_end, bytes), 0);
            for (uint32_t i = 0; i < kFanout; ++i) {
                Ref child{};
                ref_decode(bytes + kRefSize * i, &child);
                node(st, file_end, level == 0 ? UINT32_MAX : level - 1, number * kFanout + i, child,
                     out);
            }
        }
    };
    Walk::node(st, file_end, st->geo.index_height - 1, 0, st->cp[st->current].index_root, out);
    return out;
}

TEST(CompressedTamper, EveryNodeAndChunkIsCheckedAgainAfterReopening) {
    // Two index levels, three leaves; read-ahead runs cross the leaves.
    Box box(Profile{7, 9, 4096, 1, 130 * 4096});
    ASSERT_EQ(box.create(), 0);
    std::mt19937_64 rng(5);
    for (uint64_t at = 0; at < box.profile_.size; at += 4096)
        ASSERT_EQ(box.write(at, mixed_bytes(rng, 4096)), 0);
    ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
    const auto objects = stored_objects(box);
    ASSERT_GT(objects.size(), 90u);
    for (const auto &[name, offset] : objects) {
        SCOPED_TRACE(name);
        // The handle reads (and caches) every node before the flip, and is
        // closed and opened again after it; odd objects are read by threads.
        const unsigned threads = offset % 2 == 1 ? 3 : 0;
        ASSERT_EQ(box.reopen(), 0);
        ASSERT_EQ(box.parallel(threads), 0);
        ASSERT_TRUE(box.matches_model());
        flip(box, offset);
        const int rc = box.reopen();
        if (rc == 0 && threads != 0) {
            ASSERT_EQ(box.parallel(threads), 0);
        }
        if (rc == 0) {
            std::vector<uint8_t> out;
            EXPECT_EQ(box.read(0, box.profile_.size, &out), -XQM_EILSEQ);
        } else {
            EXPECT_EQ(rc, -XQM_EILSEQ);  // the root is authenticated at unlock
        }
        flip(box, offset);
    }
    ASSERT_EQ(box.reopen(), 0);
    EXPECT_TRUE(box.matches_model());
}

TEST(CompressedPipeline, ThreadsReadWhatASerialReadGives) {
    const Profile profiles[] = {
        {7, 9, 4096, 1, 96 * 4096}, {7, 10, 16384, 0, 40 * 16384}, {9, 9, 65536, 1, 12 * 65536}};
    for (const Profile &p : profiles) {
        SCOPED_TRACE(name_of(p));
        Box box(p);
        ASSERT_EQ(box.create(), 0);
        ASSERT_EQ(box.workload(p.chunk, 80, false), 0);
        ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
        ASSERT_EQ(box.reopen(), 0);
        ASSERT_EQ(box.parallel(3), 0);
        EXPECT_TRUE(box.matches_model());
        int decoded = 0;
        for (const auto &cipher : box.pool_ciphers_)
            decoded += cipher->transforms;
        EXPECT_GT(decoded, 0);
        std::mt19937_64 rng(p.chunk);
        for (int i = 0; i < 30; ++i) {
            const uint64_t at = rng() % p.size;
            const size_t length = size_t(1 + rng() % (p.size - at));
            std::vector<uint8_t> out;
            ASSERT_EQ(box.read(at, length, &out), 0);
            ASSERT_TRUE(std::equal(out.begin(), out.end(), box.model().begin() + long(at))) << at;
        }
        // Writes go on serially; the threads stop at close.
        ASSERT_EQ(box.workload(p.chunk + 1, 10, false), 0);
        EXPECT_TRUE(box.matches_model());
    }
    Box network_free(Profile{});
    ASSERT_EQ(network_free.create(), 0);
    EXPECT_EQ(network_free.parallel(1), -XQM_EINVAL);
}

TEST(CompressedPipeline, TheFirstFailureInImageOrderIsReported) {
    Box box(Profile{7, 9, 4096, 0, 80 * 4096});  // one read is long enough for the threads
    std::vector<uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(fill_random(box, 17, image));
    Ref chunk30{};
    ASSERT_EQ(cmp_lookup_chunk(box.st_, 30, &chunk30), 0);
    flip(box, chunk30.offset + 1000);  // chunk 30 fails authentication
    // A transform failure in chunk 10 comes first; one in chunk 35 after.
    const std::pair<uint64_t, int> cases[] = {{10 * 8 + 3, -XQM_EIO}, {35 * 8 + 3, -XQM_EILSEQ}};
    for (const auto &[sector, expected] : cases) {
        SCOPED_TRACE(sector);
        ASSERT_EQ(box.reopen(), 0);  // revision 7 keeps a read failure sticky
        ASSERT_EQ(box.parallel(4, sector), 0);
        std::vector<uint8_t> out;
        EXPECT_EQ(box.read(512, box.profile_.size - 512, &out), expected);
    }
}

// Small sequential reads, as export makes them, go through the window that the
// threads fill ahead of the reader.
TEST(CompressedPipeline, ReadingAheadShowsNothingTheReadsDidNotAskFor) {
    Box box(Profile{7, 9, 4096, 0, 80 * 4096});
    std::vector<uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(fill_random(box, 23, image));
    Ref chunk50{};
    ASSERT_EQ(cmp_lookup_chunk(box.st_, 50, &chunk50), 0);
    flip(box, chunk50.offset + 700);
    ASSERT_EQ(box.reopen(), 0);
    ASSERT_EQ(box.parallel(3), 0);
    // Unaligned pieces: a read may start inside the chunk the last one ended
    // in. Every read before chunk 50 succeeds although the threads have long
    // decoded (and refused) chunk 50; the read that reaches it fails.
    constexpr size_t kPiece = 3000;
    uint64_t at = 0;
    for (; at + kPiece <= 50 * 4096; at += kPiece) {
        std::vector<uint8_t> out;
        ASSERT_EQ(box.read(at, kPiece, &out), 0) << at;
        ASSERT_TRUE(std::equal(out.begin(), out.end(), box.model().begin() + long(at))) << at;
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(box.read(at, kPiece, &out), -XQM_EILSEQ);
    // A failed read waits for the threads; by then they had gone past chunk 50.
    int decoded = 0;
    for (const auto &cipher : box.pool_ciphers_)
        decoded += cipher->transforms;
    EXPECT_GT(decoded, 51 * 8);
}

TEST(CompressedPipeline, AWriteBetweenSequentialReadsIsSeenByTheNextRead) {
    Box box(Profile{7, 9, 4096, 1, 96 * 4096});
    ASSERT_EQ(box.create(), 0);
    std::mt19937_64 rng(29);
    ASSERT_EQ(box.write(0, mixed_bytes(rng, size_t(box.profile_.size))), 0);
    ASSERT_EQ(box.parallel(3), 0);
    std::vector<uint8_t> out;
    for (uint64_t at = 0; at < box.profile_.size; at += 16384) {
        if (at == 32 * 4096) {
            // The window holds these chunks already; the write drops it.
            ASSERT_EQ(box.write(at + 4096, mixed_bytes(rng, 3 * 4096)), 0);
            ASSERT_EQ(box.write(at + 20000, mixed_bytes(rng, 100)), 0);
        }
        ASSERT_EQ(box.read(at, 16384, &out), 0) << at;
        ASSERT_TRUE(std::equal(out.begin(), out.end(), box.model().begin() + long(at))) << at;
    }
}

// A lone short read (a random 4 KiB read of a mounted file) is decoded on the
// calling thread: handing it to a thread and back costs more than it saves. A
// read that goes on from one, or a long one, uses the threads.
TEST(CompressedPipeline, LoneShortReadsStayOnTheCallingThread) {
    Box box(Profile{7, 9, 16384, 1, 64 * 16384});
    std::vector<uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(fill_random(box, 31, image));
    ASSERT_EQ(box.reopen(), 0);
    ASSERT_EQ(box.parallel(3), 0);
    const auto pooled = [&] {
        int decoded = 0;
        for (const auto &cipher : box.pool_ciphers_)
            decoded += cipher->transforms;
        return decoded;
    };
    const struct {
        uint64_t at;
        size_t length;
        bool threads;
    } reads[] = {
        {5 * 16384 + 100, 4096, false},  {40 * 16384, 16384, false},
        {17 * 16384 + 9000, 512, false}, {3 * 16384, 4096, false},
        {3 * 16384 + 4096, 4096, true},  {50 * 16384 + 77, 2 * 16384, true},
    };
    int before = 0;
    for (const auto &read : reads) {
        SCOPED_TRACE(read.at);
        std::vector<uint8_t> out;
        ASSERT_EQ(box.read(read.at, read.length, &out), 0);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), box.model().begin() + long(read.at)));
        EXPECT_EQ(pooled() > before, read.threads);
        before = pooled();
    }
}

// A mounted container's write session: batched writes, with the threads that
// build them also decoding the reads made between transactions. Long reads in
// image order, short ones anywhere, each after writes (committed or still in
// their transaction) see exactly the model.
TEST(CompressedPipeline, ReadsOfABatchedWriteSessionSeeEveryWrite) {
    Box box(Profile{7, 9, 16384, 1, 96 * 16384});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(xqm_compressed_batch_writes(box.st_), 0);
    ASSERT_EQ(box.parallel(3), 0);
    std::mt19937_64 rng(41);
    ASSERT_EQ(box.write(0, mixed_bytes(rng, size_t(box.profile_.size))), 0);
    ASSERT_EQ(xqm_compressed_sync(box.st_), 0);
    std::vector<uint8_t> out;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // A sequential pass in pieces that cross chunks, as the filesystem
        // process asks for a large file.
        const uint64_t piece = 5 * 16384 + 1000;
        for (uint64_t at = 16384 * uint64_t(round % 3); at < box.profile_.size; at += piece) {
            const size_t length = size_t(std::min(piece, box.profile_.size - at));
            ASSERT_EQ(box.read(at, length, &out), 0) << at;
            ASSERT_TRUE(std::equal(out.begin(), out.end(), box.model().begin() + long(at))) << at;
            if (at == 2 * piece) {
                // Inside the window the threads are filling.
                const uint64_t into = at + piece + rng() % (2 * 16384);
                ASSERT_EQ(box.write(into, mixed_bytes(rng, size_t(1 + rng() % 20000))), 0);
                if (round % 2 == 0) {
                    ASSERT_EQ(xqm_compressed_sync(box.st_), 0);
                }
            }
        }
        for (int i = 0; i < 8; ++i) {
            const uint64_t at = rng() % box.profile_.size;
            const size_t length =
                size_t(1 + rng() % std::min<uint64_t>(4096, box.profile_.size - at));
            ASSERT_EQ(box.read(at, length, &out), 0) << at;
            ASSERT_TRUE(std::equal(out.begin(), out.end(), box.model().begin() + long(at))) << at;
        }
        ASSERT_EQ(xqm_compressed_sync(box.st_), 0);
    }
    int decoded = 0;
    for (const auto &cipher : box.pool_ciphers_)
        decoded += cipher->transforms;
    EXPECT_GT(decoded, 0);
    ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
    ASSERT_EQ(box.reopen(), 0);
    EXPECT_TRUE(box.matches_model());
}

TEST(CompressedRead, ReadsBetweenBatchedWritesSeeEveryWrite) {
    Box box(Profile{7, 9, 4096, 1, 200 * 4096});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(xqm_compressed_batch_writes(box.st_), 0);
    std::mt19937_64 rng(9);
    ASSERT_EQ(box.write(0, mixed_bytes(rng, 4096)), 0);
    for (int i = 0; i < 40; ++i) {
        const uint64_t at = (rng() % 200) * 4096 + rng() % 4096;
        const size_t length =
            size_t(1 + rng() % std::min<uint64_t>(3 * 4096, box.profile_.size - at));
        ASSERT_EQ(box.write(at, mixed_bytes(rng, length)), 0);
        ASSERT_TRUE(box.matches_model()) << i;
        if (i % 7 == 6) {
            ASSERT_EQ(xqm_compressed_sync(box.st_), 0);
        }
    }
}

// Read system calls of this process so far (-1 when the kernel does not say).
long read_calls() {
    FILE *f = std::fopen("/proc/self/io", "r");
    if (f == nullptr)
        return -1;
    char key[32];
    long value = -1, calls = -1;
    while (std::fscanf(f, "%31s %ld", key, &value) == 2) {
        if (std::strcmp(key, "syscr:") == 0)
            calls = value;
    }
    std::fclose(f);
    return calls;
}

TEST(CompressedRead, SequentialLocalReadsTakeRunsOfChunksPerCall) {
    Box box(Profile{7, 9, 4096, 0, 256 * 4096});
    std::vector<uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(fill_random(box, 3, image));
    ASSERT_EQ(box.reopen(), 0);
    const long before = read_calls();
    if (before < 0)
        GTEST_SKIP() << "no /proc/self/io";
    std::vector<uint8_t> out;
    for (uint64_t at = 0; at < box.profile_.size; at += 65536) {
        ASSERT_EQ(box.read(at, 65536, &out), 0);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), image.begin() + long(at)));
    }
    // 256 chunks: a few 256 KiB runs and one read per index node, not four
    // calls per chunk.
    EXPECT_LE(read_calls() - before, 24);
}

#ifdef BV_TEST_ONLY_OPTIONS
// What the container file of this process receives, through the core's test
// seam: 'r', 'w', 'f' (full flush) and 'd' (data only), with offset and length.
struct FileEvent {
    char kind;
    uint64_t offset;
    uint64_t length;
};

std::vector<uint8_t> noise(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

class FileEvents {
  public:
    FileEvents() {
        const xqm_file_io_recorder recorder{
            this,
            [](void *self, int, uint64_t length, uint64_t offset) {
                static_cast<FileEvents *>(self)->events.push_back({'r', offset, length});
            },
            [](void *self, int, const void *, uint64_t length, uint64_t offset) {
                static_cast<FileEvents *>(self)->events.push_back({'w', offset, length});
            },
            [](void *self, int, bool data_only) {
                static_cast<FileEvents *>(self)->events.push_back({data_only ? 'd' : 'f', 0, 0});
            }};
        xqm_file_io_test_record(&recorder);
    }
    ~FileEvents() { xqm_file_io_test_record(nullptr); }
    FileEvents(const FileEvents &) = delete;
    FileEvents &operator=(const FileEvents &) = delete;
    std::vector<FileEvent> events;
};

// A checkpoint keeps the nodes it wrote: the next writes along the same path
// read none of them back, neither index nodes (with 16 KiB chunks, the only
// 4096-byte reads of the data area) nor allocation nodes (every read between
// the header slots and the data area).
TEST(CompressedCheckpoint, TheNextWritesFindTheNodesTheCheckpointsWrote) {
    Box box(Profile{7, 9, 16384, 0, 16u << 20});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(box.write(0, noise(512, 1)), 0);
    ASSERT_EQ(box.write(16384, noise(16384, 2)), 0);
    ASSERT_EQ(box.write(32768, noise(16384, 3)), 0);
    FileEvents recorded;
    for (uint64_t chunk = 3; chunk < 8; ++chunk) {
        ASSERT_EQ(box.write(chunk * 16384, noise(16384, chunk)), 0);
    }
    const uint64_t data_start = box.st_->geo.data_start;
    for (const FileEvent &e : recorded.events) {
        EXPECT_FALSE(e.kind == 'r' && e.length == kNodeSize && e.offset >= data_start)
            << "index node at " << e.offset << " read again";
        EXPECT_FALSE(e.kind == 'r' && e.offset >= 2 * kSlotSize && e.offset < data_start)
            << "allocation node at " << e.offset << " read again";
    }
    EXPECT_TRUE(box.matches_model());
    ASSERT_EQ(box.reopen(), 0);
    EXPECT_TRUE(box.matches_model());
}

// A partial write starts from the plaintext that the last write of the same
// chunk kept, whether that write was partial or whole, checkpointed or still
// in the open transaction, and never from the plaintext of an object the index
// no longer refers to: a chunk written whole as zeros (a hole) and written
// into again reads as zeros around the new bytes, and so does every chunk
// after reopening, which keeps nothing and reads the objects again.
TEST(CompressedCheckpoint, PartialWritesStartFromThePlaintextTheLastWriteKept) {
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "unbatched");
        // Uncompressed: every stored chunk is 16384 bytes, never node-sized.
        Box box(Profile{7, 9, 16384, 0, 4u << 20});
        ASSERT_EQ(box.create(), 0);
        ASSERT_EQ(box.write(0, noise(512, 1)), 0);
        if (batched) {
            ASSERT_EQ(xqm_compressed_batch_writes(box.st_), 0);
        }
        const uint64_t data_start = box.st_->geo.data_start;
        const auto objects_read = [&](const FileEvents &recorded) {
            size_t reads = 0;
            for (const FileEvent &e : recorded.events) {
                reads += e.kind == 'r' && e.offset >= data_start && e.length != kNodeSize ? 1 : 0;
            }
            return reads;
        };
        ASSERT_EQ(box.write(2 * 16384 + 100, noise(3000, 2)), 0);
        ASSERT_EQ(box.write(5 * 16384, noise(16384, 3)), 0);
        {
            FileEvents recorded;
            for (uint64_t round = 0; round < 6; ++round) {
                ASSERT_EQ(box.write(2 * 16384 + 4096 * (round % 4), noise(700, 10 + round)), 0);
                ASSERT_EQ(box.write(5 * 16384 + 512 * round + 3, noise(1000, 20 + round)), 0);
                if (round % 2 == 1) {
                    ASSERT_EQ(xqm_compressed_sync(box.st_), 0);
                }
            }
            EXPECT_EQ(objects_read(recorded), 0u);
        }
        ASSERT_EQ(box.write(5 * 16384, std::vector<uint8_t>(16384, 0)), 0);
        ASSERT_EQ(box.write(5 * 16384 + 8000, noise(100, 30)), 0);
        ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
        EXPECT_TRUE(box.matches_model());
        ASSERT_EQ(box.reopen(), 0);
        if (batched) {
            ASSERT_EQ(xqm_compressed_batch_writes(box.st_), 0);
        }
        {
            FileEvents recorded;
            ASSERT_EQ(box.write(2 * 16384 + 9000, noise(10, 40)), 0);
            EXPECT_EQ(objects_read(recorded), 1u);
        }
        ASSERT_EQ(xqm_compressed_sync(box.st_), 0);
        EXPECT_TRUE(box.matches_model());
    }
}

// Every flush after a write past what the last full flush covered is a full
// one (the file's length must last); the others, the header's flush among
// them, flush the data only.
TEST(CompressedCheckpoint, FlushesTheDataOnlyWhileTheFileKeepsItsLength) {
    Box box(Profile{7, 9, 4096, 1, 1u << 20});
    ASSERT_EQ(box.create(), 0);
    FileEvents recorded;
    ASSERT_EQ(box.workload(11, 200, false), 0);
    uint64_t covered = 0;
    uint64_t written = 0;
    size_t data_only = 0;
    size_t full = 0;
    for (const FileEvent &e : recorded.events) {
        if (e.kind == 'w') {
            written = std::max(written, e.offset + e.length);
        } else if (e.kind == 'f') {
            covered = std::max(covered, written);
            ++full;
        } else if (e.kind == 'd') {
            EXPECT_LE(written, covered) << "the file grew since its last full flush";
            ++data_only;
        }
    }
    EXPECT_GT(full, 0u);
    EXPECT_GT(data_only, full);
    ASSERT_EQ(box.reopen(), 0);
    EXPECT_TRUE(box.matches_model());
}
#endif

// Damaging either slot of a container whose write session finished leaves a
// checkpoint that opens clean, with every write of the session: the older
// slot no longer holds the session's last checkpoint, still marked
// unfinished.
TEST(CompressedSession, AFinishedSessionLeavesACleanCheckpointInEachSlot) {
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot == 0 ? "slot A damaged" : "slot B damaged");
        Box box(Profile{7, 9, 4096, 1, 32 * 4096});
        ASSERT_EQ(box.create(), 0);
        ASSERT_EQ(box.workload(5, 12, false), 0);
        ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
        flip(box, uint64_t(slot) * 4096 + 40);
        ASSERT_EQ(box.reopen(), 0);
        EXPECT_EQ(xqm_compressed_slot_damaged(box.st_, slot), 1);
        EXPECT_EQ(xqm_compressed_unclean(box.st_), 0);
        EXPECT_TRUE(box.matches_model());
    }
}

// A slot holding an older header of the same container, as a stale block or
// a lost write leaves it (generations that are not consecutive), is a
// damaged slot: the container opens from the newer checkpoint with all of its
// data, degraded and read-only. A slot of another container that the same
// credentials open is damaged too: the container opens from the slot whose
// records authenticate in it.
TEST(CompressedUnlock, AnOlderHeaderOfTheSameContainerIsADamagedSlot) {
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot == 0 ? "slot A stale" : "slot B stale");
        Box box(Profile{7, 9, 4096, 1, 32 * 4096});
        ASSERT_EQ(box.create(), 0);
        ASSERT_EQ(box.workload(7, 10, false), 0);
        ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
        uint8_t stale[4096];
        ASSERT_EQ(pread(box.fd_, stale, 4096, off_t(slot) * 4096), 4096);
        ASSERT_EQ(box.reopen(), 0);
        ASSERT_EQ(box.workload(8, 10, false), 0);
        ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
        ASSERT_EQ(pwrite(box.fd_, stale, 4096, off_t(slot) * 4096), 4096);

        ASSERT_EQ(box.reopen(), 0);
        EXPECT_EQ(xqm_compressed_degraded(box.st_), 1);
        EXPECT_EQ(xqm_compressed_slot_damaged(box.st_, slot), 1);
        EXPECT_EQ(xqm_compressed_slot_damaged(box.st_, 1 - slot), 0);
        EXPECT_EQ(box.st_->current, 1 - slot);
        EXPECT_EQ(xqm_compressed_unclean(box.st_), 0);
        EXPECT_TRUE(box.matches_model());
        EXPECT_EQ(box.write(0, std::vector<uint8_t>(512, 1)), -XQM_EROFS);
    }

    // Slot A of another container made with the same password and salt.
    Box box(Profile{7, 9, 4096, 1, 32 * 4096});
    ASSERT_EQ(box.create(), 0);
    ASSERT_EQ(box.workload(9, 4, false), 0);
    ASSERT_EQ(xqm_compressed_finish(box.st_), 0);
    Box other(Profile{7, 9, 16384, 1, 32 * 4096});
    ASSERT_EQ(other.create(), 0);
    ASSERT_EQ(other.write(0, std::vector<uint8_t>(4096, 3)), 0);
    ASSERT_EQ(xqm_compressed_finish(other.st_), 0);
    uint8_t foreign[4096];
    ASSERT_EQ(pread(other.fd_, foreign, 4096, 0), 4096);
    ASSERT_EQ(pwrite(box.fd_, foreign, 4096, 0), 4096);
    ASSERT_EQ(box.reopen(), 0);
    EXPECT_EQ(xqm_compressed_degraded(box.st_), 1);
    EXPECT_EQ(xqm_compressed_slot_damaged(box.st_, 0), 1);
    EXPECT_EQ(xqm_compressed_slot_damaged(box.st_, 1), 0);
    EXPECT_EQ(box.st_->current, 1);
    EXPECT_TRUE(box.matches_model());
    EXPECT_EQ(box.write(0, std::vector<uint8_t>(512, 1)), -XQM_EROFS);
}

TEST(CompressedLabels, HeaderAndReferenceTagsAreFrozen) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = uint8_t(i);
    uint8_t slot[4096];
    for (int i = 0; i < 4096; ++i)
        slot[i] = uint8_t(i * 7);
    uint8_t tag[32];
    ASSERT_EQ(cmp_header_tag(key, slot, tag), 0);
    char hex[65];
    for (int i = 0; i < 32; ++i)
        snprintf(hex + 2 * i, 3, "%02x", tag[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(kHeaderLabel), 8), "XQMHDRv1");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(kReferenceLabel), 8), "XQMREFv1");
    EXPECT_STREQ(hex, "a3c4baf375f027ab0d2b576f01141400ae3e42bf11e7bdd71937aa5312f19086");
}

}  // namespace

namespace {

TEST(CompressedImportSpace, GeometryErrorsAndFreeSpace) {
    testsupport::TempDir dir;
    const std::string path = dir.file("space");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(xqm_check_import_space(fd, 0), -XQM_EINVAL);
    EXPECT_EQ(xqm_check_import_space(fd, 1000), -XQM_EINVAL);
    EXPECT_EQ(xqm_check_import_space(fd, UINT64_C(1) << 63), -XQM_EFBIG);
    EXPECT_EQ(xqm_check_import_space(fd, 1 << 20), 0);
    // Far more than any test machine's disk: 2^50 bytes.
    EXPECT_EQ(xqm_check_import_space(fd, UINT64_C(1) << 50), -XQM_ENOSPC);
    EXPECT_EQ(xqm_check_import_space(-1, 1 << 20), -XQM_EBADF);
    close(fd);
}

}  // namespace
