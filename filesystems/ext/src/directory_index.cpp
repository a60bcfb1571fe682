// Indexes of directory names. libext2fs finds a name, room for a new one, and
// an entry to remove by reading every block of the directory in turn, so in a
// folder of 100,000 names each look-up, creation and removal read the whole
// folder. Here the first look-up in a directory reads its blocks once, in
// runs, and keeps every name with its inode and the block that holds it, and
// how long a record each block can still take. The process is the volume's
// only writer and every change of a directory's entries comes through here,
// so what is kept stays what the volume holds; a new name goes into the first
// block with room for it and a removed one is taken out of its own block, as
// libext2fs would do after its scan.
//
// Directories with a hashed index of their own (made by Linux) have their
// names kept all the same, but libext2fs places and removes their entries:
// it keeps their index right, and may move entries between blocks on the
// way. The kept names are plaintext of the volume: wiped when dropped. The
// indexes share a budget; the least recently used go first, and a directory
// too large for the whole budget is left to libext2fs.
#include "ext_directory_index.h"

#include "ext_internal.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

namespace {

// The blocks read here in runs skip libext2fs's byte swapping of directory
// blocks, which only big-endian hosts need.
static_assert(std::endian::native == std::endian::little);

constexpr size_t kBudget = 32u << 20;
// What a kept name costs beside its bytes: the map's node with its string,
// and the bucket.
constexpr size_t kNameCost = 88;
constexpr blk64_t kRunBlocks = 64;

struct Place {
    ext2_ino_t ino;
    uint32_t block;  // the directory's logical block that holds the entry
};

struct Index {
    std::unordered_map<std::string, Place> names;
    // For each logical block of the directory, the longest record a new
    // entry can take in it (0 for none, or a hole).
    std::vector<uint32_t> room;
    bool hashed = false;  // libext2fs places and removes the entries
    size_t cost = 0;
    std::list<ext2_ino_t>::iterator recent;
};

struct Indexes {
    std::unordered_map<ext2_ino_t, Index> directories;
    std::list<ext2_ino_t> recent;  // most recently used first
    size_t cost = 0;
    // Directories larger than the whole budget, with the size they had:
    // not read again until they change.
    std::unordered_map<ext2_ino_t, uint64_t> too_large;
};

Indexes &indexes() {
    static Indexes kept;
    return kept;
}

ext2_filsys filesystem() {
    return ext_volume().filesystem;
}

// A block's worth of memory for directory blocks, wiped when it goes.
class BlockBuffer {
  public:
    explicit BlockBuffer(size_t blocks) : bytes_(blocks * filesystem()->blocksize) {}
    ~BlockBuffer() { explicit_bzero(bytes_.data(), bytes_.size()); }
    BlockBuffer(const BlockBuffer &) = delete;
    BlockBuffer &operator=(const BlockBuffer &) = delete;
    char *data(size_t block = 0) { return bytes_.data() + block * filesystem()->blocksize; }

