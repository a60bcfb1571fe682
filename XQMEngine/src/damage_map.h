// What the ranges of an exported image that were written as zeros held: the
// files, the folders whose entries lay there and the filesystem's own
// records, read from the image itself by the guest's own Debian tool (ext4:
// e2fsprogs' debugfs) or by a small read-only walk of its records (FAT32,
// exFAT, NTFS). The walks only read, are bounded in time and never print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A range of the image, in bytes.
struct image_range {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// How many names of each kind a report keeps; the rest are counted.
inline constexpr size_t kDamageNamesKept = 20;

// Names as the guest keeps them (not yet made printable), each kind in the
// order found and cut to kDamageNamesKept, with the count of all of them. A
// path begins with "/" (or with ".../" where a folder above it is not
// known); any other name is the walk's own words ("inode 12").
struct damage_names {
    std::vector<std::string> names;
    std::vector<uint64_t> ids;  // the guest's own numbers of those kept
    uint64_t count = 0;
    std::set<uint64_t> seen;  // the guest's own numbers of those counted

    // Counts `id` once; keeps its name while fewer than kDamageNamesKept are.
    // True when it was not counted before.
    bool add(uint64_t id, const std::string &name);
};

// What a walk found in the ranges.
struct damage_holders {
    // Files whose data lies partly in the ranges: they read as zeros there.
    damage_names files;
    // Files whose own record (an ext4 inode) lies in the ranges: lost whole.
    damage_names lost_files;
    // Folders whose entries lie in the ranges: what they held cannot be
    // reached by path.
    damage_names folders;
    // The filesystem's own records in the ranges, as noun phrases ("its
    // cluster bitmap"), once each, in the order found.
    std::vector<std::string> records;
    // The root folder's entries, or the record that finds them, lie in the
    // ranges.
    bool root_folder = false;
    // exFAT: its cluster bitmap or up-case table, which fsck.exfat does not
    // rebuild, lie in the ranges.
    bool exfat_tables = false;
    // ext4: some files are named by their inode number, being in no folder
    // that still reads.
    bool by_number = false;
    // Only the first `looked_into` bytes of the ranges were looked into (0:
    // all of them).
    uint64_t looked_into = 0;

    void add_record(const std::string &phrase);
};

// The exported image as the walks read it: its descriptor, its size, the
// ranges written as zeros (in image order, not overlapping) and the time the
// walk may take, polled with the caller's cancellation flag.
class damaged_image {
  public:
    damaged_image(int descriptor, uint64_t size, std::vector<image_range> ranges,
                  uint64_t deadline_ns, const volatile int *cancellation);

    int descriptor() const { return descriptor_; }
    uint64_t size() const { return size_; }
    const std::vector<image_range> &ranges() const { return ranges_; }
    // The ranges' whole length in bytes.
    uint64_t damaged_bytes() const;

    // Reads exactly `length` bytes at `offset`: false past the end or on a
    // read error.
    bool read(void *buffer, size_t length, uint64_t offset) const;
    // Whether any byte of [offset, offset + length) lies in a range.
    bool damaged(uint64_t offset, uint64_t length) const;
    // The bytes of [offset, offset + length) that lie in the ranges, as
    // ranges of their own.
    std::vector<image_range> damaged_parts(uint64_t offset, uint64_t length) const;
    // The time is up or the run was cancelled: the walk stops.
    bool expired() const;
    // The nanoseconds left before the deadline (0 once it has passed).
    uint64_t time_left_ns() const;
    const volatile int *cancellation() const { return cancellation_; }

  private:
    int descriptor_;
    uint64_t size_;
    std::vector<image_range> ranges_;
    uint64_t deadline_ns_;
    const volatile int *cancellation_;
};

// The walks: 0 when the image was read as that filesystem to the end (what
// they found is in `holders`), or a negative project code when it could not
// be (its records cannot be read, the time ran out).
int map_ext4_damage(const damaged_image &image, damage_holders *holders);
int map_exfat_damage(const damaged_image &image, damage_holders *holders);
int map_fat32_damage(const damaged_image &image, damage_holders *holders);
int map_ntfs_damage(const damaged_image &image, damage_holders *holders);

// A guest name made printable: UTF-8 kept, every control or format
// character and every byte that is not UTF-8 written as an escape ("\x1b",
// "\u202e"), a backslash and a double quote escaped, within double quotes.
std::string printable_guest_name(const std::string &name);

// Little-endian fields of on-disk records.
inline uint64_t le_field(const uint8_t *bytes, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// UTF-16LE code units as UTF-8, a lone surrogate as U+FFFD.
std::string utf16le_to_utf8(const uint8_t *units, size_t count);
