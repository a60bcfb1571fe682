// The entries of exFAT folders: an index of each folder's names, and
// libexfat's creation, rename and removal of entries replaced under their
// own names so that they keep it. libexfat holds every entry of a folder it
// has read as a node in a list, finds a name by comparing it with each node
// in turn, finds room for a new entry set by marking the entries of every
// node in a fresh bitmap, and after a removal looks at every node to see
// whether the folder can shrink; in a folder of 100,000 names each of these
// walks all of them. Here each folder in use also has its nodes by the hash
// of their names (letter case folded by the volume's upcase table, as exFAT
// compares names) and a bitmap of its used entries kept from one change to
// the next; the list stays what libexfat reads and walks. Every change of a
// folder's entries comes through here (the process is the volume's only
// writer), and an index whose folder changed in a way it cannot follow (a
// failure part-way) is dropped, to be made again from the list at its next
// use. The indexes share a budget of names; the least recently used go first.
//
// A folder's entries are read from the device in runs of blocks before
// libexfat reads them one by one: libexfat reads all of a folder's entries at
// its first use, and through the cache of directory blocks each block would
// otherwise cost a device request of its own.
#include "exfat_internal.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <unordered_map>
#include <vector>

extern "C" {
// libexfat's own versions of the functions replaced or wrapped here.
int bv_kit_exfat_cleanup_node(struct exfat *ef, struct exfat_node *node);
void bv_kit_exfat_reset_cache(struct exfat *ef);
int bv_kit_exfat_cache_directory(struct exfat *ef, struct exfat_node *dir);
}

