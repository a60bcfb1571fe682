// The walk of NTFS images for damage_map.h: the MFT found from the boot
// sector (or its backup at the volume's end, or its mirror), then every
// record of it read once, each attribute's clusters held against the ranges
// written as zeros, and the names of the files and folders they hit taken
// from their records and their folders'. ntfs-3g's ntfscluster answers the
// same question but refuses a volume whose root folder index or security
// descriptors are lost, which is what a cut most often takes. Layouts as the
// Linux-NTFS project's documentation of the on-disk format gives them.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "damage_map.h"
#include "platform/errors.h"

namespace {

// The update sequence guards every 512 bytes of a record.
constexpr uint64_t kFixupStride = 512;
constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kExtendRecord = 11;
constexpr uint64_t kFirstUserRecord = 16;
constexpr uint64_t kRecordMask = 0x0000ffffffffffffull;
constexpr uint64_t kMftBatch = 1 << 20;
// A folder deeper than this is taken for a loop of damaged records.
constexpr int kDeepestFolder = 256;

enum : uint32_t {
    kAttributeList = 0x20,
    kFileName = 0x30,
    kData = 0x80,
    kIndexAllocation = 0xa0,
    kBitmap = 0xb0,
    kEnd = 0xffffffffu,
};

// A run of an attribute: its first virtual cluster, its clusters, and where
// they lie (none for a sparse run).
struct cluster_run {
    uint64_t vcn;
    uint64_t lcn;
    uint64_t length;
    bool sparse;
};

// Decodes a mapping-pairs array (the attribute's runs). False for one that
// runs past its attribute.
bool decode_runs(const uint8_t *pairs, size_t available, uint64_t first_vcn,
                 std::vector<cluster_run> *runs) {
    runs->clear();
    uint64_t vcn = first_vcn;
    int64_t lcn = 0;
    size_t at = 0;
    while (at < available && pairs[at] != 0) {
        const unsigned length_bytes = pairs[at] & 0x0f;
        const unsigned offset_bytes = pairs[at] >> 4;
        if (length_bytes == 0 || length_bytes > 8 || offset_bytes > 8 ||
            at + 1 + length_bytes + offset_bytes > available) {
            return false;
        }
        const uint64_t length = le_field(pairs + at + 1, static_cast<int>(length_bytes));
        if (offset_bytes != 0) {
            uint64_t delta =
                le_field(pairs + at + 1 + length_bytes, static_cast<int>(offset_bytes));
            if (offset_bytes < 8 && (delta >> (8 * offset_bytes - 1)) != 0) {
                delta |= ~uint64_t{0} << (8 * offset_bytes);  // negative
            }
            lcn += static_cast<int64_t>(delta);
            if (lcn < 0) {
                return false;
            }
        }
        runs->push_back({vcn, static_cast<uint64_t>(lcn), length, offset_bytes == 0});
        vcn += length;
        at += 1 + length_bytes + offset_bytes;
    }
    return true;
}

// An attribute inside a record, as the walk reads it.
struct attribute {
    uint32_t type = 0;
    bool resident = true;
    bool named = false;
    const uint8_t *value = nullptr;  // resident
    uint32_t value_length = 0;
    uint64_t lowest_vcn = 0;   // non-resident
    uint64_t initialized = 0;  // valid where lowest_vcn is 0
    std::vector<cluster_run> runs;
};

class ntfs_volume {
  public:
    explicit ntfs_volume(const damaged_image &image) : image_(image) {}

    const damaged_image &image() const { return image_; }
    uint64_t sector = 0;
    uint64_t cluster = 0;
    uint64_t record = 0;
    uint64_t total_sectors = 0;

    // Applies the update sequence: false for no record or a torn one.
    bool fix(uint8_t *bytes) const {
        if (std::memcmp(bytes, "FILE", 4) != 0) {
            return false;
        }
        const uint64_t offset = le_field(bytes + 4, 2);
        const uint64_t count = le_field(bytes + 6, 2);
        if (count == 0 || offset + 2 * count > record || (count - 1) * kFixupStride > record) {
            return false;
        }
        const uint8_t *sequence = bytes + offset;
        for (uint64_t i = 1; i < count; ++i) {
            uint8_t *end = bytes + i * kFixupStride - 2;
            if (std::memcmp(end, sequence, 2) != 0) {
                return false;
            }
            std::memcpy(end, sequence + 2 * i, 2);
        }
        return true;
    }

