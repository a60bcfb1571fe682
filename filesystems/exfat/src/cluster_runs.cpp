// Where a file's clusters lie. libexfat finds the cluster at an offset by
// walking the file's chain in the cluster table, and starts again at the
// first cluster whenever a transfer moves backwards: a random read in a
// fragmented file cost a walk as long as its offset. Here every open file
// keeps its runs of side-by-side clusters as walks find them, so that the
// cluster of any offset already found is a binary search away, and a
// transfer moves one run in one device call. Every change of a file's chain
// goes through exfat_truncate below, which keeps the runs right; this
// process is the volume's only writer.
#include "exfat_internal.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

// The file's clusters [index, index + count) lie side by side from `first`.
struct ClusterRun {
    uint32_t index;
    uint32_t count;
    cluster_t first;
};

// The runs of one open file found so far, from its first cluster on, each
// run starting where the one before ends.
struct FileRuns {
    int handles = 0;
    std::vector<ClusterRun> runs;

    uint32_t known() const { return runs.empty() ? 0 : runs.back().index + runs.back().count; }
};

// At most this many runs are kept for all open files together (12 bytes
// each: 12 MiB, the runs of 4 GiB of a file that has no two clusters of 4
// KiB side by side). A file whose runs do not fit any more is walked on from
// its last kept run.
constexpr size_t kRunBudget = size_t{1} << 20;

// Single-threaded like everything under FUSE's loop here.
struct OpenFileRuns {
    std::unordered_map<const struct exfat_node *, FileRuns> files;
    size_t runs = 0;
};

OpenFileRuns &open_runs() {
    static OpenFileRuns instance;
    return instance;
}

FileRuns *runs_of(const struct exfat_node *node) {
    auto found = open_runs().files.find(node);
    return found != open_runs().files.end() ? &found->second : nullptr;
}

// The kept run that holds the file's `index`th cluster (below known()).
const ClusterRun &run_holding(const FileRuns &file, uint32_t index) {
    return *(std::upper_bound(file.runs.begin(), file.runs.end(), index,
                              [](uint32_t at, const ClusterRun &run) { return at < run.index; }) -
             1);
}

uint32_t clusters_of(const struct exfat *ef, uint64_t bytes) {
    return static_cast<uint32_t>(DIV_ROUND_UP(bytes, CLUSTER_SIZE(*ef->sb)));
}

bool invalid(const struct exfat *ef, cluster_t cluster) {
    return CLUSTER_INVALID(*ef->sb, cluster);
}

// Walks the chain on from the last kept run until the runs reach the file's
// `target`th cluster (or its last one), within the budget: false when the
// chain breaks.
bool find_runs(const struct exfat *ef, const struct exfat_node *node, FileRuns *file,
               uint32_t target) {
    OpenFileRuns &all = open_runs();
    target = std::min(target, clusters_of(ef, node->size));
    if (file->known() >= target) {
        return true;
    }
    try {
        if (file->runs.empty()) {
            if (all.runs >= kRunBudget) {
                return true;
            }
            if (invalid(ef, node->start_cluster)) {
                return false;
            }
            file->runs.push_back({0, 1, node->start_cluster});
            ++all.runs;
        }
        while (file->known() < target) {
            ClusterRun &last = file->runs.back();
            const cluster_t end = last.first + last.count - 1;
            const cluster_t next = exfat_next_cluster(ef, node, end);
            if (invalid(ef, next)) {
                return false;
            }
            if (next == end + 1) {
                ++last.count;
            } else if (all.runs < kRunBudget) {
                file->runs.push_back({last.index + last.count, 1, next});
                ++all.runs;
            } else {
                return true;
            }
        }
    } catch (const std::bad_alloc &) {
        // The runs found so far stay right; the rest is walked.
    }
    return true;
}

// The run of `node`'s clusters from its `index`th cluster, at most `wanted`
// clusters long, by a walk of the chain from libexfat's file pointer (or
// from `from_index`, `from`, when that is nearer); the pointer is left at the
// run's last cluster, so that the next transfer in order walks nothing.
ClusterSpan walk_span(const struct exfat *ef, struct exfat_node *node, uint32_t index,
                      uint32_t wanted, uint32_t from_index, cluster_t from) {
    if (from_index <= index && (node->fptr_index > index || node->fptr_index < from_index)) {
        node->fptr_index = from_index;
        node->fptr_cluster = from;
    }
    cluster_t cluster = exfat_advance_cluster(ef, node, index);
    ClusterSpan span{cluster, 1};
    while (!invalid(ef, cluster) && span.count < wanted) {
        const cluster_t next = exfat_next_cluster(ef, node, cluster);
        if (next != cluster + 1) {
            break;
        }
        cluster = next;
        ++span.count;
    }
    if (!invalid(ef, cluster)) {
        node->fptr_index = index + span.count - 1;
        node->fptr_cluster = cluster;
    }
    return span;
}