namespace {

constexpr size_t kEntry = sizeof(struct exfat_entry);
constexpr size_t kWordBits = 64;
// Names kept in all the indexes, about 40 bytes each (libexfat itself keeps
// 600 for each).
constexpr size_t kBudget = 1u << 20;

struct FolderIndex {
    std::unordered_multimap<uint64_t, struct exfat_node *> names;
    // One bit for each entry of the folder: set for the entries of a node,
    // and for those of the volume's own records in the root folder once
    // they were met.
    std::vector<uint64_t> used;
    size_t first_free = 0;  // no free entry before it
    std::list<struct exfat_node *>::iterator recent;
};

struct Folders {
    std::unordered_map<struct exfat_node *, FolderIndex> indexes;
    std::list<struct exfat_node *> recent;  // most recently used first
    size_t names = 0;
};

Folders &folders() {
    static Folders kept;
    return kept;
}

// FNV-1a over the code units as the upcase table folds them.
uint64_t folded_hash(const struct exfat *ef, const le16_t *name) {
    uint64_t hash = 14695981039346656037ull;
    for (; le16_to_cpu(*name) != 0; ++name) {
        const uint16_t unit = ef->upcase[le16_to_cpu(*name)];
        hash = (hash ^ (unit & 0xffu)) * 1099511628211ull;
        hash = (hash ^ (unit >> 8)) * 1099511628211ull;
    }
    return hash;
}

int compare_names(const struct exfat *ef, const le16_t *a, const le16_t *b) {
    for (;; ++a, ++b) {
        const uint16_t left = ef->upcase[le16_to_cpu(*a)];
        const uint16_t right = ef->upcase[le16_to_cpu(*b)];
        if (left != right) {
            return left < right ? -1 : 1;
        }
        if (le16_to_cpu(*a) == 0) {
            return 0;
        }
    }
}

size_t entry_count(const struct exfat_node *node) {
    return 1u + node->continuations;
}

// Sets (or clears) the bits of `count` entries from entry `first`.
void mark(FolderIndex &index, size_t first, size_t count, bool used) {
    const size_t end = first + count;
    if (index.used.size() * kWordBits < end) {
        index.used.resize((end + kWordBits - 1) / kWordBits, 0);
    }
    for (size_t at = first; at < end; ++at) {
        const uint64_t bit = uint64_t{1} << (at % kWordBits);
        if (used) {
            index.used[at / kWordBits] |= bit;
        } else {
            index.used[at / kWordBits] &= ~bit;
        }
    }
    if (!used && first < index.first_free) {
        index.first_free = first;
    }
}

bool is_used(const FolderIndex &index, size_t at) {
    return at / kWordBits < index.used.size() &&
           (index.used[at / kWordBits] >> (at % kWordBits) & 1u) != 0;
}

void add_node(const struct exfat *ef, FolderIndex &index, struct exfat_node *node) {
    index.names.emplace(folded_hash(ef, node->name), node);
    ++folders().names;
    mark(index, static_cast<size_t>(node->entry_offset) / kEntry, entry_count(node), true);
}

void remove_node(const struct exfat *ef, FolderIndex &index, struct exfat_node *node) {
    auto [first, last] = index.names.equal_range(folded_hash(ef, node->name));
    for (auto it = first; it != last; ++it) {
        if (it->second == node) {
            index.names.erase(it);
            --folders().names;
            break;
        }
    }
    mark(index, static_cast<size_t>(node->entry_offset) / kEntry, entry_count(node), false);
}

FolderIndex *find_index(struct exfat_node *dir) {
    auto found = folders().indexes.find(dir);
    return found == folders().indexes.end() ? nullptr : &found->second;
}

void drop(struct exfat_node *dir) {
    Folders &kept = folders();
    auto found = kept.indexes.find(dir);
    if (found != kept.indexes.end()) {
        kept.names -= found->second.names.size();
        kept.recent.erase(found->second.recent);
        kept.indexes.erase(found);
    }
}

void drop_all() {
    Folders &kept = folders();
    kept.indexes.clear();
    kept.recent.clear();
    kept.names = 0;
}

// Reads the folder's entries from the device into the cache of directory
// blocks, in runs of consecutive clusters.
void prefetch(struct exfat *ef, struct exfat_node *dir) {
    const uint64_t cluster_size = CLUSTER_SIZE(*ef->sb);
    std::vector<exfat_device_run> runs;
    uint64_t left = dir->size;
    cluster_t cluster = dir->start_cluster;
    while (left > 0 && !CLUSTER_INVALID(*ef->sb, cluster)) {
        const auto offset = static_cast<uint64_t>(exfat_c2o(ef, cluster));
        const uint64_t length = dir->is_contiguous ? left : std::min(left, cluster_size);
        if (!runs.empty() && runs.back().offset + runs.back().size == offset) {
            runs.back().size += length;
        } else {
            runs.push_back({offset, length});
        }
        left -= length;
        if (left > 0) {
            cluster = exfat_next_cluster(ef, dir, cluster);
        }
    }
    exfat_directory_prefetch(ef->dev, runs);
}

// The index of the folder `dir`, made from its nodes at its first use (the
// folder read first when libexfat has not): null with a negative Linux errno
// in `*rc` when the folder cannot be read.
FolderIndex *index_of(struct exfat *ef, struct exfat_node *dir, int *rc) {
    Folders &kept = folders();
    *rc = 0;
    if (FolderIndex *index = find_index(dir)) {
        kept.recent.splice(kept.recent.begin(), kept.recent, index->recent);
        return index;
    }
    *rc = exfat_cache_directory(ef, dir);
    if (*rc != 0) {
        return nullptr;
    }
    FolderIndex index;
    for (struct exfat_node *node = dir->child; node != nullptr; node = node->next) {
        add_node(ef, index, node);
    }
    while (kept.names > kBudget && !kept.recent.empty()) {
        drop(kept.recent.back());
    }
    kept.recent.push_front(dir);
    index.recent = kept.recent.begin();
    return &kept.indexes.emplace(dir, std::move(index)).first->second;
}

int read_entries(struct exfat *ef, struct exfat_node *dir, struct exfat_entry *entries, size_t n,
                 off_t offset) {
    const ssize_t size = exfat_generic_pread(ef, dir, entries, n * kEntry, offset);
    if (size == static_cast<ssize_t>(n * kEntry)) {
        return 0;
    }
    return size == 0 ? -ENOENT : -EIO;
}

int write_entries(struct exfat *ef, struct exfat_node *dir, const struct exfat_entry *entries,
                  size_t n, off_t offset) {
    const ssize_t size = exfat_generic_pwrite(ef, dir, entries, n * kEntry, offset);
    return size == static_cast<ssize_t>(n * kEntry) ? 0 : -EIO;
}

// Whether the `n` entries from entry `first` of the folder are free on the
// volume: the root folder holds the volume's own records, which have no
// nodes. An entry found in use is marked in the index.
int slot_is_free(struct exfat *ef, struct exfat_node *dir, FolderIndex &index, size_t first,
                 size_t n, bool *free) {
    std::vector<struct exfat_entry> entries(n);
    int rc = read_entries(ef, dir, entries.data(), n, static_cast<off_t>(first * kEntry));
    if (rc != 0) {
        return rc;
    }
    *free = true;
    for (size_t i = 0; i < n; ++i) {
        if ((entries[i].type & EXFAT_ENTRY_VALID) != 0) {
            mark(index, first + i, 1, true);
            *free = false;
        }
    }
    return 0;
}

// Room for an entry set of `n` entries in the folder: the first run of free
// entries long enough, else the folder grows (keeping a run of free entries
// at its end), as libexfat places one. Its byte offset in `*offset`.
int find_slot(struct exfat *ef, struct exfat_node *dir, FolderIndex &index, size_t n,
              off_t *offset) {
    const size_t total = static_cast<size_t>(dir->size / kEntry);
    size_t run = 0;
    size_t start = index.first_free;
    while (index.first_free < total && is_used(index, index.first_free)) {
        ++index.first_free;
    }
    for (size_t at = index.first_free; at < total; ++at) {
        if (at % kWordBits == 0 && run == 0 && at / kWordBits < index.used.size() &&
            index.used[at / kWordBits] == ~uint64_t{0}) {
            at += kWordBits - 1;  // a word of used entries
            continue;
        }
        if (is_used(index, at)) {
            run = 0;
            continue;
        }
        if (run++ == 0) {
            start = at;
        }
        if (run == n) {
            bool free = false;
            int rc = slot_is_free(ef, dir, index, start, n, &free);
            if (rc != 0) {
                return rc;
            }
            if (free) {
                *offset = static_cast<off_t>(start * kEntry);
                return 0;
            }
            at = start;  // start again after the first entry found in use
            run = 0;
        }
    }
    // The free entries at the folder's end, if any, begin the new set.
    if (run > 0) {
        bool free = false;
        int rc = slot_is_free(ef, dir, index, start, run, &free);
        if (rc != 0) {
            return rc;
        }
        if (!free) {
            run = 0;
        }
    }
    *offset = run > 0 ? static_cast<off_t>(start * kEntry) : static_cast<off_t>(dir->size);
    return exfat_truncate(ef, dir, ROUND_UP(dir->size + (n - run) * kEntry, CLUSTER_SIZE(*ef->sb)),
                          true);
}

void tree_attach(struct exfat_node *dir, struct exfat_node *node) {
    node->parent = dir;
    if (dir->child != nullptr) {
        dir->child->prev = node;
        node->next = dir->child;
    }
    dir->child = node;
}

void tree_detach(struct exfat_node *node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        node->parent->child = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    node->parent = nullptr;
    node->prev = nullptr;
    node->next = nullptr;
}

void init_node_meta1(struct exfat_node *node, const struct exfat_entry_meta1 *meta1) {
    node->attrib = le16_to_cpu(meta1->attrib);
    node->continuations = meta1->continuations;
    node->mtime = exfat_exfat2unix(meta1->mdate, meta1->mtime, meta1->mtime_cs, meta1->mtime_tzo);
    // There are no hundredths of a second for the access time.
    node->atime = exfat_exfat2unix(meta1->adate, meta1->atime, 0, meta1->atime_tzo);
}

void init_node_meta2(struct exfat_node *node, const struct exfat_entry_meta2 *meta2) {
    node->size = le64_to_cpu(meta2->size);
    node->start_cluster = le32_to_cpu(meta2->start_cluster);
    node->fptr_cluster = node->start_cluster;
    node->is_contiguous = (meta2->flags & EXFAT_FLAG_CONTIGUOUS) != 0;
}

size_t name_entries_of(const le16_t *name) {
    return DIV_ROUND_UP(exfat_utf16_length(name), EXFAT_ENAME_MAX);
}

// Fills the name entries of an entry set from `name`, padded with zeros.
void set_name_entries(struct exfat_entry *entries, const le16_t *name, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        auto *bytes = reinterpret_cast<uint8_t *>(&entries[2 + i]);
        bytes[0] = EXFAT_ENTRY_FILE_NAME;
        bytes[1] = 0;
        std::memcpy(bytes + 2, name + i * EXFAT_ENAME_MAX, EXFAT_ENAME_MAX * sizeof(le16_t));
    }
}

