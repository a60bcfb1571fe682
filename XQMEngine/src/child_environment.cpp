// The environment of the engine's children, built once from the platform's.
#include "child_environment.h"

#include <vector>

#include "platform/process.h"

const char *const *engine_child_environment() {
    // Static, so the returned array stays valid after the call; it holds only pointers, so the
    // platform's strings must outlive it.
    static const std::vector<const char *> environment = [] {
        std::vector<const char *> entries;
        for (const char *const *entry = bv_child_environment; *entry != nullptr; ++entry) {
            entries.push_back(*entry);
        }
        entries.push_back("E2FSCK_CONFIG=/dev/null");
        entries.push_back("MKE2FS_CONFIG=/dev/null");
        // The loop stops before copying the platform's own null, so the terminator is added here,
        // after the last entry.
        entries.push_back(nullptr);
        return entries;
    }();
    return environment.data();
}
