// A guest volume's own name, read from its structures: FAT's label (the
// root directory's label entry, as the system that last named it wrote it,
// else the boot sector's copy), exFAT's volume label entry and NTFS's
// $VOLUME_NAME attribute of the $Volume file (MFT record 3).
#include "xqm/image_volumes.h"

#include "platform/bytes.h"
#include "volume_records_internal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Directory scans read at most this much: a label sits among the first
// entries of the root directory.
constexpr size_t kScanLimit = 64 * 1024;
using volume_records::fat_root_of;
using volume_records::fat_root_place;
using volume_records::volume_reader;

// UTF-16LE units as UTF-8; false for an unpaired surrogate or a NUL.
bool utf16_to_utf8(const uint8_t *units, size_t count, std::string *out) {
    // On a false return out may already hold the characters before the bad unit, so callers must
    // go by the result and not by the text.
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        uint32_t code = bv_load_le16(units + 2 * i);
        // A high surrogate in the last position fails the i + 1 < count test and falls to the
        // branch below, which refuses it, so nothing past the units is read.
        if (code >= 0xd800 && code <= 0xdbff && i + 1 < count) {
            const uint32_t low = bv_load_le16(units + 2 * (i + 1));
            if (low < 0xdc00 || low > 0xdfff) {
                return false;
            }
            // Each surrogate carries ten bits: 0xd83d 0xde00 gives 0x10000 + (0x3d << 10) + 0x200
            // = 0x1f600, written below as f0 9f 98 80. The extra ++i skips the low half.
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            ++i;
        } else if (code == 0 || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xc0 | code >> 6));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xe0 | code >> 12));
            out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out->push_back(static_cast<char>(0xf0 | code >> 18));
            out->push_back(static_cast<char>(0x80 | (code >> 12 & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }
    return true;
}

// An 11-byte FAT label without its padding; false for none ("NO NAME") or
// for bytes outside printable ASCII, whose code page the volume does not
// record.
bool fat_label_text(const uint8_t *bytes, std::string *out) {
    std::string text(reinterpret_cast<const char *>(bytes), 11);
    // For eleven spaces find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole text
    // is erased and the empty test catches it.
    text.erase(text.find_last_not_of(' ') + 1);
    if (text.empty() || text == "NO NAME") {
        return false;
    }
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        return false;
    }
    *out = text;
    return true;
}

bool fat_label(const volume_reader &volume, std::string *out) {
    std::vector<uint8_t> boot;
    fat_root_place root;
    // The order matters: fat_root_of indexes into boot unchecked and relies on the read having
    // filled 512 bytes.
    if (!volume.read(boot, 512, 0) || !fat_root_of(boot, &root)) {
        return false;
    }
    std::vector<uint8_t> entries;
    // A failed read of the root directory does not end the search; the boot sector's copy is still
    // tried.
    if (volume.read(entries, std::min(root.length, kScanLimit), root.offset)) {
        for (size_t at = 0; at + 32 <= entries.size(); at += 32) {
            const uint8_t *entry = &entries[at];
            // A zero first byte ends the directory, while 0xe5 marks a deleted entry that is
            // skipped and the scan goes on.
            if (entry[0] == 0) {
                break;
            }
            // A label entry: the volume-label attribute alone (long-name
            // entries carry 0x0f).
            if (entry[0] != 0xe5 && (entry[11] & 0x3f) == 0x08) {
                // The first live label entry decides: if its text is refused, the boot sector's
                // copy is not consulted.
                return fat_label_text(entry, out);
            }
        }
    }
    // The boot sector's copy, behind an extended boot signature.
    const size_t signature = root.fat32 ? 66 : 38;
    return boot[signature] == 0x29 && fat_label_text(&boot[signature + 5], out);
}

