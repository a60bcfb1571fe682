// The walks of FAT32 and exFAT images for damage_map.h: from the boot sector
// (or its backup) down every folder, each file's clusters followed through
// the FAT (or taken as one run where exFAT records no chain) and held against
// the ranges written as zeros, byte by byte up to what the file holds.
// Layouts as Microsoft's FAT32 and exFAT specifications give them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "damage_map.h"
#include "platform/errors.h"

namespace {

constexpr uint64_t kEntry = 32;
// A folder deeper than this is taken for a loop of damaged records.
constexpr size_t kDeepestFolder = 256;
// How many FAT bytes are read at once.
constexpr uint64_t kFatWindow = 65536;

// One piece of an item's data: where it lies in the item and in the image.
struct data_run {
    uint64_t item_offset;
    uint64_t image_offset;
    uint64_t length;
};

// The geometry of a FAT32 or exFAT volume and its FAT, read lazily.
class fat_volume {
  public:
    explicit fat_volume(const damaged_image &image) : image_(image) {}

    const damaged_image &image() const { return image_; }
    bool exfat = false;
    uint64_t cluster_bytes = 0;
    uint64_t heap = 0;  // where cluster 2 begins
    uint32_t clusters = 0;
    uint64_t fat_offset = 0;
    uint64_t fat_bytes = 0;  // of one copy
    uint32_t fat_copies = 0;

    uint64_t cluster_offset(uint32_t cluster) const {
        return heap + (static_cast<uint64_t>(cluster) - 2) * cluster_bytes;
    }
    bool in_volume(uint32_t cluster) const {
        return cluster >= 2 && cluster - 2 < clusters && cluster_offset(cluster) < image_.size();
    }

    // The FAT entry of `cluster` from the first copy whose entry lies
    // outside the ranges: false when every copy's does, or none reads.
    bool entry(uint32_t cluster, uint32_t *value) {
        const uint64_t at = static_cast<uint64_t>(cluster) * 4;
        if (at + 4 > fat_bytes) {
            return false;
        }
        for (uint32_t copy = 0; copy < fat_copies; ++copy) {
            const uint64_t offset = fat_offset + copy * fat_bytes + at;
            if (offset + 4 > image_.size() || image_.damaged(offset, 4)) {
                continue;
            }
            if (offset < window_at_ || offset + 4 > window_at_ + window_.size()) {
                window_at_ = offset - offset % kFatWindow;
                window_.assign(std::min<uint64_t>(kFatWindow, image_.size() - window_at_), 0);
                if (offset + 4 > window_at_ + window_.size() ||
                    !image_.read(window_.data(), window_.size(), window_at_)) {
                    window_.clear();
                    window_at_ = UINT64_MAX;
                    continue;
                }
            }
            *value = static_cast<uint32_t>(le_field(window_.data() + (offset - window_at_), 4));
            return true;
        }
        return false;
    }

    // The end of a chain, and a cluster marked bad.
    bool chain_end(uint32_t value) const {
        return exfat ? value == 0xffffffffu : (value & 0x0fffffffu) >= 0x0ffffff8u;
    }

    // The runs of an item's data from `first`: `contiguous` clusters for
    // `bytes`, or its chain through the FAT, to `bytes` when `sized`, else to
    // the chain's end. False when the chain cannot be followed to there: an
    // entry in a range, a free, bad or outside cluster, a loop, the time up.
    bool runs(uint32_t first, uint64_t bytes, bool sized, bool contiguous,
              std::vector<data_run> *runs) {
        runs->clear();
        if (sized && bytes == 0) {
            return true;
        }
        if (!in_volume(first)) {
            return false;
        }
        if (contiguous) {
            if (bytes > static_cast<uint64_t>(clusters) * cluster_bytes) {
                return false;
            }
            const uint64_t length = (bytes + cluster_bytes - 1) / cluster_bytes * cluster_bytes;
            if (cluster_offset(first) + length > heap + clusters * cluster_bytes) {
                return false;
            }
            runs->push_back({0, cluster_offset(first), length});
            return true;
        }
        uint64_t item_offset = 0;
        uint32_t cluster = first;
        for (uint64_t step = 0;; ++step) {
            if (step > clusters || (step % 65536 == 65535 && image_.expired())) {
                return false;
            }
            const uint64_t at = cluster_offset(cluster);
            if (!runs->empty() && runs->back().image_offset + runs->back().length == at) {
                runs->back().length += cluster_bytes;
            } else {
                runs->push_back({item_offset, at, cluster_bytes});
            }
            item_offset += cluster_bytes;
            if (sized && item_offset >= bytes) {
                return true;
            }
            uint32_t next = 0;
            if (!entry(cluster, &next)) {
                return false;
            }
            if (!exfat) {
                next &= 0x0fffffffu;
            }
            if (chain_end(next)) {
                return !sized;
            }
            if (!in_volume(next)) {
                return false;
            }
            cluster = next;
        }
    }

