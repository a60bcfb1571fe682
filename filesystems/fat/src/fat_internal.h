// The FAT12/16/32 volume as this layer reads it: boot sector, allocation
// table, cluster chains, directories, names and times, over a byte-reading
// callback and nothing else, so that the same code serves FUSE and the fuzz
// target. Every function returns 0 (or a count) or a negative project code
// and never throws; a damaged structure is -XQM_EIO, never a hang: every
// chain walk is bounded by the cluster count and checked for loops.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Reads exactly `length` bytes at `offset`: 0, or a negative project code.
struct fat_reader {
    void *context;
    int (*read)(void *context, uint8_t *buffer, size_t length, uint64_t offset);
    uint64_t size;  // bytes the reader can serve
};

// Directory entry attribute bits.
inline constexpr uint8_t kFatAttrReadOnly = 0x01;
inline constexpr uint8_t kFatAttrHidden = 0x02;
inline constexpr uint8_t kFatAttrSystem = 0x04;
inline constexpr uint8_t kFatAttrVolume = 0x08;
inline constexpr uint8_t kFatAttrDirectory = 0x10;
inline constexpr uint8_t kFatAttrLongName = 0x0F;

// A directory can hold at most 65536 entries of 32 bytes.
inline constexpr uint64_t kFatDirectoryLimit = 65536 * 32;

// The root's number, as Linux's FAT driver numbers it. Every other entry's
// number is its place on the volume, which lies past the boot sector.
inline constexpr uint64_t kFatRootNumber = 1;

// The layout of a volume, from its boot sector.
struct fat_geometry {
    int type = 0;  // 12, 16 or 32
    uint32_t bytes_per_sector = 0;
    uint32_t cluster_size = 0;
    uint64_t fat_offset = 0;   // the FAT in use, in bytes from the start
    uint64_t fat_bytes = 0;    // bytes of that FAT
    uint64_t root_offset = 0;  // FAT12/16: the fixed root directory
    uint32_t root_entries = 0;
    uint32_t root_cluster = 0;   // FAT32
    uint64_t data_offset = 0;    // cluster 2
    uint32_t cluster_count = 0;  // data clusters: 2 .. cluster_count + 1
    std::string boot_label;      // UTF-8, trailing spaces removed; may be empty
};

// One entry of a directory, names decoded.
struct fat_entry {
    std::string name;  // UTF-8, never empty, ".", ".." or holding '/'
    uint8_t attributes = 0;
    uint32_t first_cluster = 0;
    uint32_t size = 0;
    timespec modified{};
    timespec accessed{};  // the access date at midnight; `modified` when absent
    timespec created{};   // to 10 ms; `modified` when absent
    bool root = false;    // the root directory, which has no entry of its own
    // Where the short entry lies: its index among its directory's 32-byte
    // entries (from fat_parse_directory), and its number on the volume, the
    // entry's byte offset over 32 as Linux's FAT driver takes it (from
    // fat_load_directory; the root's is kFatRootNumber). However the entry
    // is reached, it has the same number, and no other place has it.
    uint32_t index = 0;
    uint64_t number = 0;
    bool is_directory() const { return (attributes & kFatAttrDirectory) != 0; }
};

struct fat_directory {
    std::vector<fat_entry> entries;
    std::string label;  // the volume-label entry's text (root only)
    bool has_label = false;
    uint64_t bytes = 0;  // the directory's own size on the volume
    uint32_t subdirectories = 0;
    // Positions in `entries` by exact name and by name with ASCII letters
    // in lower case; the first of equal names wins.
    std::unordered_map<std::string, size_t> by_name;
    std::unordered_map<std::string, size_t> by_folded_name;
};

// Where a chain's clusters lie: runs of consecutive clusters in file order.
struct fat_run {
    uint32_t index;  // the first cluster's position in the chain
    uint32_t cluster;
    uint32_t length;
};

struct fat_chain {
    std::vector<fat_run> runs;
    uint32_t valid = 0;    // clusters that may be read
    bool damaged = false;  // the walk met a bad entry or a loop before `needed`
};

