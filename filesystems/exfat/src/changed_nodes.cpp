// The nodes that may hold changes not yet written, so that a commit writes
// those and does not walk every node in memory: libexfat's flush of all
// nodes visits each entry of every folder read so far, 100,000 of them for
// each change in a folder of that size. A node changes only through
// libexfat's truncation and its modification and access stamps (replaced
// here under their own names, recording the node before they change it), or
// in the creation, rename and removal of entries (folders.cpp), which stamp
// and write their folder at once through the same functions. A recorded node
// is forgotten when libexfat frees it.
#include "exfat_internal.h"

#include <cstddef>
#include <unordered_set>
#include <vector>

extern "C" {
// libexfat's own versions of the functions wrapped here.
int bv_kit_exfat_flush_nodes(struct exfat *ef);
void bv_kit_exfat_update_mtime(struct exfat_node *node);
void bv_kit_exfat_update_atime(struct exfat_node *node);
}

namespace {

std::unordered_set<struct exfat_node *> &changed() {
    static std::unordered_set<struct exfat_node *> nodes;
    return nodes;
}

}  // namespace

void exfat_node_changed(struct exfat_node *node) {
    changed().insert(node);
}

void exfat_node_freed(struct exfat_node *node) {
    changed().erase(node);
}

void exfat_nodes_freed() {
    changed().clear();
}

int exfat_flush_every_node(struct exfat *ef) {
    const int rc = bv_kit_exfat_flush_nodes(ef);
    if (rc == 0) {
        changed().clear();
    }
    return rc;
}

extern "C" {

int exfat_flush_nodes(struct exfat *ef) {
    // A failure keeps the nodes not yet written for the next flush.
    std::vector<struct exfat_node *> nodes(changed().begin(), changed().end());
    changed().clear();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const int rc = exfat_flush_node(ef, nodes[i]);
        if (rc != 0) {
            changed().insert(nodes.begin() + static_cast<std::ptrdiff_t>(i), nodes.end());
            return rc;
        }
    }
    return 0;
}

void exfat_update_mtime(struct exfat_node *node) {
    exfat_node_changed(node);
    bv_kit_exfat_update_mtime(node);
}

void exfat_update_atime(struct exfat_node *node) {
    exfat_node_changed(node);
    bv_kit_exfat_update_atime(node);
}

}  // extern "C"