// Writes a new entry set for `name` at `offset` of `dir` and attaches its
// node, as libexfat's creation does.
int commit_entry(struct exfat *ef, struct exfat_node *dir, FolderIndex &index, const le16_t *name,
                 off_t offset, uint16_t attrib, struct exfat_node **made) {
    const size_t name_length = exfat_utf16_length(name);
    const size_t name_entries = name_entries_of(name);
    std::vector<struct exfat_entry> entries(2 + name_entries);
    std::memset(entries.data(), 0, 2 * kEntry);
    auto *meta1 = reinterpret_cast<struct exfat_entry_meta1 *>(&entries[0]);
    auto *meta2 = reinterpret_cast<struct exfat_entry_meta2 *>(&entries[1]);
    le16_t edate{};
    le16_t etime{};
    meta1->type = EXFAT_ENTRY_FILE;
    meta1->continuations = static_cast<uint8_t>(1 + name_entries);
    meta1->attrib = cpu_to_le16(attrib);
    exfat_unix2exfat(time(nullptr), &edate, &etime, &meta1->crtime_cs, &meta1->crtime_tzo);
    meta1->adate = edate;
    meta1->mdate = edate;
    meta1->crdate = edate;
    meta1->atime = etime;
    meta1->mtime = etime;
    meta1->crtime = etime;
    meta1->mtime_cs = meta1->crtime_cs;  // there is no access time in hundredths
    meta1->atime_tzo = meta1->crtime_tzo;
    meta1->mtime_tzo = meta1->crtime_tzo;
    meta2->type = EXFAT_ENTRY_FILE_INFO;
    meta2->flags = EXFAT_FLAG_ALWAYS1;
    meta2->name_length = static_cast<uint8_t>(name_length);
    meta2->name_hash = exfat_calc_name_hash(ef, name, name_length);
    meta2->start_cluster = cpu_to_le32(EXFAT_CLUSTER_FREE);
    set_name_entries(entries.data(), name, name_entries);
    meta1->checksum = exfat_calc_checksum(entries.data(), static_cast<int>(entries.size()));
    int rc = write_entries(ef, dir, entries.data(), entries.size(), offset);
    if (rc != 0) {
        return rc;
    }
    auto *node = static_cast<struct exfat_node *>(std::calloc(1, sizeof(struct exfat_node)));
    if (node == nullptr) {
        exfat_error("failed to allocate node");
        return -ENOMEM;
    }
    node->entry_offset = offset;
    std::memcpy(node->name, name, name_length * sizeof(le16_t));
    init_node_meta1(node, meta1);
    init_node_meta2(node, meta2);
    tree_attach(dir, node);
    add_node(ef, index, node);
    *made = node;
    return 0;
}