    // The attributes of a fixed record; false for one that runs past it.
    bool attributes(const uint8_t *bytes, std::vector<attribute> *found) const {
        found->clear();
        uint64_t at = le_field(bytes + 20, 2);
        const uint64_t used = std::min<uint64_t>(le_field(bytes + 24, 4), record);
        while (at + 16 <= used) {
            const uint8_t *header = bytes + at;
            attribute item;
            item.type = static_cast<uint32_t>(le_field(header, 4));
            if (item.type == kEnd) {
                return true;
            }
            const uint64_t length = le_field(header + 4, 4);
            if (length < 16 || at + length > used) {
                return false;
            }
            item.resident = header[8] == 0;
            item.named = header[9] != 0;
            if (length < (item.resident ? 24u : 64u)) {
                return false;
            }
            if (item.resident) {
                const uint64_t value_length = le_field(header + 16, 4);
                const uint64_t value_offset = le_field(header + 20, 2);
                if (value_offset + value_length > length) {
                    return false;
                }
                item.value = header + value_offset;
                item.value_length = static_cast<uint32_t>(value_length);
            } else {
                item.lowest_vcn = le_field(header + 16, 8);
                item.initialized = le_field(header + 56, 8);
                const uint64_t pairs = le_field(header + 32, 2);
                if (pairs >= length ||
                    !decode_runs(header + pairs, length - pairs, item.lowest_vcn, &item.runs)) {
                    return false;
                }
            }
            found->push_back(std::move(item));
            at += length;
        }
        return true;
    }

    // Reads `bytes` bytes of a non-resident attribute's data through its
    // runs; `lost` is set where any of it lies in a range.
    bool read_runs(const std::vector<cluster_run> &runs, uint64_t bytes, std::vector<uint8_t> *out,
                   bool *lost) const {
        out->assign(bytes, 0);
        for (const cluster_run &run : runs) {
            const uint64_t from = run.vcn * cluster;
            if (from >= bytes || run.sparse) {
                continue;
            }
            const uint64_t length = std::min(run.length * cluster, bytes - from);
            *lost = *lost || image_.damaged(run.lcn * cluster, length);
            if (!image_.read(out->data() + from, length, run.lcn * cluster)) {
                return false;
            }
        }
        return true;
    }

  private:
    const damaged_image &image_;
};

// The boot sector, or where it lies in a range its backup at the volume's
// end (or at the image's last sector).
bool ntfs_boot(const damaged_image &image, uint8_t *sector) {
    const auto named = [&](uint64_t at) {
        return !image.damaged(at, 512) && image.read(sector, 512, at) &&
               std::memcmp(sector + 3, "NTFS    ", 8) == 0;
    };
    if (named(0)) {
        return true;
    }
    return image.size() >= 512 && named(image.size() - 512);
}

// What a record says of its file.
struct file_record {
    bool in_use = false;
    bool folder = false;
    uint64_t base = 0;  // the record it extends, 0 for a base record
    uint64_t parent = 0;
    std::string name;
    int name_rank = -1;  // Win32 names before POSIX before DOS ones
};

// A $FILE_NAME value (in a record, or as an index entry's key): its parent
// and its name, where it ranks above what `file` has.
void take_name(const uint8_t *value, size_t length, file_record *file) {
    if (length < 66 || 66 + 2 * static_cast<size_t>(value[64]) > length) {
        return;
    }
    static constexpr int kRank[] = {1, 3, 0, 2};  // POSIX, Win32, DOS, Win32 and DOS
    const int rank = kRank[value[65] & 3];
    if (rank > file->name_rank) {
        file->name_rank = rank;
        file->parent = le_field(value, 8) & kRecordMask;
        file->name = utf16le_to_utf8(value + 66, value[64]);
    }
}

// Where a file or folder sits, for the paths of what the ranges hit.
struct folder_place {
    uint64_t parent;
    std::string name;
    int rank;
};

// The system files by record number, as the texts name them.
const char *system_file(uint64_t number) {
    switch (number) {
        case 1:
            return "its MFT mirror ($MFTMirr)";
        case 2:
            return "its journal ($LogFile)";
        case 3:
            return "its volume record ($Volume)";
        case 4:
            return "its attribute definitions ($AttrDef)";
        case 6:
            return "its cluster bitmap ($Bitmap)";
        case 7:
            return "its boot sectors ($Boot)";
        case 9:
            return "its security descriptors ($Secure)";
        case 10:
            return "its up-case table ($UpCase)";
        case kExtendRecord:
            return "its system folder $Extend";
        default:
            return nullptr;
    }
}

enum : uint32_t { kIndexRoot = 0x90 };
// How many lost records are looked up by name at most.
constexpr size_t kLostKept = 65536;
// The largest MFT bitmap read: a bit for each of 128 Mi records.
constexpr uint64_t kLargestBitmap = 16u << 20;

class ntfs_walk {
  public:
    ntfs_walk(ntfs_volume &volume, damage_holders *holders) : volume_(volume), holders_(holders) {}

