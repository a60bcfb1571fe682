// Tests of an export that goes on past data that fails authentication: the
// damaged chunks, a damaged index node with everything below it and a
// damaged sector-0 record are written as zeros and reported as exact ranges
// of the image, adjacent ones merged; a plain export still refuses them, and
// an I/O error is never taken for damage. A file cut short is the container
// without what it held past the cut, which such an export reads as damaged;
// damaged records that locate none of the data tell themselves apart from
// the data and from sector 0, cost a full verification none of the data, and
// leave a copy whole.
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
    std::vector<Range> damaged{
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

// The pieces of the image (sector 0, then each chunk) that a copy of the
// intact container at `path` cut to `cut` bytes loses: those whose stored
// object, or an index node above it, ends past the cut. Adjacent ones
// merged.
std::vector<Range> lost_past(const std::string &path, uint64_t cut) {
    std::vector<Range> lost;
    const auto add = [&](uint64_t offset, uint64_t length) {
        if (!lost.empty() && lost.back().first + lost.back().second == offset) {
            lost.back().second += length;
        } else {
            lost.emplace_back(offset, length);
        }
    };
    const auto past = [&](const cmp::Ref &ref) {
        return !cmp::ref_is_zero(ref) && ref.offset + cmp::round_unit(ref.length) > cut;
    };
    Handle h;
    EXPECT_EQ(open_unlocked(h, path, kPassword), 0);
    xqm_compressed *st = xqm_container_compressed(h.get());
    const cmp::Checkpoint &cp = st->cp[st->current];
    const cmp::Geometry &geo = st->geo;
    if (past(cp.sector0)) {
        add(0, 512);
    }
    for (uint64_t chunk = 0; chunk < geo.chunk_count; ++chunk) {
        cmp::Ref ref = cp.index_root;
        bool gone = false;
        uint64_t span = 1;
        for (uint32_t level = 1; level < geo.index_height; ++level) {
            span *= cmp::kFanout;
        }
        for (uint32_t level = geo.index_height; level-- > 0 && !cmp::ref_is_zero(ref) && !gone;) {
            gone = ref.offset + cmp::kNodeSize > cut;
            std::vector<uint8_t> node(cmp::kNodeSize);
            EXPECT_EQ(cmp_fetch_index_node(st, level, chunk / span / cmp::kFanout, ref, cp.file_end,
                                           node.data()),
                      0);
            cmp::ref_decode(node.data() + cmp::kRefSize * ((chunk / span) % cmp::kFanout), &ref);
            span /= cmp::kFanout;
        }
        if (gone || past(ref)) {
            const uint64_t start = std::max<uint64_t>(chunk * geo.chunk_size, 512);
            add(start, std::min((chunk + 1) * geo.chunk_size, kImageSize) - start);
        }
    }
    return lost;
}

// A copy of the container cut short, at the end (what an interrupted copy
// or truncate -s -512 leaves), inside its last stored object, and halfway
// through its data: it opens and says so, refuses a plain unlock, and past
// damage reads all it still holds, what it lost listed as damaged and
// written as zeros. Nothing writes it.
TEST_F(CopyDamageTest, AFileCutShortExportsWhatItStillHolds) {
    const std::string intact = compressed_copy();
    const std::vector<uint8_t> whole = read_file(intact);
    uint64_t data_start = 0;
    {
        Handle h;
        ASSERT_EQ(open_unlocked(h, intact, kPassword), 0);
        data_start = xqm_container_compressed(h.get())->geo.data_start;
    }
    const uint64_t size = whole.size();
    const std::pair<const char *, uint64_t> cuts[] = {
        {"512 bytes off", size - 512},
        {"inside the last object", size - 700},
        {"halfway through the data", data_start + (size - data_start) / 2},
    };
    for (const auto &[name, cut] : cuts) {
        SCOPED_TRACE(name);
        damaged = lost_past(intact, cut);
        ASSERT_FALSE(damaged.empty());
        ASSERT_EQ(unlink(source.c_str()), 0);
        write_file(source, std::vector<uint8_t>(whole.begin(), whole.begin() + long(cut)));
        {
            Handle h;
            ASSERT_EQ(xqm_open_mode(source.c_str(), XQM_OPEN_SHARED, &h.h), 0);
            uint64_t length = 0;
            uint64_t recorded = 0;
            EXPECT_EQ(
                xqm_compressed_cut_short(xqm_container_compressed(h.get()), &length, &recorded), 1);
            EXPECT_EQ(length, cut);
            EXPECT_EQ(recorded, size);
            EXPECT_EQ(xqm_set_credentials(h.get(), kPassword, 255), -XQM_EILSEQ);
            EXPECT_FALSE(xqm_container_unlocked(h.get()));
        }
        Handle h;
        ASSERT_EQ(open_past_damage(h, XQM_OPEN_EXCLUSIVE), 0);
        ASSERT_NO_FATAL_FAILURE(expect_zeroed_export(h));
        const std::vector<uint8_t> bytes(4096, 0x77);
        EXPECT_EQ(xqm_write_bytes(h.get(), bytes.data(), bytes.size(), 8 * 4096), -XQM_EROFS);
        EXPECT_EQ(read_file(source).size(), cut);
        ASSERT_EQ(unlink(dir.file("zeroed.img").c_str()), 0);
    }
}

// Records that locate none of the data, damaged where they are stored: the
// roots of both checkpoints' allocation trees, the index root of the earlier
// checkpoint, and the allocation roots with the sector-0 record. A plain
// unlock fails and says which; past them a full verification reads and
// authenticates all of the data before it fails on the records (or passes
// them, as the earlier index root is none of them), and a copy, which writes
// records of its own, holds the whole image.
TEST(CopyDamagedRecordsTest, SayWhatIsDamagedAndLeaveTheDataWhole) {
    ASSERT_EQ(xqm_use_builtin_system_key(), 0);
    testsupport::TempDir dir;
    const std::vector<uint8_t> image = plain_image(kImageSize, 7);
    const std::string intact = dir.file("intact.xqm");
    // Two checkpoints, so that the earlier one has an index root of its own.
    ASSERT_EQ(make_container(dir, intact, image, 9, 4096), 0);
    cmp::Checkpoint current{}, earlier{};
    {
        Handle h;
        ASSERT_EQ(xqm_open_mode(intact.c_str(), XQM_OPEN_EXCLUSIVE, &h.h), 0);
        ASSERT_EQ(xqm_set_credentials(h.get(), kPassword, 255), 0);
        const std::vector<uint8_t> same(image.begin() + 4096, image.begin() + 8192);
        ASSERT_EQ(xqm_write_bytes(h.get(), same.data(), same.size(), 4096), 4096);
        ASSERT_EQ(xqm_sync(h.get()), 0);
        const xqm_compressed *st = xqm_container_compressed(h.get());
        current = st->cp[st->current];
        earlier = st->cp[1 - st->current];
    }
    ASSERT_NE(current.index_root.offset, earlier.index_root.offset);
    const std::vector<uint64_t> roots{current.alloc_root.offset, earlier.alloc_root.offset};
    struct Case {
        const char *name;
        std::vector<uint64_t> places;
        int records;
        bool sector0;
    };
    const Case cases[] = {
        {"allocation roots", roots, XQM_RECORDS_ALLOCATION, false},
        {"earlier index root", {earlier.index_root.offset}, XQM_RECORDS_EARLIER_INDEX, false},
        {"allocation roots and sector 0",
         {roots[0], roots[1], current.sector0.offset},
         XQM_RECORDS_ALLOCATION,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = dir.file("damaged.xqm");
        copy_file(intact, damaged);
        {
            const int fd = open(damaged.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            for (const uint64_t place : std::set<uint64_t>(c.places.begin(), c.places.end())) {
                uint8_t byte = 0;
                ASSERT_EQ(xqm_pread_all(fd, &byte, 1, place + 64), 0);
                byte ^= 0x5a;
                ASSERT_EQ(xqm_pwrite_all(fd, &byte, 1, place + 64), 0);
            }
            close(fd);
        }
        {
            Handle h;
            EXPECT_EQ(open_unlocked(h, damaged, kPassword), -XQM_EILSEQ);
            const xqm_compressed *st = xqm_container_compressed(h.get());
            EXPECT_EQ(xqm_compressed_index_damaged(st), 0);
            EXPECT_EQ(xqm_compressed_records_damaged(st), c.records);
            EXPECT_EQ(xqm_container_sector0_damaged(h.get()), c.sector0);
        }
        if (c.sector0) {
            ASSERT_EQ(unlink(damaged.c_str()), 0);
            continue;
        }
        Handle h;
        ASSERT_EQ(xqm_open_mode(damaged.c_str(), XQM_OPEN_SHARED, &h.h), 0);
        xqm_container_read_past_damage(h.get());
        ASSERT_EQ(xqm_set_credentials(h.get(), kPassword, 255), 0);
        ASSERT_EQ(xqm_verify_credentials(h.get(), nullptr, 0), 0);
        EXPECT_EQ(xqm_verify_full(h.get(), nullptr, nullptr),
                  c.records == XQM_RECORDS_ALLOCATION ? -XQM_EILSEQ : 0);
        EXPECT_TRUE(xqm_container_data_verified(h.get()));
        EXPECT_EQ(xqm_compressed_records_damaged(xqm_container_compressed(h.get())), c.records);

        const std::string copy = dir.file("copy.xqm");
        ASSERT_EQ(
            xqm_convert_new(h.get(), kNewPassword, 255, copy.c_str(), 4096, 0, nullptr, nullptr),
            0);
        Handle out;
        ASSERT_EQ(open_unlocked(out, copy, kNewPassword), 0);
        EXPECT_EQ(xqm_verify_full(out.get(), nullptr, nullptr), 0);
        EXPECT_EQ(xqm_compressed_records_damaged(xqm_container_compressed(out.get())), 0);
        EXPECT_TRUE(read_image(out.get()) == image);
        ASSERT_EQ(unlink(copy.c_str()), 0);
        ASSERT_EQ(unlink(damaged.c_str()), 0);
    }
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
