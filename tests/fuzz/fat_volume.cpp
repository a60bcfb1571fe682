// Fuzz target of the FAT layer's volume reader: boot sector, allocation
// table, chain walks, directory parsing with long and short names and
// lookups over a sparse image described by the input, whose clusters an
// opened volume must hold and whose entries' numbers are their own and the
// same by listing and by lookup; and the directory parser alone over the raw
// input.
//
// Input: bytes 0-3 the image's sector count (little-endian, at most 2^17),
// then records of a 4-byte sector number followed by that sector's 512
// bytes. Sectors not listed read as zeros.
#include "fat_internal.h"

#include "platform/bytes.h"
#include "platform/errors.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

struct SparseImage {
    uint64_t size = 0;
    std::map<uint64_t, const uint8_t *> listed;
};

int sparse_read(void *context, uint8_t *out, size_t length, uint64_t offset) {
    const auto *image = static_cast<const SparseImage *>(context);
    if (offset > image->size || length > image->size - offset) {
        return -XQM_EIO;
    }
    while (length > 0) {
        const uint64_t sector = offset / 512;
        const uint64_t within = offset % 512;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, 512 - within));
        auto it = image->listed.find(sector);
        if (it != image->listed.end()) {
            std::memcpy(out, it->second + within, take);
        } else {
            std::memset(out, 0, take);
        }
        out += take;
        offset += take;
        length -= take;
    }
    return 0;
}

// Visits a directory and what it holds, a bounded number of entries deep.
// `reached`: `path` leads to this very directory (no name on the way is
// shadowed by an earlier one of the same spelling).
void visit(fat_volume *volume, const fat_entry &directory, const std::string &path, bool reached,
           int depth, int *budget) {
    std::shared_ptr<const fat_directory> contents;
    if (fat_load_directory(volume, directory, &contents) != 0) {
        return;
    }
    std::set<uint64_t> numbers;
    for (size_t i = 0; i < contents->entries.size(); ++i) {
        const fat_entry &entry = contents->entries[i];
        if (--*budget < 0) {
            return;
        }
        // Each entry has a number of its own, never the root's.
        if (entry.number == kFatRootNumber || !numbers.insert(entry.number).second) {
            __builtin_trap();
        }
        const std::string child = path + "/" + entry.name;
        fat_entry found;
        const bool found_it = fat_lookup(volume, child.c_str(), &found) == 0 && reached &&
                              contents->by_name.at(entry.name) == i;
        // A path that leads to the entry gives the number its listing gave.
        if (found_it && found.number != entry.number) {
            __builtin_trap();
        }
        if (entry.is_directory()) {
            if (depth < 4) {
                visit(volume, entry, child, found_it, depth + 1, budget);
            }
            continue;
        }
        const uint64_t cluster_size = volume->geometry.cluster_size;
        const uint64_t needed = (entry.size + cluster_size - 1) / cluster_size;
        fat_chain chain;
        const auto walk =
            static_cast<uint32_t>(std::min<uint64_t>(needed, volume->geometry.cluster_count));
        if (fat_map_chain(volume, entry.first_cluster, walk, &chain) == 0) {
            uint8_t bytes[4096];
            const size_t length = static_cast<size_t>(std::min<uint64_t>(entry.size, sizeof bytes));
            (void)fat_read_chain(volume, chain, 0, length, bytes);
            if (entry.size > sizeof bytes) {
                (void)fat_read_chain(volume, chain, entry.size - length, length, bytes);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The directory parser alone, both ways of reading cluster numbers.
    for (bool fat32 : {false, true}) {
        fat_directory directory;
        (void)fat_parse_directory(data, size, fat32, &directory);
    }
    if (size < 4) {
        return 0;
    }
    SparseImage image;
    const uint32_t sectors = bv_load_le32(data);
    if (sectors > (1u << 17)) {
        return 0;
    }
    image.size = static_cast<uint64_t>(sectors) * 512;
    for (size_t at = 4; at + 4 + 512 <= size; at += 4 + 512) {
        image.listed[bv_load_le32(data + at)] = data + at + 4;
    }
    fat_volume volume;
    if (fat_open(&volume, {&image, sparse_read, image.size}) != 0) {
        return 0;
    }
    // An open volume's clusters all lie on the image.
    const fat_geometry &g = volume.geometry;
    if (g.data_offset + uint64_t{g.cluster_count} * g.cluster_size > image.size) {
        __builtin_trap();
    }
    fat_entry root;
    (void)fat_lookup(&volume, "/", &root);
    int budget = 512;
    visit(&volume, root, "", true, 0, &budget);
    if (volume.geometry.cluster_count <= (1u << 20)) {
        (void)fat_free_clusters(&volume);
    }
    return 0;
}