    int run(uint64_t mft_offset, uint64_t mirror_offset) {
        const damaged_image &image = volume_.image();
        std::vector<uint8_t> bytes(volume_.record);
        // Record 0 describes the MFT; its mirror keeps a copy.
        bool found = false;
        for (const uint64_t at : {mft_offset, mirror_offset}) {
            if (!image.damaged(at, volume_.record) && image.read(bytes.data(), bytes.size(), at) &&
                volume_.fix(bytes.data())) {
                found = true;
                break;
            }
        }
        std::vector<attribute> attributes;
        if (!found || !volume_.attributes(bytes.data(), &attributes)) {
            return -XQM_EILSEQ;
        }
        uint64_t mft_bytes = 0;
        for (const attribute &item : attributes) {
            if (item.type == kData && !item.named && !item.resident && item.lowest_vcn == 0) {
                mft_ = item.runs;
                mft_bytes = item.initialized;
            } else if (item.type == kBitmap && !item.named) {
                read_in_use(item);
            }
        }
        if (mft_.empty() || mft_bytes < volume_.record) {
            return -XQM_EILSEQ;
        }
        records_ = mft_bytes / volume_.record;
        find_lost();

        // Every record, in the order the MFT keeps them.
        std::vector<uint8_t> batch;
        for (const cluster_run &run : mft_) {
            if (run.sparse) {
                continue;
            }
            // A record split across two runs (clusters smaller than
            // records) is left out.
            const uint64_t start = run.vcn * volume_.cluster;
            const uint64_t first = (start + volume_.record - 1) / volume_.record;
            const uint64_t last =
                std::min(records_, (run.vcn + run.length) * volume_.cluster / volume_.record);
            for (uint64_t number = first; number < last;) {
                if (image.expired()) {
                    return -XQM_ETIMEDOUT;
                }
                const uint64_t count = std::min(last - number, kMftBatch / volume_.record);
                const uint64_t at = run.lcn * volume_.cluster + number * volume_.record - start;
                batch.resize(count * volume_.record);
                if (!image.read(batch.data(), batch.size(), at)) {
                    return -XQM_EIO;
                }
                for (uint64_t i = 0; i < count; ++i) {
                    if (!lost(number + i)) {
                        read_record(number + i, batch.data() + i * volume_.record);
                    } else if (used(number + i)) {
                        lost_record(number + i);
                    }
                }
                number += count;
            }
        }
        name_what_was_hit();
        name_what_was_lost();
        return image.expired() ? -XQM_ETIMEDOUT : 0;
    }

  private:
    // $MFT's bitmap: which records are in use (all of them where it cannot
    // be read whole).
    void read_in_use(const attribute &item) {
        if (item.resident) {
            in_use_.assign(item.value, item.value + item.value_length);
            in_use_known_ = true;
            return;
        }
        bool lost = false;
        uint64_t length = 0;
        for (const cluster_run &run : item.runs) {
            length = std::max(length, (run.vcn + run.length) * volume_.cluster);
        }
        in_use_known_ = volume_.read_runs(item.runs, std::min<uint64_t>(length, kLargestBitmap),
                                          &in_use_, &lost) &&
                        !lost;
    }