// Marks the `n` entries at `offset` of `dir` deleted on the volume.
int erase_entries(struct exfat *ef, struct exfat_node *dir, size_t n, off_t offset) {
    std::vector<struct exfat_entry> entries(n);
    int rc = read_entries(ef, dir, entries.data(), n, offset);
    if (rc != 0) {
        return rc;
    }
    for (struct exfat_entry &entry : entries) {
        entry.type &= static_cast<uint8_t>(~EXFAT_ENTRY_VALID);
    }
    return write_entries(ef, dir, entries.data(), n, offset);
}

// Erases the node's entry set and writes its folder's node, as libexfat's
// erase_node.
int erase_node(struct exfat *ef, struct exfat_node *node) {
    struct exfat_node *parent = exfat_get_node(node->parent);
    int rc = erase_entries(ef, parent, entry_count(node), node->entry_offset);
    if (rc == 0) {
        rc = exfat_flush_node(ef, parent);
    }
    exfat_put_node(ef, parent);
    return rc;
}

// After the removal of an entry set: the folder shrinks to the clusters its
// last used entry needs (at least one) when nothing was after the removed
// set, as libexfat shrinks it.
int shrink_directory(struct exfat *ef, struct exfat_node *dir, const FolderIndex &index,
                     size_t removed) {
    size_t end = 0;  // one past the last used entry
    for (size_t word = index.used.size(); word-- > 0;) {
        if (index.used[word] != 0) {
            end = word * kWordBits + kWordBits -
                  static_cast<size_t>(std::countl_zero(index.used[word]));
            break;
        }
    }
    if (end > removed) {
        return 0;
    }
    const uint64_t cluster_size = CLUSTER_SIZE(*ef->sb);
    uint64_t size = DIV_ROUND_UP(end * kEntry, cluster_size) * cluster_size;
    if (size == 0) {
        size = cluster_size;  // a folder always has one cluster
    }
    return size == dir->size ? 0 : exfat_truncate(ef, dir, size, true);
}