  private:
    const damaged_image &image_;
    std::vector<uint8_t> window_;
    uint64_t window_at_ = UINT64_MAX;
};

// Whether any of the first `bytes` of an item's data lies in a range.
bool data_damaged(const damaged_image &image, const std::vector<data_run> &runs, uint64_t bytes) {
    for (const data_run &run : runs) {
        if (run.item_offset >= bytes) {
            break;
        }
        if (image.damaged(run.image_offset, std::min(run.length, bytes - run.item_offset))) {
            return true;
        }
    }
    return false;
}

// What a folder's walk found in it.
struct folder_item {
    std::string path;
    uint32_t first = 0;
    uint64_t size = 0;   // what it holds, in bytes (folders: 0 when unknown)
    uint64_t valid = 0;  // of which data was written (exFAT's valid data length)
    bool contiguous = false;
    bool folder = false;
};

// Reads a folder's entries in order, 32 bytes at a time, until `entry`
// answers false or the data ends. An entry that lies in a range, or past the
// image's end, is handed over as null: the folder's entries from there on
// are lost. False when the time is up.
bool folder_entries(const damaged_image &image, const std::vector<data_run> &runs,
                    const std::function<bool(const uint8_t *)> &entry) {
    std::vector<uint8_t> piece;
    for (const data_run &run : runs) {
        for (uint64_t done = 0; done < run.length; done += piece.size()) {
            if (image.expired()) {
                return false;
            }
            piece.assign(std::min<uint64_t>(kFatWindow, run.length - done), 0);
            if (!image.read(piece.data(), piece.size(), run.image_offset + done)) {
                (void)entry(nullptr);
                return true;
            }
            for (uint64_t at = 0; at + kEntry <= piece.size(); at += kEntry) {
                const bool lost = image.damaged(run.image_offset + done + at, kEntry);
                if (!entry(lost ? nullptr : piece.data() + at)) {
                    return true;
                }
            }
        }
    }
    return true;
}

std::string child_path(const std::string &folder, const std::string &name) {
    return (folder == "/" ? "" : folder) + "/" + name;
}

// The walk both filesystems share: every folder from the root down, each
// entry handed to `parse`, which adds the items it finds.
class fat_walk {
  public:
    fat_walk(fat_volume &volume, damage_holders *holders) : volume_(volume), holders_(holders) {}

    using parser = std::function<bool(const folder_item &, const uint8_t *, bool *ended,
                                      std::vector<folder_item> *)>;