// Puts libexfat's file pointer at the file's `index`th cluster when it can
// be found without a walk, or with one that keeps what it finds.
void place_pointer(const struct exfat *ef, struct exfat_node *node, uint32_t index) {
    if (node->is_contiguous) {
        node->fptr_index = index;
        node->fptr_cluster = node->start_cluster + index;
        return;
    }
    FileRuns *file = runs_of(node);
    if (file == nullptr || !find_runs(ef, node, file, index + 1) || file->known() <= index) {
        return;
    }
    const ClusterRun &run = run_holding(*file, index);
    node->fptr_index = index;
    node->fptr_cluster = run.first + (index - run.index);
}

// Forgets the runs from the file's `index`th cluster on.
void cut_runs(const struct exfat_node *node, uint32_t index) {
    FileRuns *file = runs_of(node);
    if (file == nullptr || file->known() <= index) {
        return;
    }
    OpenFileRuns &all = open_runs();
    while (!file->runs.empty() && file->runs.back().index >= index) {
        file->runs.pop_back();
        --all.runs;
    }
    if (!file->runs.empty()) {
        ClusterRun &last = file->runs.back();
        last.count = std::min(last.count, index - last.index);
    }
}

}  // namespace

extern "C" int bv_kit_exfat_truncate(struct exfat *ef, struct exfat_node *node, uint64_t size,
                                     bool erase);

// libexfat's, with the open file's runs kept right: the clusters before the
// point where the chain grows or is cut stay where they are; the rest are
// forgotten. libexfat finds that point by its own walk from its file
// pointer, which is put there first. The node is on record for the next
// commit.
extern "C" int exfat_truncate(struct exfat *ef, struct exfat_node *node, uint64_t size,
                              bool erase) {
    const uint64_t heap =
        static_cast<uint64_t>(le32_to_cpu(ef->sb->cluster_count)) * CLUSTER_SIZE(*ef->sb);
    // No file is larger than the cluster heap (nor could libexfat count its
    // clusters).
    if (size > heap) {
        return -ENOSPC;
    }
    const uint32_t kept = std::min(clusters_of(ef, node->size), clusters_of(ef, size));
    if (kept > 0 && node->size != size) {
        place_pointer(ef, node, kept - 1);
    }
    exfat_node_changed(node);
    const int result = bv_kit_exfat_truncate(ef, node, size, erase);
    cut_runs(node, kept);
    return result;
}

void exfat_runs_open(const struct exfat_node *node) {
    try {
        ++open_runs().files[node].handles;
    } catch (const std::bad_alloc &) {
        // Without kept runs the file is walked as libexfat walks it.
    }
}

void exfat_runs_close(const struct exfat_node *node) {
    OpenFileRuns &all = open_runs();
    auto found = all.files.find(node);
    if (found == all.files.end() || --found->second.handles > 0) {
        return;
    }
    all.runs -= found->second.runs.size();
    all.files.erase(found);
}

void exfat_runs_clear() {
    open_runs().files.clear();
    open_runs().runs = 0;
}

ClusterSpan exfat_cluster_span(const struct exfat *ef, struct exfat_node *node, uint32_t index,
                               uint32_t wanted) {
    wanted = std::max<uint32_t>(wanted, 1);
    if (node->is_contiguous) {
        const cluster_t cluster = node->start_cluster + index;
        if (cluster < node->start_cluster || invalid(ef, cluster)) {
            return {EXFAT_CLUSTER_BAD, 1};
        }
        // Up to the end of the cluster heap at most.
        const uint32_t left =
            le32_to_cpu(ef->sb->cluster_count) + EXFAT_FIRST_DATA_CLUSTER - cluster;
        return {cluster, std::min(wanted, left)};
    }
    FileRuns *file = runs_of(node);
    if (file == nullptr) {
        return walk_span(ef, node, index, wanted, 0, node->start_cluster);
    }
    const uint32_t end = index + wanted < index ? UINT32_MAX : index + wanted;
    if (!find_runs(ef, node, file, end)) {
        return {EXFAT_CLUSTER_BAD, 1};
    }
    if (file->known() <= index) {
        // Past what the budget let it keep: walked on from its last run.
        if (file->runs.empty()) {
            return walk_span(ef, node, index, wanted, 0, node->start_cluster);
        }
        const ClusterRun &last = file->runs.back();
        return walk_span(ef, node, index, wanted, last.index + last.count - 1,
                         last.first + last.count - 1);
    }
    const ClusterRun &run = run_holding(*file, index);
    const uint32_t into = index - run.index;
    return {run.first + into, std::min(wanted, run.count - into)};
}
