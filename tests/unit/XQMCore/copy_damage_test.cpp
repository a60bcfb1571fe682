// Tests of an export that goes on past data that fails authentication: the
// damaged chunks, a damaged index node with everything below it and a
// damaged sector-0 record are written as zeros and reported as exact ranges
// of the image, adjacent ones merged; a plain export still refuses them, and
// an I/O error is never taken for damage.
#include "copy_fixture.h"
#include "formats/compressed_internal.h"  // where the container keeps what is damaged here
#include "platform/files.h"
#include "testsupport/kdf_cost.h"
#include "xqm/block_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace copytest;

namespace {

const testsupport::LowKdfCost kLowCostForThisBinary;

using Range = std::pair<uint64_t, uint64_t>;  // offset, length

void keep_range(void *user, uint64_t offset, uint64_t length) {
    static_cast<std::vector<Range> *>(user)->emplace_back(offset, length);
}

// The suite's compressed container (4 KiB chunks, 150 of them below three
// index leaves) with its sector-0 record, chunks 2 and 3, the last chunk and
// the second index leaf (chunks 64 to 127) overwritten where they are stored.
class CopyDamageTest : public CopyFixture {
  protected:
    void SetUp() override {
        CopyFixture::SetUp();
        source = dir.file("damaged.xqm");
        ASSERT_EQ(rename(compressed_copy().c_str(), source.c_str()), 0);
        std::vector<uint64_t> places;
        {
            Handle h;
            ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
            xqm_compressed *st = xqm_container_compressed(h.get());
            const cmp::Checkpoint &cp = st->cp[st->current];
            places.push_back(cp.sector0.offset);
            for (uint64_t chunk : {2, 3, 149}) {
                cmp::Ref ref{};
                ASSERT_EQ(cmp_lookup_chunk(st, chunk, &ref), 0);
                ASSERT_NE(ref.offset, 0u) << chunk;
                places.push_back(ref.offset);
            }
            // The root's second entry begins with the leaf's offset.
            std::vector<uint8_t> file = read_file(source);
            uint64_t leaf = 0;
            std::memcpy(&leaf, file.data() + cp.index_root.offset + 48, sizeof leaf);
            ASSERT_NE(leaf, 0u);
            places.push_back(leaf);
        }
        ASSERT_NO_FATAL_FAILURE(flip_at(places, 40));
    }

    // Flips a byte `within` each place of the copy.
    template <class Places>
    void flip_at(const Places &places, uint64_t within) {
        const int fd = open(source.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (uint64_t place : places) {
            uint8_t byte = 0;
            ASSERT_EQ(xqm_pread_all(fd, &byte, 1, place + within), 0);
            byte ^= 0x5a;
            ASSERT_EQ(xqm_pwrite_all(fd, &byte, 1, place + within), 0);
        }
        close(fd);
    }

    // Opens the damaged copy (read-only unless `mode` says otherwise), able
    // to unlock past damaged first records.
    int open_past_damage(Handle &h, int mode = 1) {
        int rc = xqm_open_mode(source.c_str(), mode, &h.h);
        if (rc == 0) {
            xqm_container_read_past_damage(h.get());
            rc = xqm_set_credentials(h.get(), kPassword, 255);
        }
        return rc;
    }

    // Exports through `h` with the damaged ranges as zeros into zeroed.img:
    // exactly those ranges are listed and zeros, the rest is the image.
    void expect_zeroed_export(Handle &h) {
        std::vector<Range> listed;
        const xqm_damage_zeroing zeroing{keep_range, &listed};
        const std::string out = dir.file("zeroed.img");
        ASSERT_EQ(xqm_export_new(h.get(), out.c_str(), nullptr, nullptr, &zeroing), 0);
        EXPECT_EQ(listed, damaged);
        std::vector<uint8_t> expected = image();
        for (const auto &[offset, length] : damaged) {
            std::memset(expected.data() + offset, 0, length);
        }
        EXPECT_EQ(read_file(out), expected);
    }

    std::string source;
    // Chunk 0 begins after sector 0; the leaf's range holds 64 chunks.
    const std::vector<Range> damaged{
        {0, 512}, {2 * 4096, 2 * 4096}, {64 * 4096, 64 * 4096}, {149 * 4096, 4096}};
};

TEST_F(CopyDamageTest, DamagedRangesAreZerosAndListedExactly) {
    {
        Handle h;
        EXPECT_EQ(open_unlocked(h, source, kPassword), -XQM_EILSEQ);  // sector 0 is needed
    }
    Handle h;
    ASSERT_EQ(open_past_damage(h), 0);
    EXPECT_TRUE(xqm_container_sector0_damaged(h.get()));
    EXPECT_NE(xqm_verify_credentials(h.get(), nullptr, 0), 0);

    // A faithful export refuses and leaves nothing.
    const std::string faithful = dir.file("faithful.img");
    EXPECT_EQ(xqm_export_new(h.get(), faithful.c_str(), nullptr, nullptr), -XQM_EILSEQ);
    EXPECT_EQ(xqm_container_read_error(h.get()), uint32_t{XQM_EILSEQ});

    ASSERT_NO_FATAL_FAILURE(expect_zeroed_export(h));
    std::vector<std::string> names = entries(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"damaged.xqm", "zeroed.img"}));
}