struct fat_volume {
    fat_reader reader{};
    fat_geometry geometry;
    // FAT12/16: the whole table (at most 128 KiB). FAT32: a direct-mapped
    // cache of table blocks.
    std::vector<uint8_t> table;
    std::vector<uint8_t> blocks;
    std::vector<int64_t> block_tags;
    std::unordered_map<uint32_t, std::shared_ptr<const fat_directory>> directories;
    size_t cached_entries = 0;
    int64_t free_clusters = -1;  // counted on first use
};

// Checks a boot sector (`length` bytes, at least 512) of a device of
// `device_size` bytes and fills the geometry. -XQM_EFTYPE when it is not a
// FAT volume this layer can read, or its last cluster passes the device's end.
int fat_parse_boot(const uint8_t *sector, size_t length, uint64_t device_size, fat_geometry *out);

// Reads and checks the boot sector and loads (FAT12/16) or prepares to cache
// (FAT32) the allocation table.
int fat_open(fat_volume *volume, const fat_reader &reader);

// The entry after `cluster` in the chain: 0 with `next` set, 1 at the end of
// the chain, 2 for a free, reserved, bad or out-of-range entry (a damaged
// chain), or the reader's negative code.
int fat_next_cluster(fat_volume *volume, uint32_t cluster, uint32_t *next);

// Maps the first `needed` clusters of the chain that starts at `first`. A
// chain that ends, reaches a bad entry or loops before `needed` leaves
// `valid` short of it (and `damaged` set for the last two). Costs at most
// a few times `needed` table lookups, and memory for the runs only.
int fat_map_chain(fat_volume *volume, uint32_t first, uint32_t needed, fat_chain *out);

// Reads `length` bytes at `offset` of a mapped chain: -XQM_EIO when they
// reach past its valid clusters.
int fat_read_chain(fat_volume *volume, const fat_chain &chain, uint64_t offset, size_t length,
                   uint8_t *out);

// Parses the bytes of a directory: its entries with their long names (UTF-16
// checked against the short entry's checksum) or short names, the volume
// label, deleted, '.' and '..' entries left out. `fat32` says whether the
// high cluster word counts.
int fat_parse_directory(const uint8_t *bytes, size_t length, bool fat32, fat_directory *out);

// The contents of a directory entry (or of the root), read and parsed once
// and then kept, each entry numbered by its place on the volume.
// -XQM_ENOTDIR for a file, -XQM_EIO for a damaged chain.
int fat_load_directory(fat_volume *volume, const fat_entry &directory,
                       std::shared_ptr<const fat_directory> *out);

// Finds the entry of an absolute path ("/" gives the root's stand-in entry).
// Names match exactly, else ignoring ASCII case. A folder entry whose first
// cluster is the root's (or 0, which a ".." entry uses for the root), its own
// folder's or an ancestor's is -XQM_EIO: served, it would make the tree
// endless.
int fat_lookup(fat_volume *volume, const char *path, fat_entry *out);

// Free clusters, counted over the table once.
int64_t fat_free_clusters(fat_volume *volume);

// ---- names and times (names.cpp) ----

// The checksum of an 11-byte short name that its long-name entries carry.
uint8_t fat_short_checksum(const uint8_t *name);

// The 8.3 name of a short entry: code page 437 to UTF-8, trailing spaces
// removed, base and extension in lower case where byte 12's flags say
// (0x08 base, 0x10 extension). False for a name that cannot be shown.
bool fat_short_name(const uint8_t *entry, std::string *out);

// Bytes in code page 437 (a label) as UTF-8, trailing spaces removed; stops
// at a zero byte.
std::string fat_oem_text(const uint8_t *bytes, size_t count);

// UTF-16 units to UTF-8; surrogate pairs become one 4-byte sequence. False
// for an unpaired surrogate or a unit of value 0.
bool fat_utf16_to_utf8(const uint16_t *units, size_t count, std::string *out);

// A FAT date and time (local time, 2-second steps) plus hundredths as the
// process's local time zone reads them.
timespec fat_time(uint16_t date, uint16_t time, unsigned hundredths);