    // `begin` is called before each folder's first entry.
    int run(uint32_t root, const std::function<void()> &begin, const parser &parse) {
        std::vector<std::pair<folder_item, size_t>> pending{{{"/", root, 0, 0, false, true}, 0}};
        std::set<uint32_t> folders_seen;
        std::vector<data_run> runs;
        uint64_t next_id = 0;
        while (!pending.empty()) {
            if (volume_.image().expired()) {
                return -XQM_ETIMEDOUT;
            }
            const folder_item item = pending.back().first;
            const size_t depth = pending.back().second;
            pending.pop_back();
            const uint64_t id = next_id++;
            const bool root_folder = depth == 0;
            const bool followed = volume_.runs(
                item.first, item.size, item.size != 0 || !item.folder, item.contiguous, &runs);
            if (!item.folder) {
                if (!followed || data_damaged(volume_.image(), runs, item.valid)) {
                    holders_->files.add(id, item.path);
                }
                continue;
            }
            if (!folders_seen.insert(item.first).second || depth > kDeepestFolder) {
                continue;
            }
            bool lost = !followed;
            std::vector<folder_item> found;
            bool ended = false;
            begin();
            const bool read = folder_entries(volume_.image(), runs, [&](const uint8_t *entry) {
                if (entry == nullptr) {
                    lost = true;
                    return false;
                }
                return parse(item, entry, &ended, &found) && !ended;
            });
            if (!read) {
                return -XQM_ETIMEDOUT;
            }
            if (lost) {
                if (root_folder) {
                    holders_->root_folder = true;
                    holders_->add_record("its root folder");
                } else {
                    holders_->folders.add(id, item.path);
                }
            }
            for (auto child = found.rbegin(); child != found.rend(); ++child) {
                pending.emplace_back(*child, depth + 1);
            }
        }
        return 0;
    }