    bool used(uint64_t number) const {
        return !in_use_known_ ||
               (number / 8 < in_use_.size() && ((in_use_[number / 8] >> (number % 8)) & 1) != 0);
    }

    // The records that lie in the ranges, as spans of record numbers.
    void find_lost() {
        for (const cluster_run &run : mft_) {
            if (run.sparse) {
                continue;
            }
            const uint64_t start = run.vcn * volume_.cluster;
            for (const image_range &part : volume_.image().damaged_parts(
                     run.lcn * volume_.cluster, run.length * volume_.cluster)) {
                const uint64_t from = start + (part.offset - run.lcn * volume_.cluster);
                lost_spans_.emplace_back(from / volume_.record,
                                         (from + part.length - 1) / volume_.record);
            }
        }
        std::sort(lost_spans_.begin(), lost_spans_.end());
    }

    bool lost(uint64_t number) const {
        const auto next = std::upper_bound(
            lost_spans_.begin(), lost_spans_.end(), number,
            [](uint64_t at, const std::pair<uint64_t, uint64_t> &span) { return at < span.first; });
        return next != lost_spans_.begin() && std::prev(next)->second >= number;
    }

    void lost_record(uint64_t number) {
        if (number == kRootRecord) {
            holders_->root_folder = true;
            holders_->add_record("its root folder's record");
        } else if (const char *phrase = system_file(number); phrase != nullptr) {
            holders_->add_record(phrase);
        } else if (number >= kFirstUserRecord) {
            if (lost_records_.size() < kLostKept) {
                lost_records_.push_back(number);
            } else {
                ++lost_unlisted_;
            }
        }
    }

    void read_record(uint64_t number, uint8_t *bytes) {
        if (!volume_.fix(bytes)) {
            return;
        }
        file_record file;
        file.in_use = (le_field(bytes + 22, 2) & 1) != 0;
        file.folder = (le_field(bytes + 22, 2) & 2) != 0;
        file.base = le_field(bytes + 32, 8) & kRecordMask;
        if (!file.in_use || !volume_.attributes(bytes, &attributes_)) {
            return;
        }
        const uint64_t owner = file.base != 0 ? file.base : number;
        uint32_t index_block = 0;
        for (const attribute &item : attributes_) {
            if (item.type == kFileName && item.resident) {
                take_name(item.value, item.value_length, &file);
            }
            if (item.type == kIndexRoot && item.resident && item.value_length >= 32) {
                index_block = static_cast<uint32_t>(le_field(item.value + 8, 4));
                index_entries(number, item.value + 16, item.value_length - 16);
            }
            if (item.resident) {
                continue;
            }
            for (const cluster_run &run : item.runs) {
                if (run.sparse) {
                    continue;
                }
                for (const image_range &part : volume_.image().damaged_parts(
                         run.lcn * volume_.cluster, run.length * volume_.cluster)) {
                    // Bytes past what the data holds read as zeros anyway.
                    const uint64_t within =
                        run.vcn * volume_.cluster + (part.offset - run.lcn * volume_.cluster);
                    if (item.type == kData && item.lowest_vcn == 0 && within >= item.initialized) {
                        continue;
                    }
                    hit(owner, item.type);
                    break;
                }
            }
        }
        if (file.base == 0 && file.folder && index_block != 0) {
            for (const attribute &item : attributes_) {
                if (item.type == kIndexAllocation && !item.resident) {
                    index_blocks(number, item, index_block);
                }
            }
        }
        if (file.base == 0 && file.name_rank >= 0 &&
            (file.folder || hit_owners_.count(number) != 0)) {
            places_[number] = {file.parent, file.name, file.name_rank};
        }
    }