  private:
    std::vector<char> bytes_;
};

size_t name_cost(const std::string &name) {
    return kNameCost + name.size();
}

void drop_names(Index &index) {
    while (!index.names.empty()) {
        auto node = index.names.extract(index.names.begin());
        explicit_bzero(node.key().data(), node.key().size());
    }
}

void drop(ext2_ino_t dir) {
    Indexes &kept = indexes();
    auto found = kept.directories.find(dir);
    if (found == kept.directories.end()) {
        return;
    }
    drop_names(found->second);
    kept.cost -= found->second.cost;
    kept.recent.erase(found->second.recent);
    kept.directories.erase(found);
}

// Calls `visit(offset, entry, record length)` for each entry of a directory
// block, checked as libext2fs checks them, the checksum tail left out, until
// `visit` answers false. EXT2_ET_DIR_CORRUPTED for a malformed record.
template <typename Visit>
errcode_t each_entry(char *block, Visit visit) {
    ext2_filsys fs = filesystem();
    const unsigned size = fs->blocksize;
    const unsigned tail =
        ext2fs_has_feature_metadata_csum(fs->super) ? sizeof(ext2_dir_entry_tail) : 0;
    for (unsigned offset = 0; offset < size - 8;) {
        auto *entry = reinterpret_cast<ext2_dir_entry *>(block + offset);
        unsigned length = 0;
        errcode_t error = ext2fs_get_rec_len(fs, entry, &length);
        if (error != 0) {
            return error;
        }
        if (offset + length > size || length < 8 || length % 4 != 0 ||
            static_cast<unsigned>(ext2fs_dirent_name_len(entry)) + 8 > length) {
            return EXT2_ET_DIR_CORRUPTED;
        }
        const bool checksum_tail = entry->inode == 0 && tail != 0 && offset == size - tail &&
                                   entry->rec_len == tail &&
                                   entry->name_len == EXT2_DIR_NAME_LEN_CSUM;
        if (!checksum_tail && !visit(offset, entry, length)) {
            return 0;
        }
        offset += length;
    }
    return 0;
}

// What a record leaves for a new entry: all of an unused one, the tail of a
// used one.
unsigned spare(const ext2_dir_entry *entry, unsigned length) {
    return entry->inode == 0 ? length : length - EXT2_DIR_REC_LEN(ext2fs_dirent_name_len(entry));
}

uint32_t room_in(char *block) {
    unsigned room = 0;
    (void)each_entry(block, [&](unsigned, ext2_dir_entry *entry, unsigned length) {
        room = std::max(room, spare(entry, length));
        return true;
    });
    return room;
}

// Makes room for `cost` more in the budget by dropping the least recently
// used indexes other than `keep`'s.
void make_room(size_t cost, ext2_ino_t keep) {
    Indexes &kept = indexes();
    while (kept.cost + cost > kBudget && !kept.recent.empty() && kept.recent.back() != keep) {
        drop(kept.recent.back());
    }
}

struct Mapped {
    blk64_t logical;
    blk64_t physical;
};

int collect_block(ext2_filsys, blk64_t *physical, e2_blkcnt_t logical, blk64_t, int, void *data) {
    if (logical >= 0) {
        static_cast<std::vector<Mapped> *>(data)->push_back(
            {static_cast<blk64_t>(logical), *physical});
    }
    return 0;
}

// Reads every block of `dir` (in runs of consecutive blocks, each checked
// as libext2fs checks a directory block) into `index`. False, with the index
// partly filled, when the directory does not fit the whole budget.
errcode_t fill(ext2_ino_t dir, const ext2_inode &inode, Index *index, bool *fits) {
    ext2_filsys fs = filesystem();
    *fits = true;
    index->hashed = (inode.i_flags & EXT2_INDEX_FL) != 0;
    std::vector<Mapped> blocks;
    errcode_t error =
        ext2fs_block_iterate3(fs, dir, BLOCK_FLAG_READ_ONLY, nullptr, collect_block, &blocks);
    if (error != 0) {
        return error;
    }
    if (!blocks.empty()) {
        if (blocks.back().logical >= UINT32_MAX) {
            return EXT2_ET_DIR_CORRUPTED;
        }
        index->room.assign(blocks.back().logical + 1, 0);
    }
    BlockBuffer run(kRunBlocks);
    for (size_t first = 0; first < blocks.size();) {
        size_t count = 1;
        while (first + count < blocks.size() && count < kRunBlocks &&
               blocks[first + count].physical == blocks[first].physical + count &&
               blocks[first + count].logical == blocks[first].logical + count) {
            ++count;
        }
        error = io_channel_read_blk64(fs->io, blocks[first].physical, static_cast<int>(count),
                                      run.data());
        if (error != 0) {
            return error;
        }
        for (size_t i = 0; i < count; ++i) {
            char *block = run.data(i);
            if ((fs->flags & EXT2_FLAG_IGNORE_CSUM_ERRORS) == 0 &&
                !ext2fs_dir_block_csum_verify(fs, dir, reinterpret_cast<ext2_dir_entry *>(block))) {
                return EXT2_ET_DIR_CSUM_INVALID;
            }
            const auto logical = static_cast<uint32_t>(blocks[first + i].logical);
            error = each_entry(block, [&](unsigned, ext2_dir_entry *entry, unsigned) {
                if (entry->inode != 0) {
                    // The first of two equal names is the one found, as
                    // libext2fs finds it.
                    std::string name(entry->name, ext2fs_dirent_name_len(entry));
                    const size_t cost = name_cost(name);
                    if (index->names.emplace(std::move(name), Place{entry->inode, logical})
                            .second) {
                        index->cost += cost;
                    }
                }
                return index->cost <= kBudget;
            });
            if (error != 0) {
                return error;
            }
            if (index->cost > kBudget) {
                *fits = false;
                return 0;
            }
            index->room[logical] = room_in(block);
        }
        first += count;
    }
    index->cost += index->room.size() * sizeof(uint32_t);
    return 0;
}

// The index of `dir`, made at its first use; null when libext2fs is to
// search the directory instead: it is larger than the whole budget, or it
// cannot be read whole (libext2fs then answers as it does for such a
// directory: a damaged block after the name sought fails no look-up there).
Index *index_of(ext2_ino_t dir) {
    Indexes &kept = indexes();
    auto found = kept.directories.find(dir);
    if (found != kept.directories.end()) {
        kept.recent.splice(kept.recent.begin(), kept.recent, found->second.recent);
        return &found->second;
    }
    ext2_inode inode{};
    if (ext2fs_read_inode(filesystem(), dir, &inode) != 0 || !LINUX_S_ISDIR(inode.i_mode)) {
        return nullptr;
    }
    auto large = kept.too_large.find(dir);
    if (large != kept.too_large.end() && large->second == EXT2_I_SIZE(&inode)) {
        return nullptr;
    }
    Index index;
    bool fits = true;
    const errcode_t error = fill(dir, inode, &index, &fits);
    if (error != 0 || !fits) {
        drop_names(index);
        if (error == 0) {
            kept.too_large[dir] = EXT2_I_SIZE(&inode);
        }
        return nullptr;
    }
    kept.too_large.erase(dir);
    make_room(index.cost, 0);
    kept.recent.push_front(dir);
    index.recent = kept.recent.begin();
    kept.cost += index.cost;
    return &kept.directories.emplace(dir, std::move(index)).first->second;
}

// The physical block of logical block `block` of `dir`, read into `buffer`.
errcode_t read_block(ext2_ino_t dir, uint32_t block, blk64_t *physical, char *buffer) {
    ext2_filsys fs = filesystem();
    errcode_t error = ext2fs_bmap2(fs, dir, nullptr, nullptr, 0, block, nullptr, physical);
    if (error != 0) {
        return error;
    }
    if (*physical == 0) {
        return EXT2_ET_DIR_CORRUPTED;
    }
    return ext2fs_read_dir_block4(fs, *physical, buffer, 0, dir);
}

void set_entry(ext2_dir_entry *entry, const std::string &name, ext2_ino_t ino, int file_type) {
    entry->inode = ino;
    ext2fs_dirent_set_name_len(entry, static_cast<int>(name.size()));
    ext2fs_dirent_set_file_type(
        entry, ext2fs_has_feature_filetype(filesystem()->super) ? (file_type & 7) : 0);
    std::memcpy(entry->name, name.data(), name.size());
}

// Puts the entry into logical block `block` of `dir` at its first record
// with room (a used record giving up its tail, as libext2fs splits one):
// `*placed` false when the block had no room after all.
errcode_t place(ext2_ino_t dir, Index *index, uint32_t block, const std::string &name,
                ext2_ino_t ino, int file_type, bool *placed) {
    ext2_filsys fs = filesystem();
    BlockBuffer buffer(1);
    blk64_t physical = 0;
    errcode_t error = read_block(dir, block, &physical, buffer.data());
    if (error != 0) {
        return error;
    }
    const unsigned needed = EXT2_DIR_REC_LEN(name.size());
    *placed = false;
    error = each_entry(buffer.data(), [&](unsigned, ext2_dir_entry *entry, unsigned length) {
        if (spare(entry, length) < needed) {
            return true;
        }
        if (entry->inode != 0) {
            const unsigned kept = EXT2_DIR_REC_LEN(ext2fs_dirent_name_len(entry));
            if (ext2fs_set_rec_len(fs, kept, entry) != 0) {
                return false;
            }
            entry = reinterpret_cast<ext2_dir_entry *>(reinterpret_cast<char *>(entry) + kept);
            if (ext2fs_set_rec_len(fs, length - kept, entry) != 0) {
                return false;
            }
        }
        set_entry(entry, name, ino, file_type);
        *placed = true;
        return false;
    });
    if (error == 0 && *placed) {
        error = ext2fs_write_dir_block4(fs, physical, buffer.data(), 0, dir);
    }
    index->room[block] = room_in(buffer.data());
    return error;
}

// libext2fs's link, growing the directory when it is full.
errcode_t link_by_library(ext2_ino_t dir, const std::string &name, ext2_ino_t ino, int file_type) {
    ext2_filsys fs = filesystem();
    errcode_t error = ext2fs_link(fs, dir, name.c_str(), ino, file_type);
    if (error == EXT2_ET_DIR_NO_SPACE) {
        error = ext2fs_expand_dir(fs, dir);
        if (error == 0) {
            error = ext2fs_link(fs, dir, name.c_str(), ino, file_type);
        }
    }
    return error;
}

// Adds a block to `dir` and makes it the last of the index's: its logical
// number in `*block`.
errcode_t grow(ext2_ino_t dir, Index *index, uint32_t *block) {
    ext2_filsys fs = filesystem();
    errcode_t error = ext2fs_expand_dir(fs, dir);
    ext2_inode inode{};
    if (error == 0) {
        error = ext2fs_read_inode(fs, dir, &inode);
    }
    if (error != 0) {
        return error;
    }
    const uint64_t blocks = EXT2_I_SIZE(&inode) / fs->blocksize;
    if (blocks == 0 || blocks > UINT32_MAX) {
        return EXT2_ET_DIR_CORRUPTED;
    }
    *block = static_cast<uint32_t>(blocks - 1);
    if (index->room.size() <= *block) {
        index->cost += (*block + 1 - index->room.size()) * sizeof(uint32_t);
        indexes().cost += (*block + 1 - index->room.size()) * sizeof(uint32_t);
        index->room.resize(*block + 1, 0);
    }
    // The new block is one unused record; its room is read when it is used.
    index->room[*block] = fs->blocksize;
    return 0;
}

void keep_name(ext2_ino_t dir, Index *index, const std::string &name, Place place) {
    const size_t cost = name_cost(name);
    if (index->names.insert_or_assign(name, place).second) {
        index->cost += cost;
        indexes().cost += cost;
        make_room(0, dir);
    }
}

void forget_name(Index *index, std::unordered_map<std::string, Place>::iterator name) {
    const size_t cost = name_cost(name->first);
    auto node = index->names.extract(name);
    explicit_bzero(node.key().data(), node.key().size());
    index->cost -= cost;
    indexes().cost -= cost;
}

}  // namespace