// Removes a node's entry set from its folder, as libexfat's delete: the node
// is then unlinked, its clusters freed by exfat_cleanup_node.
int delete_entry(struct exfat *ef, struct exfat_node *node) {
    struct exfat_node *parent = exfat_get_node(node->parent);
    int rc = 0;
    FolderIndex *index = index_of(ef, parent, &rc);
    if (index == nullptr) {
        exfat_put_node(ef, parent);
        return rc;
    }
    const size_t removed = static_cast<size_t>(node->entry_offset) / kEntry;
    rc = erase_node(ef, node);
    if (rc != 0) {
        drop(parent);
        exfat_put_node(ef, parent);
        return rc;
    }
    remove_node(ef, *index, node);
    tree_detach(node);
    drop(node);
    rc = shrink_directory(ef, parent, *index, removed);
    node->is_unlinked = true;
    if (rc != 0) {
        drop(parent);
        exfat_flush_node(ef, parent);
        exfat_put_node(ef, parent);
        return rc;
    }
    exfat_update_mtime(parent);
    rc = exfat_flush_node(ef, parent);
    exfat_put_node(ef, parent);
    return rc;
}

// A new entry set for the last component of `path`, as libexfat's create;
// the new node, referenced, in `*made` when asked for.
int create(struct exfat *ef, const char *path, uint16_t attrib, struct exfat_node **made) {
    struct exfat_node *dir = nullptr;
    struct exfat_node *existing = nullptr;
    le16_t name[EXFAT_NAME_MAX + 1];
    int rc = exfat_split(ef, &dir, &existing, name, path);
    if (rc != 0) {
        return rc;
    }
    if (existing != nullptr) {
        exfat_put_node(ef, existing);
        exfat_put_node(ef, dir);
        return -EEXIST;
    }
    FolderIndex *index = index_of(ef, dir, &rc);
    off_t offset = -1;
    struct exfat_node *node = nullptr;
    if (index != nullptr) {
        rc = find_slot(ef, dir, *index, 2 + name_entries_of(name), &offset);
    }
    if (rc == 0) {
        rc = commit_entry(ef, dir, *index, name, offset, attrib, &node);
    }
    if (rc != 0) {
        drop(dir);
        exfat_put_node(ef, dir);
        return rc;
    }
    exfat_update_mtime(dir);
    rc = exfat_flush_node(ef, dir);
    if (rc == 0 && made != nullptr) {
        *made = exfat_get_node(node);
    }
    exfat_put_node(ef, dir);
    return rc;
}