    // The entries of a folder's index (its header at `header`): the names of
    // the records that the ranges lost, as their folder keeps them.
    void index_entries(uint64_t folder, const uint8_t *header, size_t length) {
        if (length < 16 || lost_spans_.empty()) {
            return;
        }
        const uint64_t first = le_field(header, 4);
        const uint64_t end = std::min<uint64_t>(le_field(header + 4, 4), length);
        for (uint64_t at = first; at + 16 <= end;) {
            const uint8_t *entry = header + at;
            const uint64_t size = le_field(entry + 8, 2);
            const uint64_t key = le_field(entry + 10, 2);
            const uint64_t flags = le_field(entry + 12, 2);
            if ((flags & 2) != 0 || size < 16 || at + size > end) {
                return;
            }
            const uint64_t child = le_field(entry, 8) & kRecordMask;
            if (lost(child) && 16 + key <= size) {
                file_record named;
                take_name(entry + 16, key, &named);
                const auto known = places_.find(child);
                if (named.name_rank >= 0 &&
                    (known == places_.end() || known->second.rank < named.name_rank)) {
                    places_[child] = {folder, named.name, named.name_rank};
                }
            }
            at += size;
        }
    }

    // The index blocks ("INDX", under the same update sequence as records)
    // of a folder, each that lies outside the ranges.
    void index_blocks(uint64_t folder, const attribute &item, uint32_t block) {
        if (lost_spans_.empty() || block < kFixupStride || block > 65536 ||
            block % kFixupStride != 0) {
            return;
        }
        std::vector<uint8_t> bytes(block);
        for (const cluster_run &run : item.runs) {
            if (run.sparse) {
                continue;
            }
            const uint64_t length = run.length * volume_.cluster;
            for (uint64_t done = 0; done + block <= length; done += block) {
                const uint64_t at = run.lcn * volume_.cluster + done;
                if (volume_.image().damaged(at, block) ||
                    !volume_.image().read(bytes.data(), block, at) ||
                    std::memcmp(bytes.data(), "INDX", 4) != 0) {
                    continue;
                }
                // The fixups of an index block are those of a record.
                std::memcpy(bytes.data(), "FILE", 4);
                const uint64_t saved = volume_.record;
                volume_.record = block;
                const bool fixed = volume_.fix(bytes.data());
                volume_.record = saved;
                if (fixed) {
                    index_entries(folder, bytes.data() + 0x18, block - 0x18);
                }
            }
        }
    }

    // The record `owner` has attribute data in a range.
    void hit(uint64_t owner, uint32_t type) {
        if (owner == kRootRecord) {
            holders_->root_folder = true;
            holders_->add_record("its root folder's index");
            return;
        }
        if (owner == 0) {
            // The MFT's own data lost is said record by record.
            if (type != kData) {
                holders_->add_record("the bitmap of its MFT");
            }
            return;
        }
        if (owner < kFirstUserRecord) {
            if (const char *phrase = system_file(owner); phrase != nullptr) {
                holders_->add_record(phrase);
            }
            return;
        }
        const bool index = type == kIndexAllocation || type == kBitmap;
        if (hit_owners_.insert(owner).second || index) {
            (index ? folder_hits_ : file_hits_).push_back(owner);
        }
    }

    // The path of a record from the names of its folders: "/a/b", or
    // ".../b" where a folder on the way is unknown.
    std::string path(uint64_t number) const {
        std::string path;
        uint64_t at = number;
        for (int depth = 0; depth < kDeepestFolder && at != kRootRecord; ++depth) {
            const auto found = places_.find(at);
            if (found == places_.end()) {
                return ".../" + (path.empty() ? std::string() : path.substr(1));
            }
            path = "/" + found->second.name + path;
            at = found->second.parent;
        }
        return at == kRootRecord ? (path.empty() ? "/" : path) : ".../" + path.substr(1);
    }

    bool in_extend(uint64_t number) const {
        const auto place = places_.find(number);
        return place != places_.end() && place->second.parent == kExtendRecord;
    }

    // The name of a record read again, for one whose data an extension
    // record read after it placed in the ranges.
    void read_name_again(uint64_t number) {
        if (places_.count(number) != 0 || number >= records_) {
            return;
        }
        const uint64_t at = number * volume_.record;
        for (const cluster_run &run : mft_) {
            const uint64_t start = run.vcn * volume_.cluster;
            if (run.sparse || at < start ||
                at + volume_.record > start + run.length * volume_.cluster) {
                continue;
            }
            std::vector<uint8_t> bytes(volume_.record);
            const uint64_t offset = run.lcn * volume_.cluster + at - start;
            if (volume_.image().damaged(offset, bytes.size()) ||
                !volume_.image().read(bytes.data(), bytes.size(), offset) ||
                !volume_.fix(bytes.data()) || !volume_.attributes(bytes.data(), &attributes_)) {
                return;
            }
            file_record file;
            for (const attribute &item : attributes_) {
                if (item.type == kFileName && item.resident) {
                    take_name(item.value, item.value_length, &file);
                }
            }
            if (file.name_rank >= 0) {
                places_[number] = {file.parent, file.name, file.name_rank};
            }
            return;
        }
    }