int ext_directory_find(ext2_ino_t dir, std::string_view name, ext2_ino_t *ino) {
    if (Index *index = index_of(dir)) {
        auto found = index->names.find(std::string(name));
        if (found == index->names.end()) {
            return 0;
        }
        *ino = found->second.ino;
        return 1;
    }
    errcode_t error =
        ext2fs_lookup(filesystem(), dir, name.data(), static_cast<int>(name.size()), nullptr, ino);
    if (error == 0) {
        return 1;
    }
    return error == EXT2_ET_FILE_NOT_FOUND ? 0 : ext_error_code(error);
}

errcode_t ext_directory_link(ext2_ino_t dir, const std::string &name, ext2_ino_t ino,
                             int file_type) {
    Index *index = index_of(dir);
    if (index == nullptr || index->hashed) {
        const errcode_t error = link_by_library(dir, name, ino, file_type);
        if (index != nullptr && error == 0) {
            // Where libext2fs put it is not known: only a hashed directory's
            // removals, which libext2fs finds itself, would ask.
            keep_name(dir, index, name, Place{ino, UINT32_MAX});
        }
        return error;
    }
    const unsigned needed = EXT2_DIR_REC_LEN(name.size());
    errcode_t error = 0;
    bool placed = false;
    uint32_t block = 0;
    for (; block < index->room.size(); ++block) {
        if (index->room[block] >= needed) {
            error = place(dir, index, block, name, ino, file_type, &placed);
            if (error != 0 || placed) {
                break;
            }
        }
    }
    if (error == 0 && !placed) {
        error = grow(dir, index, &block);
        if (error == 0) {
            error = place(dir, index, block, name, ino, file_type, &placed);
        }
        if (error == 0 && !placed) {
            error = EXT2_ET_DIR_NO_SPACE;
        }
    }
    if (error != 0) {
        // What the directory holds now is read again at its next use.
        drop(dir);
        return error;
    }
    keep_name(dir, index, name, Place{ino, block});
    return 0;
}