// Moves the node's entry set to `offset` of `dir` under `name`, as libexfat's
// rename_entry.
int rename_entry(struct exfat *ef, struct exfat_node *dir, FolderIndex &index,
                 struct exfat_node *node, const le16_t *name, off_t offset) {
    const size_t name_length = exfat_utf16_length(name);
    const size_t name_entries = name_entries_of(name);
    std::vector<struct exfat_entry> entries(2 + name_entries);
    int rc = read_entries(ef, node->parent, entries.data(), 2, node->entry_offset);
    if (rc != 0) {
        return rc;
    }
    auto *meta1 = reinterpret_cast<struct exfat_entry_meta1 *>(&entries[0]);
    auto *meta2 = reinterpret_cast<struct exfat_entry_meta2 *>(&entries[1]);
    meta1->continuations = static_cast<uint8_t>(1 + name_entries);
    meta2->name_length = static_cast<uint8_t>(name_length);
    meta2->name_hash = exfat_calc_name_hash(ef, name, name_length);
    struct exfat_node *old_parent = node->parent;
    rc = erase_node(ef, node);
    if (rc != 0) {
        return rc;
    }
    if (FolderIndex *old_index = find_index(old_parent)) {
        remove_node(ef, *old_index, node);
    }
    node->entry_offset = offset;
    node->continuations = static_cast<uint8_t>(1 + name_entries);
    set_name_entries(entries.data(), name, name_entries);
    meta1->checksum = exfat_calc_checksum(entries.data(), static_cast<int>(entries.size()));
    rc = write_entries(ef, dir, entries.data(), entries.size(), offset);
    if (rc != 0) {
        return rc;
    }
    std::memcpy(node->name, name, (EXFAT_NAME_MAX + 1) * sizeof(le16_t));
    tree_detach(node);
    tree_attach(dir, node);
    add_node(ef, index, node);
    return 0;
}

}  // namespace

int exfat_find_child(struct exfat *ef, struct exfat_node *parent, const le16_t *name,
                     struct exfat_node **node) {
    *node = nullptr;
    int rc = 0;
    FolderIndex *index = index_of(ef, parent, &rc);
    if (index == nullptr) {
        return rc;
    }
    auto [first, last] = index->names.equal_range(folded_hash(ef, name));
    for (auto it = first; it != last; ++it) {
        if (it->second->parent == parent && compare_names(ef, name, it->second->name) == 0) {
            *node = exfat_get_node(it->second);
            return 0;
        }
    }
    return -ENOENT;
}

