// The FAT layer's volume reader on volumes built in memory: the boot
// sector's checks and the type by its FAT size fields and cluster count,
// chain walks over FAT12, FAT16 and FAT32 tables (damaged ones included),
// reads across fragments, directory entries with long and short names, local
// times, lookups (folder entries that lead back up the tree refused) and the
// entries' numbers.
#include "fat_internal.h"

#include "platform/errors.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Central European time as a POSIX rule: one hour east of UTC, two in summer.
class LocalZone : public testing::Environment {
  public:
    // The stamp test compares against fixed UTC seconds, so the zone is set here whatever the
    // machine itself uses. tzset() makes the C library take over the new TZ value before a test
    // converts a time.
    void SetUp() override {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
};
// Registered while the program's globals are set up, so that SetUp has run before the first test.
// GoogleTest owns the object and deletes it, which is why nothing here does.
testing::Environment *const kZone = testing::AddGlobalTestEnvironment(new LocalZone);

// Little-endian, as FAT stores its numbers. Bits above the low 16 are dropped, and store32 counts
// on that when it passes its whole value: 0x00010002 becomes the bytes 02 00 01 00.
void store16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void store32(uint8_t *p, uint32_t v) {
    store16(p, v);
    store16(p + 2, v >> 16);
}

// Seven bits of years since 1980, four of month and five of day, so 1980 to 2107 fit. 2000-02-29
// gives 20 << 9 | 2 << 5 | 29, which is 0x285D. Months and days count from one, and a zero field
// therefore means no date.
uint16_t fat_date(int year, int month, int day) {
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Five bits of hour, six of minute and five of half-minutes' worth of two-second steps, so an odd
// second is rounded down. 12:34:56 stores 28 for the seconds and gives 0x645C.
uint16_t fat_clock(int hour, int minute, int second) {
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// A boot sector with 512-byte sectors, one sector per cluster, one FAT and
// `sectors` in all; FAT12/16 with a 16-entry root directory.
std::array<uint8_t, 512> boot_sector(int type, uint32_t sectors, uint32_t fat_sectors) {
    // Everything starts at zero, and the tests rely on it: a field not set below, such as the
    // 16-bit FAT size in the FAT32 layout, reads as absent.
    std::array<uint8_t, 512> b{};
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    // The fields both layouts share: bytes per sector at 11, sectors per cluster at 13, reserved
    // sectors at 14, the number of FATs at 16 and the media byte at 21. With one reserved sector
    // the FAT begins at byte 512.
    store16(&b[11], 512);
    b[13] = 1;
    store16(&b[14], 1);
    b[16] = 1;
    b[21] = 0xF8;
    // In this layout the root entry count at 17 and the 16-bit FAT size at 22 stay zero. The FAT
    // size goes to 36 and the root directory's first cluster to 44, and the label moves up because
    // these fields take its place.
    if (type == 32) {
        store32(&b[32], sectors);
        store32(&b[36], fat_sectors);
        store32(&b[44], 2);
        b[66] = 0x29;
        std::memcpy(&b[71], "BOOT LABEL ", 11);
    } else {
        store16(&b[17], 16);
        // The 16-bit sector count holds at most 65535. A larger volume leaves it zero and uses the
        // 32-bit field: the largest FAT16 case below has 1 + 256 + 1 + 65524 = 65782 sectors and
        // comes this way.
        if (sectors > 0xFFFF) {
            store32(&b[32], sectors);
        } else {
            store16(&b[19], sectors);
        }
        // The signature byte 0x29 says that the volume label follows; the label is 11 bytes,
        // filled up with spaces and without a terminator.
        store16(&b[22], fat_sectors);
        b[38] = 0x29;
        std::memcpy(&b[43], "BOOT LABEL ", 11);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// A sparse image in memory: sectors never written read as zeros.
class MemoryVolume {
  public:
    // Lays out a volume with an empty root directory. The offsets have to be set before the first
    // set_entry call, which finds the table through fat_offset_.
    explicit MemoryVolume(int type) : type_(type) {
        // Cluster counts that make each type: 197, 4958 and 66000 or so.
        const uint32_t sectors = type == 12 ? 200 : type == 16 ? 5000 : 67000;
        // The table must have room for two more entries than there are clusters. One FAT12 sector
        // holds 341 entries for 197 clusters, and 520 FAT32 sectors hold 66560 for 66479.
        const uint32_t fat_sectors = type == 12 ? 1 : type == 16 ? 20 : 520;
        size_ = uint64_t{sectors} * 512;
        const auto boot = boot_sector(type, sectors, fat_sectors);
        write(0, boot.data(), boot.size());
        fat_offset_ = 512;
        // The fixed root of FAT12/16 has 16 entries of 32 bytes, exactly one sector, between the
        // FAT and the data. FAT32 has none: its root is cluster 2, the first of the data area. On
        // FAT12 the root is thus at byte 1024 and the data at 1536.
        data_offset_ = 512 + uint64_t{fat_sectors} * 512 + (type == 32 ? 0 : 512);
        root_offset_ = type == 32 ? data_offset_ : 512 + uint64_t{fat_sectors} * 512;
        // Entries 0 and 1 belong to no cluster; the first carries the media byte 0xF8 in its low
        // bits. set_entry cuts both values to the type's width, so FAT12 stores 0xFF8 and 0xFFF.
        set_entry(0, 0x0FFFFFF8);
        set_entry(1, 0x0FFFFFFF);
        if (type == 32) {
            set_entry(2, end_mark());  // the root directory's one cluster
        }
    }
    uint32_t end_mark() const { return type_ == 12 ? 0xFFF : type_ == 16 ? 0xFFFF : 0x0FFFFFFF; }
    // The bad-cluster mark lies just below the eight end marks: 0xFF7 under 0xFF8 to 0xFFF on
    // FAT12, and likewise on the wider types.
    uint32_t bad_mark() const { return end_mark() - 8; }

    // Going byte by byte lets a write start anywhere and cross sectors. The map's operator[] adds
    // a zero-filled sector on first use, so the bytes around a short write read as zeros.
    void write(uint64_t offset, const void *bytes, size_t length) {
        const auto *p = static_cast<const uint8_t *>(bytes);
        for (size_t i = 0; i < length; ++i) {
            sectors_[(offset + i) / 512][(offset + i) % 512] = p[i];
        }
    }
    // Looks up with find() rather than operator[], so that reading does not add sectors to the map
    // and the image stays sparse.
    uint8_t byte(uint64_t offset) {
        auto it = sectors_.find(offset / 512);
        return it == sectors_.end() ? 0 : it->second[offset % 512];
    }
    // Changes one table entry in the image. It does not reach into a volume that is already open,
    // so the tests set the entries first and open afterwards.
    void set_entry(uint32_t cluster, uint32_t value) {
        uint8_t bytes[4];
        if (type_ == 12) {
            // FAT12 entries take one and a half bytes, so two neighbours share one. Cluster 10
            // starts at byte 15 of the table and cluster 11 at byte 16, and both use byte 16.
            const uint64_t at = fat_offset_ + cluster + cluster / 2;
            uint32_t pair = byte(at) | byte(at + 1) << 8;
            // An odd cluster owns the upper 12 bits of the pair and an even one the lower 12. The
            // four bits left over belong to the neighbour and must be kept, or setting cluster 11
            // would damage the entry of cluster 10.
            pair = (cluster & 1) != 0 ? (pair & 0x000F) | ((value & 0xFFF) << 4)
                                      : (pair & 0xF000) | (value & 0x0FFF);
            store16(bytes, pair);
            write(at, bytes, 2);
        } else if (type_ == 16) {
            store16(bytes, value);
            write(fat_offset_ + uint64_t{cluster} * 2, bytes, 2);
        } else {
            store32(bytes, value);
            write(fat_offset_ + uint64_t{cluster} * 4, bytes, 4);
        }
    }
    // A chain of clusters, the last marked as the end.
    void set_chain(const std::vector<uint32_t> &clusters) {
        // Each cluster's entry names the next: {30, 31, 50} writes 30 to 31, 31 to 50 and the end
        // mark at 50. An empty list writes nothing.
        for (size_t i = 0; i < clusters.size(); ++i) {
            set_entry(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : end_mark());
        }
    }
    // Clusters are numbered from 2, so cluster 2 is at data_offset_ itself. A number below 2 would
    // wrap around in the unsigned subtraction; callers must pass a real cluster.
    uint64_t cluster_offset(uint32_t cluster) const {
        return data_offset_ + (cluster - 2) * 512ull;
    }
    uint64_t root_offset() const { return root_offset_; }

    // The reader gets this object's address as its context, so the image must outlive the opened
    // volume and must not move while the volume is read.
    int open(fat_volume *volume) { return fat_open(volume, {this, &MemoryVolume::read, size_}); }

  private:
    // Static, because the volume takes a plain function pointer; the object comes back through the
    // context. Reads do not fail here, and an offset past the end yields zeros, so the errors the
    // tests see come from the FAT layer's own checks.
    static int read(void *context, uint8_t *out, size_t length, uint64_t offset) {
        auto *self = static_cast<MemoryVolume *>(context);
        for (size_t i = 0; i < length; ++i) {
            out[i] = self->byte(offset + i);
        }
        return 0;
    }
    int type_;
    uint64_t size_ = 0;
    uint64_t fat_offset_ = 0;
    uint64_t data_offset_ = 0;
    uint64_t root_offset_ = 0;
    // Keyed by sector number, not by byte offset.
    std::map<uint64_t, std::array<uint8_t, 512>> sectors_;
};

// ---- boot sector -----------------------------------------------------------

TEST(FatBootSector, TheFatSizeFieldsThenTheClusterCountGiveTheType) {
    // Each sector count is written as reserved + FAT + root + clusters, so the last term is the
    // cluster count under test. The cases sit on both sides of the limits: 4084 clusters are still
    // FAT12 and 4085 are FAT16, while with the FAT32 layout the count does not change the type.
    const struct {
        const char *what;
        uint32_t sectors;
        uint32_t fat_sectors;
        bool fat32_layout;  // only a 32-bit FAT size, no fixed root
        int type;           // 0: refused
    } cases[] = {
        // One reserved sector, the FAT and (FAT12/16) one root sector.
        {"FAT12 at its most clusters", 1 + 12 + 1 + 4084, 12, false, 12},
        {"FAT16 at its fewest clusters", 1 + 16 + 1 + 4085, 16, false, 16},
        {"FAT16 at its most clusters", 1 + 256 + 1 + 65524, 256, false, 16},
        {"a 16-bit FAT size with too many clusters for FAT16", 1 + 257 + 1 + 65525, 257, false, 0},
        {"FAT32 at Microsoft's fewest clusters", 1 + 512 + 65525, 512, true, 32},
        // As mkfs.fat -F 32 formats 20 MiB, and smaller still.
        {"FAT32 with 40298 clusters", 1 + 315 + 40298, 315, true, 32},
        {"FAT32 with as many clusters as FAT12", 1 + 32 + 4084, 32, true, 32},
        {"FAT32 with one cluster", 1 + 1 + 1, 1, true, 32},
        {"no FAT size at all", 1 + 512 + 65525, 0, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The FAT12 case is built with the FAT16 layout as well: the two have the same fields, and
        // only the cluster count tells them apart.
        auto boot = boot_sector(c.fat32_layout ? 32 : 16, c.sectors, c.fat_sectors);
        fat_geometry g;
        const int parsed = fat_parse_boot(boot.data(), boot.size(), uint64_t{c.sectors} * 512, &g);
        if (c.type == 0) {
            EXPECT_EQ(parsed, -XQM_EFTYPE);
            // After a refusal the geometry is not looked at; only the status counts.
            continue;
        }
        ASSERT_EQ(parsed, 0);
        EXPECT_EQ(g.type, c.type);
        // The space that fills the label up to 11 bytes is gone from the parsed text.
        EXPECT_EQ(g.boot_label, "BOOT LABEL");
        EXPECT_EQ(g.root_cluster, c.type == 32 ? 2u : 0u);
    }
}

TEST(FatBootSector, EachBrokenFieldIsRefused) {
    // Each case overwrites one field of a boot sector that is otherwise valid, so the refusal can
    // be put down to that field. The active FAT value 0x81 turns mirroring off and selects FAT
    // number 1, while the volume has only number 0.
    const struct {
        const char *what;
        int type;
        size_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"no jump", 16, 0, {0x00}},
        {"512 bytes per sector", 16, 11, {0x2C, 0x01}},
        {"no sectors per cluster", 16, 13, {0}},
        {"three sectors per cluster", 16, 13, {3}},
        {"no reserved sector", 16, 14, {0, 0}},
        {"no FAT", 16, 16, {0}},
        {"no root entries on FAT16", 16, 17, {0, 0}},
        {"a FAT too small for the clusters", 16, 22, {1, 0}},
        {"no sectors", 16, 19, {0, 0}},
        {"a fixed root on FAT32", 32, 17, {16, 0}},
        {"FAT32 version 1", 32, 42, {1, 0}},
        {"root cluster 1", 32, 44, {1, 0, 0, 0}},
        {"a root cluster past the last", 32, 44, {0xFF, 0xFF, 0xFF, 0x0F}},
        {"an active FAT that does not exist", 32, 40, {0x81, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto boot = c.type == 32 ? boot_sector(32, 67000, 520) : boot_sector(16, 5000, 20);
        std::memcpy(&boot[c.offset], c.bytes.data(), c.bytes.size());
        fat_geometry g;
        // The device is as long as the larger layout, 67000 sectors, so that none of these cases
        // is refused merely for a device that is too short.
        EXPECT_EQ(fat_parse_boot(boot.data(), boot.size(), 67000ull * 512, &g), -XQM_EFTYPE);
    }
    // The data area must begin on the device.
    auto boot = boot_sector(16, 5000, 20);
    // One reserved sector, 20 of FAT and one of root put the data area at sector 22, past the end
    // of a 20-sector device.
    fat_geometry g;
    EXPECT_EQ(fat_parse_boot(boot.data(), boot.size(), 20 * 512, &g), -XQM_EFTYPE);
}

TEST(FatBootSector, TheDeviceMustHoldTheDataAreaToItsLastCluster) {
    // Four sectors per cluster: 1,244 clusters from sector 22 end at sector
    // 4998, and the volume's last two sectors belong to none.
    auto boot = boot_sector(16, 5000, 20);
    // With four sectors per cluster the count falls below 4085, so this volume is read as FAT12
    // although it was built with the FAT16 helper. The 20-sector table is more than large enough
    // for it.
    boot[13] = 4;
    const struct {
        const char *what;
        uint64_t device;
        bool served;
    } cases[] = {
        {"a device as long as the volume", 5000 * 512, true},
        {"a device longer than the volume", 6000 * 512, true},
        {"a device without the sectors past the last cluster", 4998 * 512, true},
        {"a device one byte short of the last cluster", 4998 * 512 - 1, false},
        {"a device that ends inside the data area", 600 * 512, false},
        {"a device that ends before the data area", 20 * 512, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fat_geometry g;
        EXPECT_EQ(fat_parse_boot(boot.data(), boot.size(), c.device, &g),
                  c.served ? 0 : -XQM_EFTYPE);
    }
}

// ---- chains ---------------------------------------------------------------

class FatChains : public testing::TestWithParam<int> {};

// fat_map_chain returns 0 for damaged chains too. The damage is reported in the chain, together
// with the clusters that can still be used, so a file's readable start is not lost.
TEST_P(FatChains, WalksStopAtTheEndAtDamageAndAtTheFirstRepeat) {
    // The walk looks no further than the clusters needed. In the loop 10, 11, 12, 10 a file of two
    // clusters is whole, but one that needs four gets three valid clusters and the damage flag,
    // since the fourth step would repeat cluster 10. A run is a stretch of consecutive clusters:
    // 10, 21, 22 makes two.
    const struct {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> entries;  // cluster, next (0 = end mark)
        uint32_t first;
        uint32_t needed;
        uint32_t valid;
        bool damaged;
        size_t runs;
    } cases[] = {
        {"contiguous", {{10, 11}, {11, 12}, {12, 0}}, 10, 3, 3, false, 1},
        {"fragmented, odd and even", {{10, 21}, {21, 22}, {22, 0}}, 10, 3, 3, false, 2},
        {"shorter than the file", {{10, 0}}, 10, 3, 1, false, 1},
        {"longer than the file", {{10, 11}, {11, 12}, {12, 0}}, 10, 2, 2, false, 1},
        {"looping back", {{10, 11}, {11, 12}, {12, 11}}, 10, 50, 3, true, 1},
        {"pointing to itself", {{10, 10}}, 10, 50, 1, true, 1},
        {"looping only after the file's end", {{10, 11}, {11, 12}, {12, 10}}, 10, 2, 2, false, 1},
        {"looping at exactly the file's length", {{10, 11}, {11, 12}, {12, 10}}, 10, 4, 3, true, 1},
        {"a free entry inside", {{10, 11}}, 10, 3, 2, true, 1},
        {"starting at cluster 1", {}, 1, 3, 0, true, 0},
        {"starting past the last cluster", {}, 0x0FFFFFF0, 3, 0, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryVolume image(GetParam());
        for (const auto &[cluster, next] : c.entries) {
            // The end mark differs between the types, so the table of cases writes 0 for it. A
            // free entry is therefore made by leaving it out: in that case cluster 11 is never set
            // and reads as zero.
            image.set_entry(cluster, next == 0 ? image.end_mark() : next);
        }
        fat_volume volume;
        ASSERT_EQ(image.open(&volume), 0);
        fat_chain chain;
        ASSERT_EQ(fat_map_chain(&volume, c.first, c.needed, &chain), 0);
        EXPECT_EQ(chain.valid, c.valid);
        EXPECT_EQ(chain.damaged, c.damaged);
        EXPECT_EQ(chain.runs.size(), c.runs);
    }
}

TEST_P(FatChains, MarksAndNumbersPastTheLastClusterBreakAChain) {
    MemoryVolume image(GetParam());
    fat_volume volume;
    ASSERT_EQ(image.open(&volume), 0);
    // Numbering starts at 2, so the last cluster is the count plus one: 197 clusters on FAT12 end
    // at number 198.
    const uint32_t last = volume.geometry.cluster_count + 1;
    // The expected results are 0 for a next cluster, 1 for the end of the chain and 2 for a broken
    // entry. Eight values count as the end, 0xFF8 to 0xFFF on FAT12, and both ends of that range
    // are tried.
    const struct {
        const char *what;
        uint32_t value;
        int result;
    } cases[] = {
        {"the last cluster", last, 0},
        {"one past the last", last + 1, 2},
        {"the bad-cluster mark", image.bad_mark(), 2},
        {"reserved 1", 1, 2},
        {"free", 0, 2},
        {"the end mark", image.end_mark(), 1},
        {"the lowest end mark", image.end_mark() - 7, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Odd and even clusters: FAT12 packs them differently.
        for (uint32_t cluster : {40u, 41u}) {
            image.set_entry(cluster, c.value);
            // A new volume is opened for each value, so the answer cannot come from a table read
            // before the entry changed.
            fat_volume fresh;
            ASSERT_EQ(image.open(&fresh), 0);
            uint32_t next = 0;
            EXPECT_EQ(fat_next_cluster(&fresh, cluster, &next), c.result);
            // The next cluster is compared only when there is one; at the end of a chain or at
            // damage its value is left unchecked.
            if (c.result == 0) {
                EXPECT_EQ(next, c.value);
            }
        }
    }
}

TEST_P(FatChains, ReadsFollowTheRunsAndStopAtTheValidClusters) {
    MemoryVolume image(GetParam());
    image.set_chain({30, 31, 50, 51, 52});
    std::string data;
    for (uint32_t cluster : {30, 31, 50, 51, 52}) {
        // The clusters get the letters e, f, y, z and a. All five differ, so a read from the wrong
        // cluster changes the text.
        const std::string block(512, static_cast<char>('a' + cluster % 26));
        image.write(image.cluster_offset(cluster), block.data(), block.size());
        data += block;
    }
    fat_volume volume;
    ASSERT_EQ(image.open(&volume), 0);
    fat_chain chain;
    ASSERT_EQ(fat_map_chain(&volume, 30, 5, &chain), 0);
    ASSERT_EQ(chain.runs.size(), 2u);
    // Bytes 700 to 2199 start 188 bytes into cluster 31, pass to cluster 50 at byte 1024 and end
    // inside cluster 52. The read begins and ends in the middle of a cluster and crosses the gap
    // between the runs.
    std::string out(1500, '\0');
    // From inside the first run across into the second.
    ASSERT_EQ(
        fat_read_chain(&volume, chain, 700, out.size(), reinterpret_cast<uint8_t *>(out.data())),
        0);
    EXPECT_EQ(out, data.substr(700, out.size()));
    // The five clusters hold 2560 bytes, and this read would end at 2561. One byte too many makes
    // the whole read fail instead of returning a short one.
    EXPECT_EQ(
        fat_read_chain(&volume, chain, 5 * 512 - 10, 11, reinterpret_cast<uint8_t *>(out.data())),
        -XQM_EIO);
}

// Runs each of the three chain tests once per type, with Fat12, Fat16 or Fat32 at the end of the
// test's name in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Types, FatChains, testing::Values(12, 16, 32),
                         [](const testing::TestParamInfo<int> &type) {
                             return "Fat" + std::to_string(type.param);
                         });

// ---- directory entries ------------------------------------------------------

// A short entry: 11 name bytes, attributes, the lower-case flags.
std::array<uint8_t, 32> short_entry(const char *name, uint8_t attributes = 0x20,
                                    uint8_t flags = 0) {
    // The name must have at least 11 characters, spaces included, because exactly 11 are copied
    // without a check. By default the entry has a modification date at midnight, first cluster 5
    // and size 1234; the creation and access dates stay zero, which the stamp test uses.
    std::array<uint8_t, 32> e{};
    std::memcpy(e.data(), name, 11);
    e[11] = attributes;
    e[12] = flags;
    store16(&e[24], fat_date(2000, 2, 29));
    store16(&e[26], 5);
    store32(&e[28], 1234);
    return e;
}

// The long-name slots of `units` for `short_name`, last slot first as they
// are stored.
std::vector<std::array<uint8_t, 32>> long_entries(const std::u16string &units,
                                                  const uint8_t *short_name) {
    // A slot's 13 UTF-16 units lie in three pieces, around the attributes at 11, the checksum at
    // 13 and the cluster field at 26, which keep their places from the short entry.
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<uint16_t> padded(units.begin(), units.end());
    // The terminating zero is written only if the name leaves room in its last slot; the units
    // after it are 0xFFFF. Twenty characters become 21 units with the zero and are filled up to
    // 26, two slots. A name of exactly 13 units has no terminator.
    if (padded.size() % 13 != 0) {
        padded.push_back(0);
    }
    const size_t slots = (padded.size() + 12) / 13;
    padded.resize(slots * 13, 0xFFFF);
    std::vector<std::array<uint8_t, 32>> entries;
    // Counts down to 1, so the unsigned counter does not wrap. Two slots are stored as 0x42 and
    // then 0x01: the flag 0x40 marks the name's last piece, which comes first on the volume.
    for (size_t slot = slots; slot >= 1; --slot) {
        std::array<uint8_t, 32> e{};
        e[0] = static_cast<uint8_t>(slot | (slot == slots ? 0x40 : 0));
        e[11] = 0x0F;
        // Each slot carries the checksum of the short name it belongs to. A reader can tell by it
        // whether the slots still match the short entry after them.
        e[13] = fat_short_checksum(short_name);
        for (int k = 0; k < 13; ++k) {
            store16(&e[kOffsets[k]], padded[(slot - 1) * 13 + k]);
        }
        entries.push_back(e);
    }
    return entries;
}

std::vector<uint8_t> join(const std::vector<std::array<uint8_t, 32>> &entries) {
    std::vector<uint8_t> bytes;
    for (const auto &e : entries) {
        bytes.insert(bytes.end(), e.begin(), e.end());
    }
    return bytes;
}

// The names a directory of these entries shows.
std::vector<std::string> names_of(const std::vector<std::array<uint8_t, 32>> &entries) {
    // No end entry is appended, so the parser has to stop at the given length. The status is
    // checked with EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value.
    const std::vector<uint8_t> bytes = join(entries);
    fat_directory directory;
    EXPECT_EQ(fat_parse_directory(bytes.data(), bytes.size(), false, &directory), 0);
    std::vector<std::string> names;
    for (const fat_entry &entry : directory.entries) {
        names.push_back(entry.name);
    }
    return names;
}

TEST(FatDirectory, ShortNames) {
    // Flag 0x08 shows the base in lower case and 0x10 the extension, also for code page 437
    // letters: 0x90 is É, or é with the flag. A first byte of 0xE5 would mean a deleted entry, so
    // 0x05 is stored for it. The literals are split after \x05 and \x83 because the letters ABC
    // would otherwise be read as more hex digits.
    const struct {
        const char *what;
        const char *raw;
        uint8_t flags;
        const char *name;
    } cases[] = {
        {"upper case", "README  TXT", 0, "README.TXT"},
        {"a lower-case base", "BASH       ", 0x08, "bash"},
        {"a lower-case extension", "README  TXT", 0x10, "README.txt"},
        {"code page 437 in upper case", "CAF\x90    TXT", 0, "CAF\xC3\x89.TXT"},
        {"code page 437 in lower case", "CAF\x90    TXT", 0x18, "caf\xC3\xA9.txt"},
        {"a leading 0x05 for 0xE5",
         "\x05"
         "ABC    TXT",
         0,
         "\xCF\x83"
         "ABC.TXT"},
        {"no extension", "MAKEFILE   ", 0, "MAKEFILE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names_of({short_entry(c.raw, 0x20, c.flags)}), std::vector<std::string>{c.name});
    }
}

TEST(FatDirectory, LongNamesAndTheirFallBacks) {
    const auto *short_name = reinterpret_cast<const uint8_t *>("EMOJI_~1TXT");
    const auto entry = short_entry("EMOJI_~1TXT");
    // The slots must stand directly before their short entry, so that one is added last. The
    // checksum matches, which leaves the name itself as the only thing a caller varies.
    auto with_long = [&](const std::u16string &units) {
        auto entries = long_entries(units, short_name);
        entries.push_back(entry);
        return entries;
    };
    // The emoji is two UTF-16 units, a surrogate pair, which has to be joined into one character
    // of four UTF-8 bytes.
    EXPECT_EQ(names_of(with_long(u"emoji \U0001F600.txt")),
              std::vector<std::string>{"emoji \xF0\x9F\x98\x80.txt"});
    // Twenty characters take two slots.
    EXPECT_EQ(names_of(with_long(u"twenty characters!!!")),
              std::vector<std::string>{"twenty characters!!!"});
    EXPECT_EQ(names_of(with_long(u"\u65e5\u672c\u8a9e.txt")),
              std::vector<std::string>{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"});

    // Whatever is wrong with the long name, the file must stay visible under its short name.
    const struct {
        const char *what;
        std::vector<std::array<uint8_t, 32>> entries;
    } fallbacks[] = {
        {"a checksum of another short name",
         [&] {
             auto entries =
                 long_entries(u"other.txt", reinterpret_cast<const uint8_t *>("OTHER   TXT"));
             entries.push_back(entry);
             return entries;
         }()},
        {"a missing slot",
         [&] {
             auto entries = with_long(u"twenty characters!!!");
             // The first stored slot is the one with the 0x40 flag. Without it, slot 1 is left
             // with nothing that says where the name starts or how long it is.
             entries.erase(entries.begin());
             return entries;
         }()},
        {"an unpaired surrogate", with_long(u"bad \xD83D.txt")},
        {"a slash", with_long(u"a/b")},
        {"a deleted entry between",
         [&] {
             auto entries = with_long(u"name.txt");
             // Goes in just before the short entry. The slots and their checksum are still right,
             // but they no longer directly precede the entry.
             entries.insert(entries.end() - 1, short_entry("\xE5OLD    TXT"));
             return entries;
         }()},
    };
    for (const auto &c : fallbacks) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names_of(c.entries), std::vector<std::string>{"EMOJI_~1.TXT"});
    }
}

TEST(FatDirectory, LabelsDotsDeletedEntriesAndTheEnd) {
    // Of these entries only KEPT and SUB may show. The volume entry supplies the label, the dot
    // entries and the deleted one are left out, and a first byte of zero ends the directory, so
    // AFTER is not reached although its bytes are valid.
    std::vector<std::array<uint8_t, 32>> entries = {
        short_entry("MY LABEL   ", kFatAttrVolume),
        short_entry(".          ", kFatAttrDirectory),
        short_entry("..         ", kFatAttrDirectory),
        short_entry("\xE5"
                    "GONE   TXT"),
        short_entry("KEPT    TXT"),
        short_entry("SUB        ", kFatAttrDirectory),
        std::array<uint8_t, 32>{},  // the end
        short_entry("AFTER   TXT"),
    };
    const std::vector<uint8_t> bytes = join(entries);
    fat_directory directory;
    ASSERT_EQ(fat_parse_directory(bytes.data(), bytes.size(), false, &directory), 0);
    ASSERT_EQ(directory.entries.size(), 2u);
    EXPECT_EQ(directory.entries[0].name, "KEPT.TXT");
    EXPECT_EQ(directory.entries[0].size, 1234u);
    EXPECT_EQ(directory.entries[1].name, "SUB");
    EXPECT_TRUE(directory.entries[1].is_directory());
    // The raw entry says 1234, as short_entry writes it, but a folder's size is reported as 0.
    EXPECT_EQ(directory.entries[1].size, 0u);
    // The dot entries have the directory attribute too, but they are not counted.
    EXPECT_EQ(directory.subdirectories, 1u);
    EXPECT_TRUE(directory.has_label);
    EXPECT_EQ(directory.label, "MY LABEL");
}

TEST(FatDirectory, TheHighClusterWordCountsOnFat32Only) {
    auto entry = short_entry("FILE    BIN");
    // The first cluster is split: the high word at 20 and the low word at 26. FAT12/16 numbers fit
    // the low word, and there the high word must be ignored: the same bytes give cluster 2 or
    // 0x10002.
    store16(&entry[20], 0x0001);
    store16(&entry[26], 0x0002);
    for (bool fat32 : {false, true}) {
        fat_directory directory;
        ASSERT_EQ(fat_parse_directory(entry.data(), entry.size(), fat32, &directory), 0);
        ASSERT_EQ(directory.entries.size(), 1u);
        EXPECT_EQ(directory.entries[0].first_cluster, fat32 ? 0x00010002u : 0x0002u);
    }
}

TEST(FatDirectory, StampsAreLocalTimeWithOneBasedMonths) {
    auto entry = short_entry("FILE    TXT");
    store16(&entry[24], fat_date(2021, 7, 15));  // summer time
    store16(&entry[22], fat_clock(12, 34, 56));
    // The latest stamp the format can hold. It lies beyond what 32 bits of seconds can count, so
    // the test also needs a 64-bit time_t.
    store16(&entry[16], fat_date(2107, 12, 31));
    store16(&entry[14], fat_clock(23, 59, 58));
    entry[13] = 150;  // 1.5 s in units of 10 ms
    store16(&entry[18], fat_date(1980, 1, 1));
    fat_directory directory;
    ASSERT_EQ(fat_parse_directory(entry.data(), entry.size(), false, &directory), 0);
    const fat_entry &e = directory.entries.at(0);
    // Computed for Central European time: 12:34:56 CEST is 10:34:56 UTC.
    EXPECT_EQ(e.modified.tv_sec, 1626345296);
    EXPECT_EQ(e.modified.tv_nsec, 0);
    // The 150 hundredths are added to the two-second clock: one whole second goes to tv_sec and
    // the other half to tv_nsec. December is winter time, one hour from UTC, unlike the July stamp
    // above.
    EXPECT_EQ(e.created.tv_sec, 4354815598 + 1);
    EXPECT_EQ(e.created.tv_nsec, 500000000);
    EXPECT_EQ(e.accessed.tv_sec, 315529200);

    // No creation or access date: the modification time stands in.
    auto plain = short_entry("PLAIN   TXT");
    fat_directory other;
    ASSERT_EQ(fat_parse_directory(plain.data(), plain.size(), false, &other), 0);
    EXPECT_EQ(other.entries.at(0).modified.tv_sec, 951778800);  // 2000-02-29 00:00 CET
    EXPECT_EQ(other.entries.at(0).created.tv_sec, 951778800);
    EXPECT_EQ(other.entries.at(0).accessed.tv_sec, 951778800);
}

// ---- lookups -------------------------------------------------------------------

TEST(FatLookup, PathsThroughTheRootAndAFolder) {
    for (int type : {12, 16, 32}) {
        SCOPED_TRACE(type);
        MemoryVolume image(type);
        // Root: a folder at cluster 20, a file, a folder without clusters.
        auto folder = short_entry("FOLDER     ", kFatAttrDirectory);
        store16(&folder[26], 20);
        auto file = short_entry("FILE    TXT");
        auto broken = short_entry("BROKEN     ", kFatAttrDirectory);
        // Replaces the default cluster 5 with 0, which means no cluster at all. A folder needs at
        // least one, so looking inside this one fails.
        store16(&broken[26], 0);
        const std::vector<uint8_t> root = join({folder, file, broken});
        image.write(image.root_offset(), root.data(), root.size());
        image.set_chain({20});
        // The flags 0x18 make the stored name show as inner.txt, so the lookups below can ask in
        // another case than the one shown.
        const auto inner = short_entry("INNER   TXT", 0x20, 0x18);
        image.write(image.cluster_offset(20), inner.data(), inner.size());

        fat_volume volume;
        ASSERT_EQ(image.open(&volume), 0);
        fat_entry found;
        EXPECT_EQ(fat_lookup(&volume, "/", &found), 0);
        EXPECT_TRUE(found.root);
        EXPECT_EQ(fat_lookup(&volume, "/FOLDER/inner.txt", &found), 0);
        EXPECT_EQ(found.name, "inner.txt");
        // Names match whatever their case, and a doubled slash counts as one. The entry found has
        // the name as the directory shows it, not as the path spelled it.
        EXPECT_EQ(fat_lookup(&volume, "/folder//INNER.TXT", &found), 0);
        EXPECT_EQ(found.name, "inner.txt");
        // Three failures are told apart: a name the folder does not have, a path that goes on
        // after a file, and a folder whose contents cannot be read.
        EXPECT_EQ(fat_lookup(&volume, "/FOLDER/missing", &found), -XQM_ENOENT);
        EXPECT_EQ(fat_lookup(&volume, "/FILE.TXT/x", &found), -XQM_ENOTDIR);
        EXPECT_EQ(fat_lookup(&volume, "/BROKEN/x", &found), -XQM_EIO);
    }
}

// A short entry of a folder or a file that starts at `cluster`.
std::array<uint8_t, 32> entry_at(const char *name, uint8_t attributes, uint32_t cluster) {
    // Overwrites short_entry's default cluster. The high word is stored for all types, though it
    // is zero for the small numbers used here.
    auto e = short_entry(name, attributes);
    store16(&e[26], cluster & 0xFFFF);
    store16(&e[20], cluster >> 16);
    return e;
}

// Folder entries that lead back up the tree, as a flipped bit in a "." or
// ".." entry makes them: each answers EIO, so the tree ends; entries that
// merely share clusters with another stay readable.
TEST(FatLookup, FoldersThatLeadBackToTheRootTheirFolderOrAnAncestorAreEio) {
    for (int type : {12, 16, 32}) {
        SCOPED_TRACE(type);
        MemoryVolume image(type);
        // How an entry names the root: by its real cluster 2 on FAT32, and by 0 where the root is
        // fixed and has no cluster.
        const uint32_t root = type == 32 ? 2 : 0;
        // The root holds FOLDER (cluster 20) and ROOT, which names the root.
        const std::vector<uint8_t> top = join({entry_at("FOLDER     ", kFatAttrDirectory, 20),
                                               entry_at("ROOT       ", kFatAttrDirectory, root)});
        image.write(image.root_offset(), top.data(), top.size());
        // FOLDER holds SUB (21), TWIN (SUB's cluster too) and the damage.
        const std::vector<uint8_t> folder = join({
            entry_at("SUB        ", kFatAttrDirectory, 21),
            entry_at("TWIN       ", kFatAttrDirectory, 21),
            entry_at(".     \x96    ", kFatAttrDirectory, 20),
            entry_at("TOP        ", kFatAttrDirectory, root),
            entry_at("ZERO       ", kFatAttrDirectory, 0),
            entry_at("SHARED  TXT", 0x20, 20),
        });
        image.write(image.cluster_offset(20), folder.data(), folder.size());
        // SUB holds UP, its ".." changed, SELF and a file.
        const std::vector<uint8_t> sub = join({
            entry_at(".x         ", kFatAttrDirectory, 20),
            entry_at("SELF       ", kFatAttrDirectory, 21),
            entry_at("FILE    TXT", 0x20, 0),
        });
        image.write(image.cluster_offset(21), sub.data(), sub.size());
        image.set_chain({20});
        image.set_chain({21});

        fat_volume volume;
        ASSERT_EQ(image.open(&volume), 0);
        // What counts is the path taken: an entry is refused if its cluster is that of a folder
        // above it or its own folder. TWIN shares a cluster with SUB, but the two are siblings, so
        // TWIN opens; .x inside it points to FOLDER and is refused on either way down.
        const struct {
            const char *path;
            int status;
        } cases[] = {
            {"/ROOT", -XQM_EIO},
            {"/ROOT/FOLDER", -XQM_EIO},
            {"/FOLDER/.     \xC3\xBB", -XQM_EIO},  // its own folder: 0x96 is U+00FB
            {"/FOLDER/TOP", -XQM_EIO},
            {"/FOLDER/ZERO", -XQM_EIO},
            {"/FOLDER/SUB/.x", -XQM_EIO},  // its parent
            {"/FOLDER/SUB/SELF", -XQM_EIO},
            {"/FOLDER/TWIN/.x", -XQM_EIO},  // reached another way, its parent still
            {"/FOLDER/SUB/.x/SUB/.x", -XQM_EIO},
            {"/FOLDER", 0},
            {"/FOLDER/SUB/FILE.TXT", 0},
            {"/FOLDER/TWIN", 0},
            {"/FOLDER/TWIN/FILE.TXT", 0},
            {"/FOLDER/SHARED.TXT", 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.path);
            fat_entry found;
            EXPECT_EQ(fat_lookup(&volume, c.path, &found), c.status);
        }
        // The folder still lists every name.
        fat_entry entry;
        // Listing does not apply the check: the three entries that lead back are parsed like the
        // others, and only looking one of them up gives EIO.
        ASSERT_EQ(fat_lookup(&volume, "/FOLDER", &entry), 0);
        std::shared_ptr<const fat_directory> listed;
        ASSERT_EQ(fat_load_directory(&volume, entry, &listed), 0);
        EXPECT_EQ(listed->entries.size(), 6u);
    }
}

// Every entry's number is its short entry's byte offset on the volume over
// 32, as Linux's FAT driver numbers inodes, in the fixed root and across a
// folder's fragments; the same whichever way it is reached and after the
// folders are read again; the root's is 1.
TEST(FatLookup, NumbersAreTheEntriesPlacesOnTheVolume) {
    for (int type : {12, 16, 32}) {
        SCOPED_TRACE(type);
        MemoryVolume image(type);
        // A long name before the folder's short entry: the short entry counts.
        const auto *short_name = reinterpret_cast<const uint8_t *>("FOLDER     ");
        // Ten characters and the terminator fit one slot. The root therefore holds the slot at
        // position 0, FOLDER at 1 and TOP at 2, which gives the root_place + 1 and + 2 expected
        // below.
        auto entries = long_entries(u"The Folder", short_name);
        entries.push_back(entry_at("FOLDER     ", kFatAttrDirectory, 20));
        entries.push_back(entry_at("TOP     TXT", 0x20, 0));
        const std::vector<uint8_t> top = join(entries);
        image.write(image.root_offset(), top.data(), top.size());
        // Twenty files: sixteen fill cluster 20, the rest begin cluster 9.
        std::vector<std::array<uint8_t, 32>> files;
        for (int i = 0; i < 20; ++i) {
            // Eleven name bytes and the terminator that snprintf adds fill the twelve exactly.
            char name[12];
            std::snprintf(name, sizeof name, "FILE%02d  TXT", i);
            files.push_back(entry_at(name, 0x20, 0));
        }
        const std::vector<uint8_t> folder = join(files);
        // One cluster holds 512 / 32 = 16 entries. The second fragment lies at a lower cluster
        // than the first, so the numbers drop from FILE15 to FILE16 and cannot be had by counting
        // on from the folder's start.
        image.write(image.cluster_offset(20), folder.data(), 512);
        image.write(image.cluster_offset(9), folder.data() + 512, folder.size() - 512);
        image.set_chain({20, 9});

        fat_volume volume;
        ASSERT_EQ(image.open(&volume), 0);
        // On FAT12 the root is at byte 1024, so this is 32 and The Folder gets 33. Cluster 20 is
        // at byte 10752, which makes FILE00 336 and FILE15 351; cluster 9 is at 5120, which makes
        // FILE16 160.
        const uint64_t root_place = image.root_offset() / 32;
        const struct {
            const char *path;
            uint64_t number;
        } cases[] = {
            {"/", kFatRootNumber},
            {"/The Folder", root_place + 1},
            {"/the folder", root_place + 1},
            {"/top.txt", root_place + 2},
            {"/The Folder/FILE00.TXT", image.cluster_offset(20) / 32},
            {"/THE FOLDER/file15.txt", image.cluster_offset(20) / 32 + 15},
            {"/The Folder/FILE16.TXT", image.cluster_offset(9) / 32},
            {"/The Folder/FILE19.TXT", image.cluster_offset(9) / 32 + 3},
        };
        // The first round reads the folders and the second starts with the volume's directories
        // emptied, so a number that depended on the order of reading would change between them.
        for (int round = 0; round < 2; ++round) {
            for (const auto &c : cases) {
                SCOPED_TRACE(c.path);
                fat_entry found;
                ASSERT_EQ(fat_lookup(&volume, c.path, &found), 0);
                EXPECT_EQ(found.number, c.number);
            }
            // Read again from the volume, the numbers stay.
            volume.directories.clear();
        }
        // A listing gives each entry the number its lookup gives.
        fat_entry entry;
        ASSERT_EQ(fat_lookup(&volume, "/The Folder", &entry), 0);
        std::shared_ptr<const fat_directory> listed;
        ASSERT_EQ(fat_load_directory(&volume, entry, &listed), 0);
        ASSERT_EQ(listed->entries.size(), 20u);
        for (const fat_entry &file : listed->entries) {
            fat_entry found;
            // The joined path is a temporary that lives until the end of the whole call, so its
            // c_str() stays valid for the lookup.
            ASSERT_EQ(fat_lookup(&volume, ("/The Folder/" + file.name).c_str(), &found), 0);
            EXPECT_EQ(found.number, file.number) << file.name;
        }
        // Ties the listing to the volume itself, not just to the lookups: index 17 is the second
        // entry of the second fragment.
        EXPECT_EQ(listed->entries[17].number, image.cluster_offset(9) / 32 + 1);
    }
}

}  // namespace