// The roots of both checkpoints' allocation trees, which every unlock
// authenticates and no read uses, damaged as well: an export past damage
// still zeros only the ranges above, and its handle writes nothing, even one
// opened for writing.
TEST_F(CopyDamageTest, DamagedAllocationRootsCostAnExportPastDamageNothing) {
    std::set<uint64_t> roots;  // the checkpoints may share one
    {
        Handle h;
        ASSERT_EQ(open_past_damage(h), 0);
        const xqm_compressed *st = xqm_container_compressed(h.get());
        roots = {st->cp[0].alloc_root.offset, st->cp[1].alloc_root.offset};
    }
    ASSERT_NO_FATAL_FAILURE(flip_at(roots, 64));
    {
        Handle h;
        EXPECT_EQ(open_unlocked(h, source, kPassword), -XQM_EILSEQ);
        EXPECT_EQ(xqm_compressed_index_damaged(xqm_container_compressed(h.get())), 0);
    }
    const std::vector<uint8_t> stored = read_file(source);
    Handle h;
    ASSERT_EQ(open_past_damage(h, XQM_OPEN_EXCLUSIVE), 0);
    ASSERT_FALSE(xqm_container_read_only(h.get()));
    ASSERT_NO_FATAL_FAILURE(expect_zeroed_export(h));

    const std::vector<uint8_t> bytes(4096, 0x77);
    EXPECT_EQ(xqm_write_bytes(h.get(), bytes.data(), bytes.size(), 8 * 4096), -XQM_EROFS);
    EXPECT_EQ(read_file(source), stored);
}

TEST_F(CopyDamageTest, AnUndamagedContainerExportsAsItIs) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, compressed_copy(), kPassword), 0);
    std::vector<Range> listed;
    const xqm_damage_zeroing zeroing{keep_range, &listed};
    const std::string out = dir.file("whole.img");
    ASSERT_EQ(xqm_export_new(h.get(), out.c_str(), nullptr, nullptr, &zeroing), 0);
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(read_file(out), image());
}

// A read that the storage fails is no damage: the export stops with it.
TEST_F(CopyDamageTest, AFailedReadIsNoDamage) {
    struct Storage {
        std::vector<uint8_t> bytes;
        long reads = 0;
        long fail_at = -1;
        xqm_block_io table{};
    } storage;
    storage.bytes = read_file(source);
    storage.table.context = &storage;
    storage.table.read = [](void *c, void *b, uint64_t n, uint64_t off) {
        auto *s = static_cast<Storage *>(c);
        if (s->reads++ == s->fail_at || off + n > s->bytes.size()) {
            return -XQM_EIO;
        }
        std::memcpy(b, s->bytes.data() + off, n);
        return 0;
    };
    storage.table.write = [](void *, const void *, uint64_t, uint64_t) { return -XQM_EROFS; };
    storage.table.size = [](void *c, uint64_t *out) {
        *out = static_cast<Storage *>(c)->bytes.size();
        return 0;
    };
    storage.table.flush = [](void *) { return 0; };
    storage.table.health = [](void *) { return 0; };

    const auto export_over = [&](long fail_at, std::vector<Range> *listed) {
        storage.reads = 0;
        storage.fail_at = fail_at;
        Handle h;
        int rc = xqm_open_block_io(&storage.table, true, &h.h);
        if (rc == 0) {
            xqm_container_read_past_damage(h.get());
            rc = xqm_set_credentials(h.get(), kPassword, 255);
        }
        if (rc != 0) {
            return rc;
        }
        const long opened = storage.reads;
        const xqm_damage_zeroing zeroing{keep_range, listed};
        const int fd = open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        rc = xqm_export_into(h.get(), fd, nullptr, nullptr, nullptr, &zeroing);
        close(fd);
        storage.fail_at = storage.reads - opened;  // the export's reads, for the next run
        return rc;
    };
    std::vector<Range> listed;
    ASSERT_EQ(export_over(-1, &listed), 0);
    EXPECT_EQ(listed, damaged);
    const long reads = storage.fail_at;
    ASSERT_GT(reads, 4);
    listed.clear();
    EXPECT_EQ(export_over(reads / 2 + 2, &listed), -XQM_EIO);
}

}  // namespace