    // Names what was hit, once each, in the order of the MFT; what sits
    // below $Extend is the system's own.
    void name_what_was_hit() {
        for (const bool folders : {false, true}) {
            for (const uint64_t owner : folders ? folder_hits_ : file_hits_) {
                read_name_again(owner);
                if (in_extend(owner)) {
                    holders_->add_record("its system file " + places_.at(owner).name);
                    continue;
                }
                (folders ? holders_->folders : holders_->files).add(owner, path(owner));
            }
        }
    }

    // The records the ranges lost, by the names their folders keep of them:
    // their files and folders are lost whole.
    void name_what_was_lost() {
        uint64_t unnamed = lost_unlisted_;
        for (const uint64_t number : lost_records_) {
            if (places_.count(number) != 0) {
                holders_->lost_files.add(number, path(number));
            } else {
                ++unnamed;
            }
        }
        if (unnamed != 0) {
            // Without the MFT's bitmap every lost record counts, used or not.
            holders_->add_record(
                (in_use_known_ ? "" : "up to ") +
                (unnamed == 1 ? std::string("1 record of its MFT whose file or folder is lost "
                                            "whole and named by no folder that still reads")
                              : std::to_string(unnamed) +
                                    " records of its MFT whose files and folders are lost whole "
                                    "and named by no folder that still reads"));
        }
    }

    ntfs_volume &volume_;
    damage_holders *holders_;
    std::vector<cluster_run> mft_;
    uint64_t records_ = 0;
    std::vector<uint8_t> in_use_;
    bool in_use_known_ = false;
    std::vector<std::pair<uint64_t, uint64_t>> lost_spans_;
    std::vector<attribute> attributes_;
    // Folders, what the ranges hit and what they lost: their names.
    std::map<uint64_t, folder_place> places_;
    std::set<uint64_t> hit_owners_;
    std::vector<uint64_t> file_hits_;
    std::vector<uint64_t> folder_hits_;
    std::vector<uint64_t> lost_records_;
    uint64_t lost_unlisted_ = 0;
};

}  // namespace

int map_ntfs_damage(const damaged_image &image, damage_holders *holders) {
    uint8_t boot[512];
    if (!ntfs_boot(image, boot)) {
        return -XQM_EILSEQ;
    }
    ntfs_volume volume(image);
    volume.sector = le_field(boot + 11, 2);
    uint64_t per_cluster = boot[13];
    if (per_cluster > 0x80) {
        per_cluster = per_cluster - 0x80 < 20 ? uint64_t{1} << (256 - per_cluster) : 0;
    }
    volume.cluster = volume.sector * per_cluster;
    const auto per_record = static_cast<int8_t>(boot[64]);
    volume.record = per_record < 0 ? (per_record > -31 ? uint64_t{1} << -per_record : 0)
                                   : static_cast<uint64_t>(per_record) * volume.cluster;
    volume.total_sectors = le_field(boot + 40, 8);
    if (volume.sector < 256 || volume.sector > 4096 || volume.cluster == 0 ||
        volume.record < kFixupStride || volume.record > 65536 ||
        volume.record % kFixupStride != 0) {
        return -XQM_EILSEQ;
    }
    // The backup boot sector, past the volume's last sector, or the image's
    // last: in no file.
    if (image.size() >= 512) {
        const uint64_t backup = std::min(volume.total_sectors * volume.sector, image.size() - 512);
        if (backup != 0 && image.damaged(backup, 512)) {
            holders->add_record("the backup of its boot sector");
        }
    }
    ntfs_walk walk(volume, holders);
    return walk.run(le_field(boot + 48, 8) * volume.cluster,
                    le_field(boot + 56, 8) * volume.cluster);
}