bool exfat_label(const volume_reader &volume, std::string *out) {
    std::vector<uint8_t> boot;
    if (!volume.read(boot, 512, 0)) {
        return false;
    }
    const uint32_t sector_shift = boot[108];
    const uint32_t cluster_shift = boot[109];
    const uint32_t heap = bv_load_le32(&boot[88]);
    const uint32_t root_cluster = bv_load_le32(&boot[96]);
    // The sector shift is bounded first, so 25 - sector_shift cannot wrap; the sum of both shifts
    // then keeps a cluster within 32 MiB. Clusters are numbered from 2, hence the lower bound that
    // protects root_cluster - 2.
    if (sector_shift < 9 || sector_shift > 12 || cluster_shift > 25 - sector_shift ||
        root_cluster < 2) {
        return false;
    }
    // The heap is counted in sectors and the root in clusters: shifts 9 and 3, heap 2048 and root
    // cluster 5 give 1048576 + 3 * 4096 = 1060864. Widening before the shifts keeps high bits.
    const uint64_t root =
        (static_cast<uint64_t>(heap) << sector_shift) +
        (static_cast<uint64_t>(root_cluster - 2) << (sector_shift + cluster_shift));
    std::vector<uint8_t> entries;
    const size_t cluster = size_t{1} << (sector_shift + cluster_shift);
    // Only the root's first cluster is searched; the chain to later clusters is not followed.
    if (!volume.read(entries, std::min(cluster, kScanLimit), root)) {
        return false;
    }
    for (size_t at = 0; at + 32 <= entries.size(); at += 32) {
        const uint8_t *entry = &entries[at];
        if (entry[0] == 0) {
            break;
        }
        if (entry[0] == 0x83) {
            const size_t count = entry[1];
            // The 32-byte entry has room for 11 units after its two leading bytes, so a larger
            // count is refused. A count of 0 means the volume has no label.
            return count > 0 && count <= 11 && utf16_to_utf8(entry + 2, count, out);
        }
    }
    return false;
}

bool ntfs_label(const volume_reader &volume, std::string *out) {
    std::vector<uint8_t> boot;
    if (!volume.read(boot, 512, 0)) {
        return false;
    }
    volume_records::ntfs_geometry geometry;
    if (!volume_records::ntfs_geometry_of(boot, volume.volume.length, &geometry)) {
        return false;
    }
    const uint64_t cluster = geometry.cluster;
    const uint64_t record_size = geometry.record_size;
    const uint64_t mft = geometry.mft;
    std::vector<uint8_t> record;
    // With 4096-byte clusters, 1024-byte records and a table at cluster 4, record 3 starts at
    // 16384 + 3072 = 19456.
    if (!volume.read(record, static_cast<size_t>(record_size), mft * cluster + 3 * record_size) ||
        std::memcmp(record.data(), "FILE", 4) != 0) {
        return false;
    }
    // The sector tails must be restored before attributes are parsed, since a value may run across
    // one.
    if (!volume_records::ntfs_fixup(record)) {
        return false;
    }
    for (size_t at = bv_load_le16(&record[20]); at + 24 <= record.size();) {
        const uint32_t type = bv_load_le32(&record[at]);
        const uint32_t length = bv_load_le32(&record[at + 4]);
        // The minimum length of 24 guarantees that the walk advances, and the upper bound keeps
        // each attribute inside the record. The loop condition ensures size - at cannot wrap.
        if (type == 0xffffffff || length < 24 || length > record.size() - at) {
            break;
        }
        // The byte at offset 8 is zero for a resident attribute, whose value lies in the record
        // itself.
        if (type == 0x60 && record[at + 8] == 0) {
            const uint32_t value_length = bv_load_le32(&record[at + 16]);
            const uint16_t value_offset = bv_load_le16(&record[at + 20]);
            // The sum is taken in 64 bits so that a huge value length cannot wrap past the check.
            // An empty value means an unnamed volume, and an odd one cannot be whole UTF-16 units.
            if (value_length == 0 || value_length % 2 != 0 ||
                value_offset + static_cast<uint64_t>(value_length) > length) {
                return false;
            }
            return utf16_to_utf8(&record[at + value_offset], value_length / 2, out);
        }
        at += length;
    }
    return false;
}

}  // namespace

// Returns 0 with a NUL-terminated UTF-8 name in out, or -1 with out left untouched.
int bv_image_volume_label(bv_image_source source, void *context, uint64_t image_size,
                          const bv_image_volume *volume, char *out, size_t size) {
    if (volume == nullptr || volume->kind == nullptr || out == nullptr || size == 0) {
        return -1;
    }
    const volume_reader reader{source, context, image_size, *volume};
    const std::string kind = volume->kind;
    std::string label;
    const bool found = kind == "fat"     ? fat_label(reader, &label)
                       : kind == "exfat" ? exfat_label(reader, &label)
                       : kind == "ntfs"  ? ntfs_label(reader, &label)
                                         : false;
    // A name that does not fit is refused, not cut short: 11 bytes of label need a size of at
    // least 12 for the terminator.
    if (!found || label.empty() || label.size() >= size) {
        return -1;
    }
    std::memcpy(out, label.c_str(), label.size() + 1);
    return 0;
}