extern "C" {

int exfat_cache_directory(struct exfat *ef, struct exfat_node *dir) {
    if (!dir->is_cached) {
        prefetch(ef, dir);
    }
    return bv_kit_exfat_cache_directory(ef, dir);
}

int exfat_cleanup_node(struct exfat *ef, struct exfat_node *node) {
    // An unlinked node is freed: its address may come back as another's.
    const bool freed = node->is_unlinked;
    const int rc = bv_kit_exfat_cleanup_node(ef, node);
    if (freed) {
        drop(node);
        exfat_node_freed(node);
    }
    return rc;
}

void exfat_reset_cache(struct exfat *ef) {
    drop_all();
    bv_kit_exfat_reset_cache(ef);
    exfat_nodes_freed();
}

int exfat_mknod(struct exfat *ef, const char *path) {
    return create(ef, path, EXFAT_ATTRIB_ARCH, nullptr);
}

int exfat_mkdir(struct exfat *ef, const char *path) {
    struct exfat_node *node = nullptr;
    int rc = create(ef, path, EXFAT_ATTRIB_DIR, &node);
    if (rc != 0) {
        return rc;
    }
    // A folder always has at least one cluster.
    rc = exfat_truncate(ef, node, CLUSTER_SIZE(*ef->sb), true);
    if (rc == 0) {
        rc = exfat_flush_node(ef, node);
    }
    if (rc != 0) {
        const int removed = delete_entry(ef, node);
        exfat_put_node(ef, node);
        if (removed == 0) {
            (void)exfat_cleanup_node(ef, node);
        }
        return rc;
    }
    exfat_put_node(ef, node);
    return 0;
}

int exfat_unlink(struct exfat *ef, struct exfat_node *node) {
    if ((node->attrib & EXFAT_ATTRIB_DIR) != 0) {
        return -EISDIR;
    }
    return delete_entry(ef, node);
}

int exfat_rmdir(struct exfat *ef, struct exfat_node *node) {
    if ((node->attrib & EXFAT_ATTRIB_DIR) == 0) {
        return -ENOTDIR;
    }
    int rc = exfat_cache_directory(ef, node);
    if (rc != 0) {
        return rc;
    }
    if (node->child != nullptr) {
        return -ENOTEMPTY;
    }
    return delete_entry(ef, node);
}

int exfat_rename(struct exfat *ef, const char *old_path, const char *new_path) {
    struct exfat_node *node = nullptr;
    int rc = exfat_lookup(ef, &node, old_path);
    if (rc != 0) {
        return rc;
    }
    struct exfat_node *dir = nullptr;
    struct exfat_node *existing = nullptr;
    le16_t name[EXFAT_NAME_MAX + 1];
    rc = exfat_split(ef, &dir, &existing, name, new_path);
    if (rc != 0) {
        exfat_put_node(ef, node);
        return rc;
    }
    auto release = [&](int result) {
        exfat_put_node(ef, dir);
        exfat_put_node(ef, node);
        return result;
    };
    // A folder cannot move into itself or below.
    if ((node->attrib & EXFAT_ATTRIB_DIR) != 0) {
        for (struct exfat_node *p = dir; p != nullptr; p = p->parent) {
            if (p == node) {
                if (existing != nullptr) {
                    exfat_put_node(ef, existing);
                }
                return release(-EINVAL);
            }
        }
    }
    if (existing != nullptr && existing != node) {
        const bool folder = (node->attrib & EXFAT_ATTRIB_DIR) != 0;
        if ((existing->attrib & EXFAT_ATTRIB_DIR) != 0) {
            rc = folder ? exfat_rmdir(ef, existing) : -ENOTDIR;
        } else {
            rc = folder ? -EISDIR : exfat_unlink(ef, existing);
        }
        exfat_put_node(ef, existing);
        // Its clusters are freed even after a failure, or they would be lost.
        const int cleaned = exfat_cleanup_node(ef, existing);
        if (rc == 0) {
            rc = cleaned;
        }
        if (rc != 0) {
            return release(rc);
        }
    } else if (existing != nullptr) {
        exfat_put_node(ef, existing);  // another spelling of the same name
    }
    FolderIndex *index = index_of(ef, dir, &rc);
    off_t offset = -1;
    if (index != nullptr) {
        rc = find_slot(ef, dir, *index, 2 + name_entries_of(name), &offset);
    }
    if (rc == 0) {
        rc = rename_entry(ef, dir, *index, node, name, offset);
    }
    if (rc != 0) {
        drop(dir);
        if (node->parent != nullptr) {
            drop(node->parent);
        }
        return release(rc);
    }
    // The node itself is not changed: only its folder is written.
    return release(exfat_flush_node(ef, dir));
}

}  // extern "C"