errcode_t ext_directory_unlink(ext2_ino_t dir, const std::string &name, ext2_ino_t ino) {
    Index *index = index_of(dir);
    auto found = index != nullptr ? index->names.find(name) : decltype(index->names)::iterator{};
    if (index == nullptr || index->hashed || found == index->names.end() ||
        found->second.ino != ino) {
        const errcode_t error = ext2fs_unlink(filesystem(), dir, name.c_str(), ino, 0);
        if (index != nullptr) {
            if (error == 0 && found != index->names.end() && found->second.ino == ino) {
                forget_name(index, found);
            } else {
                drop(dir);
            }
        }
        return error;
    }
    ext2_filsys fs = filesystem();
    const uint32_t block = found->second.block;
    BlockBuffer buffer(1);
    blk64_t physical = 0;
    errcode_t error = read_block(dir, block, &physical, buffer.data());
    bool removed = false;
    if (error == 0) {
        ext2_dir_entry *previous = nullptr;
        error =
            each_entry(buffer.data(), [&](unsigned offset, ext2_dir_entry *entry, unsigned length) {
                if (entry->inode == ino &&
                    static_cast<size_t>(ext2fs_dirent_name_len(entry)) == name.size() &&
                    std::memcmp(entry->name, name.data(), name.size()) == 0) {
                    // As libext2fs removes an entry: the record before takes its
                    // space, the first of a block is only marked unused.
                    unsigned before = 0;
                    if (offset == 0) {
                        entry->inode = 0;
                        removed = true;
                    } else if (ext2fs_get_rec_len(fs, previous, &before) == 0 &&
                               ext2fs_set_rec_len(fs, before + length, previous) == 0) {
                        removed = true;
                    }
                    return false;
                }
                previous = entry;
                return true;
            });
    }
    if (error == 0 && removed) {
        error = ext2fs_write_dir_block4(fs, physical, buffer.data(), 0, dir);
    }
    if (error != 0 || !removed) {
        drop(dir);
        return error != 0 ? error : ext2fs_unlink(fs, dir, name.c_str(), ino, 0);
    }
    index->room[block] = room_in(buffer.data());
    forget_name(index, found);
    return 0;
}

void ext_directory_forget(ext2_ino_t ino) {
    drop(ino);
    indexes().too_large.erase(ino);
}

void ext_directory_wipe() {
    Indexes &kept = indexes();
    while (!kept.recent.empty()) {
        drop(kept.recent.back());
    }
    kept.too_large.clear();
}