  private:
    fat_volume &volume_;
    damage_holders *holders_;
};

// The records before the data: `phrase` for the part of [offset, offset +
// length) of the image, when a range lies in it.
void record_in(const damaged_image &image, damage_holders *holders, uint64_t offset,
               uint64_t length, const char *phrase) {
    if (length != 0 && image.damaged(offset, length)) {
        holders->add_record(phrase);
    }
}

void fat_records(const fat_volume &volume, damage_holders *holders) {
    for (uint32_t copy = 0; copy < volume.fat_copies; ++copy) {
        record_in(volume.image(), holders, volume.fat_offset + copy * volume.fat_bytes,
                  volume.fat_bytes,
                  volume.fat_copies == 1 ? "its FAT"
                  : copy == 0            ? "the first copy of its FAT"
                                         : "the second copy of its FAT");
    }
}

bool power_of_two(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// ---- exFAT ----

// The boot sector, or where it lies in a range its backup at sector 12.
bool exfat_boot(const damaged_image &image, uint8_t *sector) {
    for (const uint64_t at : {uint64_t{0}, 12 * uint64_t{512}, 12 * uint64_t{4096}}) {
        if (!image.damaged(at, 512) && image.read(sector, 512, at) &&
            std::memcmp(sector + 3, "EXFAT   ", 8) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int map_exfat_damage(const damaged_image &image, damage_holders *holders) {
    uint8_t boot[512];
    if (!exfat_boot(image, boot)) {
        return -XQM_EILSEQ;
    }
    const unsigned sector_shift = boot[108];
    const unsigned cluster_shift = boot[109];
    if (sector_shift < 9 || sector_shift > 12 || cluster_shift > 25 - sector_shift ||
        boot[110] < 1 || boot[110] > 2) {
        return -XQM_EILSEQ;
    }
    const uint64_t sector = uint64_t{1} << sector_shift;
    fat_volume volume(image);
    volume.exfat = true;
    volume.cluster_bytes = sector << cluster_shift;
    volume.fat_offset = le_field(boot + 80, 4) * sector;
    volume.fat_bytes = le_field(boot + 84, 4) * sector;
    volume.fat_copies = boot[110];
    volume.heap = le_field(boot + 88, 4) * sector;
    volume.clusters = static_cast<uint32_t>(le_field(boot + 92, 4));
    const auto root = static_cast<uint32_t>(le_field(boot + 96, 4));
    if (volume.fat_bytes == 0 || volume.heap < volume.fat_offset + volume.fat_bytes ||
        !volume.in_volume(root)) {
        return -XQM_EILSEQ;
    }
    // The main boot region and its backup: 12 sectors each.
    record_in(image, holders, 0, 12 * sector, "its boot region");
    record_in(image, holders, 12 * sector, 12 * sector, "the backup of its boot region");
    fat_records(volume, holders);

    fat_walk walk(volume, holders);
    // The entry set being read: its file entry's fields, the secondary
    // entries still to come, and the name so far.
    struct entry_set {
        unsigned remaining = 0;
        bool folder = false;
        unsigned name_length = 0;
        std::string name_units;  // UTF-16LE
        folder_item item;
    } set;
    const auto parse = [&](const folder_item &folder, const uint8_t *entry, bool *ended,
                           std::vector<folder_item> *found) {
        const uint8_t type = entry[0];
        if (type == 0x00) {
            *ended = true;
            return true;
        }
        if (set.remaining > 0 && type >= 0xc0) {
            --set.remaining;
            if (type == 0xc0) {
                set.item.contiguous = (entry[1] & 0x02) != 0;
                set.name_length = entry[3];
                set.item.valid = le_field(entry + 8, 8);
                set.item.first = static_cast<uint32_t>(le_field(entry + 20, 4));
                set.item.size = le_field(entry + 24, 8);
            } else if (type == 0xc1) {
                set.name_units.append(reinterpret_cast<const char *>(entry + 2), 30);
            }
            if (set.remaining == 0) {
                const size_t units = std::min<size_t>(set.name_length, set.name_units.size() / 2);
                set.item.path = child_path(
                    folder.path,
                    utf16le_to_utf8(reinterpret_cast<const uint8_t *>(set.name_units.data()),
                                    units));
                set.item.folder = set.folder;
                if (set.folder) {
                    set.item.valid = set.item.size;
                }
                found->push_back(set.item);
            }
            return true;
        }
        set.remaining = 0;
        if (type == 0x85) {
            set = entry_set{};
            set.remaining = entry[1];
            set.folder = (le_field(entry + 4, 2) & 0x10) != 0;
            return true;
        }
        if ((type == 0x81 || type == 0x82) && folder.path == "/") {
            // The cluster bitmap and the up-case table: one run each.
            const auto first = static_cast<uint32_t>(le_field(entry + 20, 4));
            const uint64_t length = le_field(entry + 24, 8);
            if (volume.in_volume(first) &&
                image.damaged(volume.cluster_offset(first),
                              std::min(length, image.size() - volume.cluster_offset(first)))) {
                holders->exfat_tables = true;
                holders->add_record(type == 0x81 ? "its cluster bitmap" : "its up-case table");
            }
        }
        return true;
    };
    return walk.run(
        root, [&] { set = entry_set{}; }, parse);
}

namespace {

// ---- FAT32 ----

// The boot sector, or where it lies in a range its backup at sector 6.
bool fat32_boot(const damaged_image &image, uint8_t *sector) {
    for (const uint64_t at : {uint64_t{0}, 6 * uint64_t{512}}) {
        if (!image.damaged(at, 512) && image.read(sector, 512, at) &&
            std::memcmp(sector + 82, "FAT32   ", 8) == 0) {
            return true;
        }
    }
    return false;
}

uint8_t short_name_checksum(const uint8_t *name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    }
    return sum;
}

// An 8.3 name, lower-cased where its case flags (byte 12) say so.
std::string short_name(const uint8_t *entry) {
    std::string base(reinterpret_cast<const char *>(entry), 8);
    std::string extension(reinterpret_cast<const char *>(entry + 8), 3);
    if (static_cast<uint8_t>(base[0]) == 0x05) {
        base[0] = static_cast<char>(0xe5);
    }
    base.erase(base.find_last_not_of(' ') + 1);
    extension.erase(extension.find_last_not_of(' ') + 1);
    const auto lower = [](std::string &part) {
        for (char &c : part) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
    };
    if ((entry[12] & 0x08) != 0) {
        lower(base);
    }
    if ((entry[12] & 0x10) != 0) {
        lower(extension);
    }
    return extension.empty() ? base : base + "." + extension;
}

}  // namespace

int map_fat32_damage(const damaged_image &image, damage_holders *holders) {
    uint8_t boot[512];
    if (!fat32_boot(image, boot)) {
        return -XQM_EILSEQ;
    }
    const uint64_t sector = le_field(boot + 11, 2);
    const uint64_t per_cluster = boot[13];
    const uint64_t reserved = le_field(boot + 14, 2);
    const uint64_t copies = boot[16];
    uint64_t total = le_field(boot + 32, 4);
    if (total == 0) {
        total = le_field(boot + 19, 2);
    }
    const uint64_t fat_sectors = le_field(boot + 36, 4);
    if (sector < 512 || sector > 4096 || !power_of_two(sector) || !power_of_two(per_cluster) ||
        reserved == 0 || copies == 0 || copies > 4 || fat_sectors == 0) {
        return -XQM_EILSEQ;
    }
    fat_volume volume(image);
    volume.cluster_bytes = sector * per_cluster;
    volume.fat_offset = reserved * sector;
    volume.fat_bytes = fat_sectors * sector;
    volume.fat_copies = static_cast<uint32_t>(copies);
    volume.heap = volume.fat_offset + copies * volume.fat_bytes;
    if (total * sector <= volume.heap) {
        return -XQM_EILSEQ;
    }
    volume.clusters = static_cast<uint32_t>(
        std::min<uint64_t>((total * sector - volume.heap) / volume.cluster_bytes, 0x0ffffff5u));
    const auto root = static_cast<uint32_t>(le_field(boot + 44, 4));
    if (!volume.in_volume(root)) {
        return -XQM_EILSEQ;
    }
    record_in(image, holders, 0, sector, "its boot sector");
    const uint64_t info = le_field(boot + 48, 2);
    const uint64_t backup = le_field(boot + 50, 2);
    if (info != 0 && info < reserved) {
        record_in(image, holders, info * sector, sector, "its FSInfo sector");
    }
    if (backup != 0 && backup < reserved) {
        record_in(image, holders, backup * sector, sector, "the backup of its boot sector");
    }
    fat_records(volume, holders);

    fat_walk walk(volume, holders);
    // The long name being gathered for the short entry that follows it.
    struct long_name {
        std::string units;  // UTF-16LE, in order
        int checksum = -1;
    } pending;
    const auto parse = [&](const folder_item &folder, const uint8_t *entry, bool *ended,
                           std::vector<folder_item> *found) {
        if (entry[0] == 0x00) {
            *ended = true;
            return true;
        }
        const uint8_t attributes = entry[11];
        if (entry[0] == 0xe5) {
            pending = long_name{};
            return true;
        }
        if ((attributes & 0x3f) == 0x0f) {
            // Long-name pieces come last first, 13 units each.
            std::string units;
            units.append(reinterpret_cast<const char *>(entry + 1), 10);
            units.append(reinterpret_cast<const char *>(entry + 14), 12);
            units.append(reinterpret_cast<const char *>(entry + 28), 4);
            if ((entry[0] & 0x40) != 0) {
                pending = long_name{};
            }
            pending.units.insert(0, units);
            pending.checksum = entry[13];
            return true;
        }
        std::string name;
        if (pending.checksum == short_name_checksum(entry)) {
            size_t units = 0;
            const auto *data = reinterpret_cast<const uint8_t *>(pending.units.data());
            while (units * 2 + 1 < pending.units.size() && le_field(data + units * 2, 2) != 0) {
                ++units;
            }
            name = utf16le_to_utf8(data, units);
        }
        pending = long_name{};
        if ((attributes & 0x08) != 0 || entry[0] == '.') {
            return true;  // the volume label, "." and ".."
        }
        if (name.empty()) {
            name = short_name(entry);
        }
        folder_item item;
        item.path = child_path(folder.path, name);
        item.first = static_cast<uint32_t>(le_field(entry + 20, 2) << 16 | le_field(entry + 26, 2));
        item.folder = (attributes & 0x10) != 0;
        item.size = item.folder ? 0 : le_field(entry + 28, 4);
        item.valid = item.size;
        if (item.folder && item.first == 0) {
            return true;
        }
        found->push_back(item);
        return true;
    };
    return walk.run(
        root, [&] { pending = long_name{}; }, parse);
}
