// The FAT volume over a byte reader: the boot sector's checks, the
// allocation table, bounded and loop-checked chain walks, directories and
// path lookup. Layout per Microsoft's "FAT: General Overview of On-Disk
// Format" (version 1.03).
#include "fat_internal.h"

#include "platform/bytes.h"
#include "platform/errors.h"

#include <algorithm>
#include <cstring>

namespace {

// FAT32 tables are read through a direct-mapped cache of blocks this size.
constexpr uint64_t kTableBlock = 64 * 1024;
constexpr size_t kTableSlots = 16;
// Parsed directories kept at once; past either limit the cache starts over.
constexpr size_t kCachedDirectories = 4096;
constexpr size_t kCachedEntries = 200000;

// Text of an unset label in the boot sector and the root directory.
constexpr const char *kNoName = "NO NAME";

uint32_t max_cluster(const fat_volume &volume) {
    return volume.geometry.cluster_count + 1;
}

int read_bytes(const fat_volume &volume, uint8_t *buffer, size_t length, uint64_t offset) {
    const fat_reader &reader = volume.reader;
    if (offset > reader.size || length > reader.size - offset) {
        return -XQM_EIO;
    }
    return reader.read(reader.context, buffer, length, offset);
}

// The raw table value of cluster `n` (at most cluster_count + 1).
int table_value(fat_volume *volume, uint32_t n, uint32_t *value) {
    const fat_geometry &g = volume->geometry;
    if (g.type == 12) {
        const uint64_t at = n + n / 2;
        uint32_t pair = bv_load_le16(volume->table.data() + at);
        *value = (n & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
        return 0;
    }
    if (g.type == 16) {
        *value = bv_load_le16(volume->table.data() + 2 * static_cast<uint64_t>(n));
        return 0;
    }
    const uint64_t at = 4 * static_cast<uint64_t>(n);
    const uint64_t block = at / kTableBlock;
    const size_t slot = block % kTableSlots;
    if (volume->blocks.empty()) {
        volume->blocks.resize(kTableSlots * kTableBlock);
        volume->block_tags.assign(kTableSlots, -1);
    }
    uint8_t *data = volume->blocks.data() + slot * kTableBlock;
    if (volume->block_tags[slot] != static_cast<int64_t>(block)) {
        const uint64_t start = block * kTableBlock;
        const uint64_t length = std::min(kTableBlock, g.fat_bytes - start);
        volume->block_tags[slot] = -1;
        int status = read_bytes(*volume, data, length, g.fat_offset + start);
        if (status != 0) {
            return status;
        }
        volume->block_tags[slot] = static_cast<int64_t>(block);
    }
    // The top four bits are reserved.
    *value = bv_load_le32(data + at % kTableBlock) & 0x0FFFFFFF;
    return 0;
}

// The first run of `runs` that holds chain position `index`.
std::vector<fat_run>::const_iterator run_of(const std::vector<fat_run> &runs, uint64_t index) {
    auto after = std::upper_bound(runs.begin(), runs.end(), index,
                                  [](uint64_t i, const fat_run &run) { return i < run.index; });
    return after == runs.begin() ? runs.end() : after - 1;
}

// The position of the first repeated cluster in the chain from `first`
// (Brent's cycle detection: constant memory, about three times the loop's
// reach in steps), or `limit` when the chain ends or holds no repeat within
// `limit` clusters. A negative code for a failed read.
int64_t first_repeat(fat_volume *volume, uint32_t first, uint32_t limit) {
    const uint64_t bound = 4 * static_cast<uint64_t>(limit) + 8;
    uint32_t tortoise = first;
    uint32_t hare = first;
    uint64_t power = 1;
    uint64_t length = 0;
    uint64_t steps = 0;
    do {
        if (length == power) {
            tortoise = hare;
            power *= 2;
            length = 0;
        }
        uint32_t next = 0;
        int status = fat_next_cluster(volume, hare, &next);
        if (status < 0) {
            return status;
        }
        if (status != 0 || ++steps > bound) {
            return limit;
        }
        hare = next;
        ++length;
    } while (tortoise != hare);
    // A loop of `length` clusters: walk two walkers `length` apart from the
    // start until they meet at the loop's first cluster.
    tortoise = first;
    hare = first;
    for (uint64_t i = 0; i < length; ++i) {
        (void)fat_next_cluster(volume, hare, &hare);
    }
    uint64_t lead_in = 0;
    while (tortoise != hare && lead_in < bound) {
        (void)fat_next_cluster(volume, tortoise, &tortoise);
        (void)fat_next_cluster(volume, hare, &hare);
        ++lead_in;
    }
    const uint64_t repeat = lead_in + length;
    return repeat < limit ? static_cast<int64_t>(repeat) : limit;
}

// The 13 UTF-16 units of a long-name entry lie at these byte offsets.
constexpr uint8_t kLongNameUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

std::string ascii_folded(std::string name) {
    for (char &c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

// The number of entry `index` of a directory read from the fixed root or
// from `chain`: the entry's byte offset on the volume over 32. The index
// lies within the bytes read, so within the chain's valid clusters.
uint64_t entry_number(const fat_volume &volume, bool fixed_root, const fat_chain &chain,
                      uint32_t index) {
    const fat_geometry &g = volume.geometry;
    const uint64_t offset = static_cast<uint64_t>(index) * 32;
    if (fixed_root) {
        return (g.root_offset + offset) / 32;
    }
    const uint64_t position = offset / g.cluster_size;
    const auto run = run_of(chain.runs, position);
    const uint64_t cluster = run->cluster + (position - run->index);
    return (g.data_offset + (cluster - 2) * g.cluster_size + offset % g.cluster_size) / 32;
}

std::string label_text(const uint8_t *bytes) {
    std::string text = fat_oem_text(bytes, 11);
    return text == kNoName ? std::string() : text;
}

}  // namespace

int fat_parse_boot(const uint8_t *s, size_t length, uint64_t device_size, fat_geometry *out) {
    if (length < 512) {
        return -XQM_EFTYPE;
    }
    // An x86 jump over the parameter block: EB xx 90 or E9 xx xx.
    if (!(s[0] == 0xEB && s[2] == 0x90) && s[0] != 0xE9) {
        return -XQM_EFTYPE;
    }
    const uint32_t bytes_per_sector = bv_load_le16(s + 11);
    const uint32_t sectors_per_cluster = s[13];
    const uint32_t reserved = bv_load_le16(s + 14);
    const uint32_t fats = s[16];
    const uint32_t root_entries = bv_load_le16(s + 17);
    const uint32_t total16 = bv_load_le16(s + 19);
    const uint32_t fat16_size = bv_load_le16(s + 22);
    const uint64_t total = total16 != 0 ? total16 : bv_load_le32(s + 32);
    const uint64_t fat_size = fat16_size != 0 ? fat16_size : bv_load_le32(s + 36);
    if ((bytes_per_sector != 512 && bytes_per_sector != 1024 && bytes_per_sector != 2048 &&
         bytes_per_sector != 4096) ||
        sectors_per_cluster == 0 || (sectors_per_cluster & (sectors_per_cluster - 1)) != 0 ||
        reserved == 0 || fats == 0 || total == 0 || fat_size == 0) {
        return -XQM_EFTYPE;
    }
    const uint64_t root_sectors =
        (static_cast<uint64_t>(root_entries) * 32 + bytes_per_sector - 1) / bytes_per_sector;
    const uint64_t first_data = reserved + fats * fat_size + root_sectors;
    if (first_data >= total) {
        return -XQM_EFTYPE;
    }
    const uint64_t clusters = (total - first_data) / sectors_per_cluster;
    // As Linux reads a boot sector: no 16-bit FAT size makes it FAT32,
    // whatever its cluster count (mkfs.fat formats FAT32 volumes with fewer
    // than 65525 clusters when asked to); otherwise the cluster count tells
    // FAT12 from FAT16, and one too large for FAT16 is no volume.
    const int type = fat16_size == 0 ? 32 : clusters < 4085 ? 12 : 16;
    if (clusters == 0 || clusters > 0x0FFFFFF5 || (type != 32 && clusters >= 65525)) {
        return -XQM_EFTYPE;
    }
    fat_geometry g;
    g.type = type;
    g.bytes_per_sector = bytes_per_sector;
    g.cluster_size = bytes_per_sector * sectors_per_cluster;
    g.cluster_count = static_cast<uint32_t>(clusters);
    g.root_entries = root_entries;
    g.root_offset = static_cast<uint64_t>(reserved + fats * fat_size) * bytes_per_sector;
    g.data_offset = first_data * bytes_per_sector;
    uint32_t active_fat = 0;
    const uint8_t *label = nullptr;
    if (type == 32) {
        // FAT32: no fixed root, version 0.0, a root cluster on the volume.
        if (root_entries != 0 || bv_load_le16(s + 42) != 0) {
            return -XQM_EFTYPE;
        }
        g.root_cluster = bv_load_le32(s + 44);
        if (g.root_cluster < 2 || g.root_cluster > g.cluster_count + 1) {
            return -XQM_EFTYPE;
        }
        // Bit 7 of the extended flags: only the FAT numbered in bits 0-3 is
        // kept up to date.
        const uint16_t flags = bv_load_le16(s + 40);
        if ((flags & 0x80) != 0) {
            active_fat = flags & 0x0F;
            if (active_fat >= fats) {
                return -XQM_EFTYPE;
            }
        }
        if (s[66] == 0x29) {
            label = s + 71;
        }
    } else {
        if (root_entries == 0) {
            return -XQM_EFTYPE;
        }
        if (s[38] == 0x29) {
            label = s + 43;
        }
    }
    const uint64_t entry_bytes = type == 12   ? (g.cluster_count + 2) * 3 / 2 + 1
                                 : type == 16 ? (g.cluster_count + 2) * 2
                                              : (g.cluster_count + 2) * 4;
    g.fat_bytes = fat_size * bytes_per_sector;
    if (g.fat_bytes < entry_bytes) {
        return -XQM_EFTYPE;
    }
    // The table need only be as long as its entries.
    g.fat_bytes = entry_bytes;
    g.fat_offset = (reserved + active_fat * fat_size) * bytes_per_sector;
    // Every cluster must lie on the device: a volume cut short, or whose boot
    // sector claims more than its device holds, would mount and then fail
    // its reads. Sectors past the last whole cluster belong to no cluster
    // and may be missing.
    if (g.data_offset + static_cast<uint64_t>(g.cluster_count) * g.cluster_size > device_size) {
        return -XQM_EFTYPE;
    }
    if (label != nullptr) {
        g.boot_label = label_text(label);
    }
    *out = std::move(g);
    return 0;
}

int fat_open(fat_volume *volume, const fat_reader &reader) {
    volume->reader = reader;
    uint8_t sector[512];
    if (reader.size < sizeof sector) {
        return -XQM_EFTYPE;
    }
    int status = read_bytes(*volume, sector, sizeof sector, 0);
    if (status != 0) {
        return status;
    }
    status = fat_parse_boot(sector, sizeof sector, reader.size, &volume->geometry);
    if (status != 0) {
        return status;
    }
    const fat_geometry &g = volume->geometry;
    if (g.type != 32) {
        // At most 128 KiB: FAT16 has fewer than 65525 clusters.
        volume->table.resize(g.fat_bytes);
        status = read_bytes(*volume, volume->table.data(), g.fat_bytes, g.fat_offset);
    }
    return status;
}

int fat_next_cluster(fat_volume *volume, uint32_t cluster, uint32_t *next) {
    if (cluster < 2 || cluster > max_cluster(*volume)) {
        return 2;
    }
    uint32_t value = 0;
    int status = table_value(volume, cluster, &value);
    if (status != 0) {
        return status;
    }
    const int type = volume->geometry.type;
    const uint32_t end_mark = type == 12 ? 0xFF8 : type == 16 ? 0xFFF8 : 0x0FFFFFF8;
    if (value >= end_mark) {
        return 1;
    }
    // Free (0), reserved (1), bad (end mark - 1) and numbers past the last
    // cluster all break the chain.
    if (value < 2 || value > max_cluster(*volume)) {
        return 2;
    }
    *next = value;
    return 0;
}

int fat_map_chain(fat_volume *volume, uint32_t first, uint32_t needed, fat_chain *out) {
    out->runs.clear();
    out->valid = 0;
    out->damaged = false;
    if (needed == 0) {
        return 0;
    }
    if (first < 2 || first > max_cluster(*volume)) {
        out->damaged = true;
        return 0;
    }
    // A repeated cluster makes the chain go round for ever: find the first
    // one before walking, so that the runs never hold more than the distinct
    // clusters of the chain.
    int64_t repeat = first_repeat(volume, first, needed);
    if (repeat < 0) {
        return static_cast<int>(repeat);
    }
    const uint32_t reach = static_cast<uint32_t>(repeat);
    uint32_t cluster = first;
    for (uint32_t i = 0;; ++i) {
        if (!out->runs.empty() && out->runs.back().cluster + out->runs.back().length == cluster) {
            ++out->runs.back().length;
        } else {
            out->runs.push_back({i, cluster, 1});
        }
        out->valid = i + 1;
        if (out->valid == reach) {
            out->damaged = reach < needed;
            return 0;
        }
        int status = fat_next_cluster(volume, cluster, &cluster);
        if (status < 0) {
            return status;
        }
        if (status == 1) {
            return 0;
        }
        if (status == 2) {
            out->damaged = true;
            return 0;
        }
    }
}

int fat_read_chain(fat_volume *volume, const fat_chain &chain, uint64_t offset, size_t length,
                   uint8_t *out) {
    const fat_geometry &g = volume->geometry;
    const uint64_t cluster_size = g.cluster_size;
    while (length > 0) {
        const uint64_t index = offset / cluster_size;
        if (index >= chain.valid) {
            return -XQM_EIO;
        }
        auto run = run_of(chain.runs, index);
        if (run == chain.runs.end()) {
            return -XQM_EIO;
        }
        const uint64_t within = offset - static_cast<uint64_t>(run->index) * cluster_size;
        const uint64_t reach = static_cast<uint64_t>(run->length) * cluster_size - within;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, reach));
        const uint64_t where =
            g.data_offset + static_cast<uint64_t>(run->cluster - 2) * cluster_size + within;
        int status = read_bytes(*volume, out, take, where);
        if (status != 0) {
            return status;
        }
        out += take;
        offset += take;
        length -= take;
    }
    return 0;
}

int fat_parse_directory(const uint8_t *bytes, size_t length, bool fat32, fat_directory *out) {
    // The long name being gathered: slots arrive last first, each with the
    // checksum of the short entry they belong to.
    uint16_t units[20 * 13];
    bool gathering = false;
    uint32_t slots = 0;
    uint32_t expected = 0;
    uint8_t checksum = 0;
    for (size_t at = 0; at + 32 <= length; at += 32) {
        const uint8_t *e = bytes + at;
        if (e[0] == 0x00) {
            break;  // no entry follows
        }
        if (e[0] == 0xE5) {
            gathering = false;
            continue;
        }
        const uint8_t attributes = e[11];
        if ((attributes & 0x3F) == kFatAttrLongName) {
            const uint32_t slot = e[0] & 0x1F;
            if ((e[0] & 0x40) != 0) {
                gathering = slot >= 1 && slot <= 20;
                slots = slot;
                checksum = e[13];
                std::fill(std::begin(units), std::end(units), 0xFFFF);
            } else if (!gathering || slot == 0 || slot + 1 != expected || e[13] != checksum) {
                gathering = false;
            }
            if (gathering) {
                expected = slot;
                for (size_t k = 0; k < 13; ++k) {
                    units[(slot - 1) * 13 + k] = bv_load_le16(e + kLongNameUnits[k]);
                }
            }
            continue;
        }
        const bool long_name = gathering && expected == 1 && checksum == fat_short_checksum(e);
        gathering = false;
        if ((attributes & kFatAttrVolume) != 0) {
            if ((attributes & kFatAttrDirectory) == 0 && !out->has_label) {
                out->label = label_text(e);
                out->has_label = true;
            }
            continue;
        }
        fat_entry entry;
        bool named = false;
        if (long_name) {
            size_t count = 0;
            while (count < slots * 13 && units[count] != 0) {
                ++count;
            }
            named = count > 0 && fat_utf16_to_utf8(units, count, &entry.name) &&
                    entry.name.find('/') == std::string::npos && entry.name != "." &&
                    entry.name != "..";
        }
        if (!named) {
            if (!fat_short_name(e, &entry.name) || entry.name == "." || entry.name == "..") {
                continue;
            }
        }
        entry.attributes = attributes;
        entry.index = static_cast<uint32_t>(at / 32);
        entry.first_cluster = bv_load_le16(e + 26);
        if (fat32) {
            entry.first_cluster |= static_cast<uint32_t>(bv_load_le16(e + 20)) << 16;
        }
        entry.size = entry.is_directory() ? 0 : bv_load_le32(e + 28);
        entry.modified = fat_time(bv_load_le16(e + 24), bv_load_le16(e + 22), 0);
        const uint16_t created = bv_load_le16(e + 16);
        entry.created =
            created != 0 ? fat_time(created, bv_load_le16(e + 14), e[13]) : entry.modified;
        const uint16_t accessed = bv_load_le16(e + 18);
        entry.accessed = accessed != 0 ? fat_time(accessed, 0, 0) : entry.modified;
        if (entry.is_directory()) {
            ++out->subdirectories;
        }
        out->entries.push_back(std::move(entry));
    }
    return 0;
}

int fat_load_directory(fat_volume *volume, const fat_entry &directory,
                       std::shared_ptr<const fat_directory> *out) {
    if (!directory.is_directory()) {
        return -XQM_ENOTDIR;
    }
    const fat_geometry &g = volume->geometry;
    const bool fixed_root = directory.root && g.type != 32;
    const uint32_t key =
        directory.root ? (fixed_root ? 0 : g.root_cluster) : directory.first_cluster;
    // Cluster 0 names the fixed root; a subdirectory without clusters is
    // damaged.
    if (key == 0 && !fixed_root) {
        return -XQM_EIO;
    }
    auto found = volume->directories.find(key);
    if (found != volume->directories.end()) {
        *out = found->second;
        return 0;
    }
    std::vector<uint8_t> bytes;
    fat_chain chain;
    int status = 0;
    if (fixed_root) {
        bytes.resize(static_cast<size_t>(g.root_entries) * 32);
        status = read_bytes(*volume, bytes.data(), bytes.size(), g.root_offset);
    } else {
        const uint32_t limit =
            static_cast<uint32_t>((kFatDirectoryLimit + g.cluster_size - 1) / g.cluster_size);
        status = fat_map_chain(volume, key, limit, &chain);
        if (status == 0 && chain.damaged) {
            status = -XQM_EIO;
        }
        if (status == 0) {
            bytes.resize(std::min<uint64_t>(static_cast<uint64_t>(chain.valid) * g.cluster_size,
                                            kFatDirectoryLimit));
            status = fat_read_chain(volume, chain, 0, bytes.size(), bytes.data());
        }
    }
    if (status != 0) {
        return status;
    }
    auto parsed = std::make_shared<fat_directory>();
    status = fat_parse_directory(bytes.data(), bytes.size(), g.type == 32, parsed.get());
    if (status != 0) {
        return status;
    }
    parsed->bytes = bytes.size();
    for (fat_entry &entry : parsed->entries) {
        entry.number = entry_number(*volume, fixed_root, chain, entry.index);
    }
    for (size_t i = 0; i < parsed->entries.size(); ++i) {
        parsed->by_name.emplace(parsed->entries[i].name, i);
        parsed->by_folded_name.emplace(ascii_folded(parsed->entries[i].name), i);
    }
    if (volume->directories.size() >= kCachedDirectories ||
        volume->cached_entries + parsed->entries.size() > kCachedEntries) {
        volume->directories.clear();
        volume->cached_entries = 0;
    }
    volume->cached_entries += parsed->entries.size();
    volume->directories.emplace(key, parsed);
    *out = std::move(parsed);
    return 0;
}

int fat_lookup(fat_volume *volume, const char *path, fat_entry *out) {
    if (path == nullptr || path[0] != '/') {
        return -XQM_EINVAL;
    }
    fat_entry current;
    current.root = true;
    current.attributes = kFatAttrDirectory;
    current.number = kFatRootNumber;
    // The first clusters of the folders walked through, the root's first
    // (by both the numbers that name it). A folder entry that leads back to
    // one of them is damage (a bit flip that turned "." into a name, say),
    // and serving it would make the tree endless: find and cp would follow
    // it level after level.
    std::vector<uint32_t> walked = {0};
    if (volume->geometry.type == 32) {
        walked.push_back(volume->geometry.root_cluster);
    }
    const char *at = path;
    while (*at != '\0') {
        while (*at == '/') {
            ++at;
        }
        if (*at == '\0') {
            break;
        }
        const char *end = std::strchr(at, '/');
        const std::string name(at,
                               end == nullptr ? std::strlen(at) : static_cast<size_t>(end - at));
        at += name.size();
        std::shared_ptr<const fat_directory> directory;
        int status = fat_load_directory(volume, current, &directory);
        if (status != 0) {
            return status;
        }
        // FAT names ignore case; the exact spelling wins where two differ
        // only in case (possible only on a damaged volume).
        auto found = directory->by_name.find(name);
        if (found == directory->by_name.end()) {
            found = directory->by_folded_name.find(ascii_folded(name));
            if (found == directory->by_folded_name.end()) {
                return -XQM_ENOENT;
            }
        }
        const fat_entry *match = &directory->entries[found->second];
        if (match->is_directory()) {
            if (std::find(walked.begin(), walked.end(), match->first_cluster) != walked.end()) {
                return -XQM_EIO;
            }
            walked.push_back(match->first_cluster);
        }
        current = *match;
    }
    *out = std::move(current);
    return 0;
}

int64_t fat_free_clusters(fat_volume *volume) {
    if (volume->free_clusters >= 0) {
        return volume->free_clusters;
    }
    int64_t count = 0;
    for (uint32_t n = 2; n <= max_cluster(*volume); ++n) {
        uint32_t value = 0;
        int status = table_value(volume, n, &value);
        if (status != 0) {
            return status;
        }
        count += value == 0 ? 1 : 0;
    }
    volume->free_clusters = count;
    return count;
}
